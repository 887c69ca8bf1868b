#!/usr/bin/env node
'use strict';
// Lists the C++ sources of the folders named on the command line, one path
// a line, relative to the package root, for binding.gyp's `<!@(...)`.
// A folder that does not exist yet contributes nothing. When no folder has a
// source, the placeholder is printed instead, because gyp cannot build a
// target without sources.

const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const placeholder = 'scripts/placeholder.cpp';

function sourcesUnder(dir) {
  let entries;
  try {
    entries = fs.readdirSync(path.join(root, dir), { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((entry) => {
    const rel = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) return sourcesUnder(rel);
    return entry.isFile() && entry.name.endsWith('.cpp') ? [rel] : [];
  });
}

const dirs = process.argv.slice(2).map((d) => d.replace(/\/+$/, ''));
const sources = [...new Set(dirs.flatMap(sourcesUnder))].sort();
process.stdout.write((sources.length ? sources : [placeholder]).join('\n') + '\n');
