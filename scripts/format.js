#!/usr/bin/env node
'use strict';
// npm run format            formats the C and C++ tree with .clang-format
// npm run format -- --check lists the files that deviate, and fails if any
//
// The tree is the repository's C and C++ files (git ls-files), less the
// vendored third_party/. CLANG_FORMAT names another clang-format; the
// committed formatting is that of clang-format 14 (Debian 12's), which CI
// checks with.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const kRoot = path.resolve(__dirname, '..');
const kSources = ['*.c', '*.h', '*.cpp', '*.hpp', '*.cc'];
const kVendored = /^third_party\//;

function fail(message) {
  process.stderr.write(`format: ${message}\n`);
  process.exit(1);
}

function files() {
  const r = spawnSync('git', ['ls-files', '-z', '--', ...kSources], { cwd: kRoot, encoding: 'utf8' });
  if (r.status !== 0) fail(`git ls-files failed: ${r.stderr || r.error?.message}`);
  return r.stdout.split('\0').filter((file) => file && !kVendored.test(file));
}

function main() {
  const args = process.argv.slice(2);
  const check = args.includes('--check');
  if (args.some((arg) => arg !== '--check')) fail('usage: node scripts/format.js [--check]');
  const clangFormat = process.env.CLANG_FORMAT || 'clang-format';
  const version = spawnSync(clangFormat, ['--version'], { encoding: 'utf8' });
  if (version.status !== 0) fail(`${clangFormat} not found; install clang-format (Debian: apt install clang-format)`);
  const list = files();
  const r = spawnSync(clangFormat, [check ? '--dry-run' : '-i', '--Werror', '--style=file', ...list], {
    cwd: kRoot,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  if (r.error) fail(`cannot run ${clangFormat}: ${r.error.message}`);
  if (!check) {
    if (r.status !== 0) fail(r.stderr);
    process.stdout.write(`format: ${list.length} files formatted with ${version.stdout.trim()}\n`);
    return;
  }
  const deviating = [...new Set([...r.stderr.matchAll(/^([^\s:][^:\n]*):\d+:\d+: (?:error|warning)/gm)].map((m) => m[1]))];
  if (r.status !== 0 || deviating.length) {
    fail(`${deviating.length} of ${list.length} files deviate from .clang-format (npm run format fixes them):\n  ${deviating.join('\n  ')}`);
  }
  process.stdout.write(`format: ${list.length} files match .clang-format (${version.stdout.trim()})\n`);
}

main();
