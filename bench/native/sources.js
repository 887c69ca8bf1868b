#!/usr/bin/env node
'use strict';
// The module's C++ sources under the folders named on the command line, as
// paths relative to bench/, for bench/binding.gyp: the driver probe compiles
// every source of those folders, as the module does.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

function sourcesUnder(dir) {
  return fs.readdirSync(path.join(root, dir), { withFileTypes: true }).flatMap((entry) => {
    const rel = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) return sourcesUnder(rel);
    return entry.isFile() && entry.name.endsWith('.cpp') ? [rel] : [];
  });
}

const sources = process.argv.slice(2).flatMap(sourcesUnder).sort();
process.stdout.write(sources.map((source) => path.posix.join('..', source)).join('\n') + '\n');
