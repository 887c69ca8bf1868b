#!/usr/bin/env node
'use strict';
// What an install costs, as a contributor and a user meet it:
//
//   - a clone's first `npm install` (a build from source on every core)
//     against its second with nothing changed (the incremental build finds
//     nothing to make);
//   - the packed tarball installed into an empty project with the prebuilt
//     binary of this machine, against the same tarball built from source
//     (KAVRA_BUILD_FROM_SOURCE=1).
//
// The clone is a copy of the working tree without its build, its installed
// packages and its caches; the packages from the registry come from npm's
// cache (--prefer-offline), fetched once by a first install without scripts.
// Wall-clock times, each pair measured in this run, one after the other.
//
//   node bench/install.js

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const harness = require('./harness');

const kRoot = path.join(__dirname, '..');
// Left out of the clone: what a fresh clone does not have.
const kNotCloned = new Set(['build', 'node_modules', 'prebuilds', '.cache', '.git']);
// The second install of a clone with nothing changed, against its first.
const kSecondBudget = 0.2;

// npm as a user runs it: without the simulator and without the variables of
// the npm run that started the benchmark.
function npm(args, cwd, extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  for (const key of Object.keys(env)) if (/^npm_(package|lifecycle|config_local_prefix)/.test(key)) delete env[key];
  const started = process.hrtime.bigint();
  const r = spawnSync('npm', args, { cwd, env, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.status !== 0) throw new Error(`npm ${args.join(' ')} in ${cwd} failed:\n${r.stdout}${r.stderr}`);
  return { seconds: Number(process.hrtime.bigint() - started) / 1e9, stdout: r.stdout };
}

const kInstall = ['install', '--no-audit', '--no-fund', '--prefer-offline'];

function project(dir, name) {
  const folder = path.join(dir, name);
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name, private: true }));
  return folder;
}

function run(ctx) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-bench-install-'));
  try {
    const clone = path.join(dir, 'clone');
    fs.mkdirSync(clone);
    for (const entry of fs.readdirSync(kRoot)) {
      if (!kNotCloned.has(entry)) fs.cpSync(path.join(kRoot, entry), path.join(clone, entry), { recursive: true });
    }
    fs.rmSync(path.join(clone, 'bench', 'build'), { recursive: true, force: true });
    fs.rmSync(path.join(clone, 'bench', 'node_modules'), { recursive: true, force: true });
    npm([...kInstall, '--ignore-scripts'], clone);
    fs.rmSync(path.join(clone, 'node_modules'), { recursive: true, force: true });
    const first = npm(kInstall, clone).seconds;
    const second = npm(kInstall, clone).seconds;

    const [packed] = JSON.parse(
      npm(['pack', '--json', '--pack-destination', dir], kRoot, { KAVRA_PREBUILD_ARCH: process.arch }).stdout,
    );
    const tarball = path.join(dir, packed.filename);
    npm([...kInstall, '--ignore-scripts', tarball], project(dir, 'warm'));
    const prebuilt = npm([...kInstall, tarball], project(dir, 'prebuilt')).seconds;
    const source = npm([...kInstall, tarball], project(dir, 'source'), { KAVRA_BUILD_FROM_SOURCE: '1' }).seconds;

    const cores = os.availableParallelism?.() ?? os.cpus().length;
    const record = {
      cores,
      cloneFirstS: harness.fixed(first, 1),
      cloneSecondS: harness.fixed(second, 1),
      secondRatio: harness.fixed(second / first, 3),
      tarballPrebuiltS: harness.fixed(prebuilt, 1),
      tarballSourceS: harness.fixed(source, 1),
      sourceRatio: harness.fixed(source / prebuilt, 1),
    };
    console.log(`   a clone's first npm install (${cores} build jobs):    ${record.cloneFirstS} s`);
    console.log(`   its second, nothing changed:                 ${record.cloneSecondS} s = ${record.secondRatio}x the first`);
    console.log(`   the tarball with the prebuilt binary:        ${record.tarballPrebuiltS} s`);
    console.log(`   the tarball built from source:               ${record.tarballSourceS} s = ${record.sourceRatio}x`);
    ctx.check(second / first <= kSecondBudget, `a second npm install: ${record.secondRatio}x the first, budget ${kSecondBudget}x`);
    return record;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const family = {
  name: 'install',
  title: "npm install: a clone's first and second, and the tarball with and without its prebuilt binary",
  addons: false,
  run,
};
module.exports = family;
harness.runAlone(family, module);
