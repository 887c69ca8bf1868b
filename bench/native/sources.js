#!/usr/bin/env node
'use strict';
// The module's C++ sources of the folders named on the command line, as
// paths relative to bench/, for bench/binding.gyp (the package's own list
// is relative to the package root).
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const listed = execFileSync(process.execPath, [path.join(root, 'scripts', 'sources.js'), ...process.argv.slice(2)], {
  cwd: root,
  encoding: 'utf8',
});
const lines = listed.split('\n').filter(Boolean);
process.stdout.write(lines.map((line) => path.posix.join('..', line)).join('\n') + '\n');
