#!/usr/bin/env node
'use strict';
// node bench/install.js
//
// How long `npm install` of the packed tarball takes in an empty project:
// with the prebuilt binary for this machine, against building from source
// (--build-from-source), both measured in this run, after one `npm pack`.
// The packages from the registry are fetched once first, so both installs
// find them in npm's cache.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');

function run(args, cwd) {
  // As a user runs it: node-gyp's own number of jobs unless JOBS is set.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  for (const key of Object.keys(env)) if (/^npm_(package|lifecycle)_/.test(key)) delete env[key];
  const started = process.hrtime.bigint();
  const r = spawnSync('npm', args, { cwd, env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`npm ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return { seconds: Number(process.hrtime.bigint() - started) / 1e9, stdout: r.stdout };
}

function install(dir, name, extra, tarball) {
  const project = path.join(dir, name);
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name, private: true }));
  return run(['install', '--no-audit', '--no-fund', '--prefer-offline', ...extra, tarball], project).seconds;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-install-'));
try {
  const [packed] = JSON.parse(run(['pack', '--json', '--pack-destination', dir], ROOT).stdout);
  const tarball = path.join(dir, packed.filename);
  install(dir, 'warm', ['--ignore-scripts'], tarball);
  const prebuilt = install(dir, 'prebuilt', [], tarball);
  const source = install(dir, 'source', ['--build-from-source'], tarball);
  process.stdout.write(
    `tarball ${packed.filename}: ${(packed.size / 1024).toFixed(0)} KiB packed, ${packed.entryCount} files\n` +
      `install with the prebuilt binaries: ${prebuilt.toFixed(1)} s\n` +
      `install building from source:       ${source.toFixed(1)} s (JOBS=${process.env.JOBS ?? 'unset'}, ${os.availableParallelism?.() ?? os.cpus().length} cores)\n` +
      `ratio: ${(source / prebuilt).toFixed(1)} times faster with the prebuilt binaries\n`,
  );
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
