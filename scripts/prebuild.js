#!/usr/bin/env node
'use strict';
// npm run prebuild [-- ARCH...]
//
// Builds the prebuilt binaries (the add-on, the simulator's control add-on
// and its preload library) for linux-x64, linux-arm64 and linux-arm (ARMv7
// hard-float), or the architectures named, each in .cache/prebuild/ARCH/
// against Debian 11's glibc, checks what each needs of the target's C and C++
// libraries, and lays them out in prebuilds/ for pkg-prebuilds. `npm pack`
// runs it; its report goes to stderr (npm pack --json owns stdout). The
// Node.js headers are the machine's own (npm_config_nodedir, else /usr); the
// cross compilers are Debian's, installed when missing.
//
// KAVRA_PREBUILD_ARCH=ARCH (the test suite's npm pack) builds ARCH's binaries
// alone, with the compiler's own C library in place of Debian 11's, so that
// no Debian package and, for this machine's architecture, no cross compiler
// is needed; prebuilds/ then holds nothing else, and what the binaries need
// is reported but not held to the baseline. A tarball packed so is for
// trying the package on that architecture, never for publishing.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { build } = require('./arch/build');
const { kTargets } = require('./arch/targets');
const { missingPackages, installPackages, kBaseline: kLibraries } = require('./arch/toolchain');
const { requirements, kBaseline } = require('./arch/requirements');
const { kNapiVersions } = require('../lib/prebuilt');

const kRoot = path.resolve(__dirname, '..');
const kPrebuilds = path.join(kRoot, 'prebuilds');
const kCopy = path.join(kRoot, 'node_modules', 'pkg-prebuilds', 'bin', 'copy.mjs');
function fail(message) {
  process.stderr.write(`prebuild: ${message}\n`);
  process.exit(1);
}

// The add-ons under their own names; the preload library beside the control
// add-on.
const kBinaries = [
  { name: 'kavra', file: 'kavra.node' },
  { name: 'kavra_sim_control', file: 'kavra_sim_control.node', extra: ['kavra_sim.so'] },
];

function check(arch, release, { enforce }) {
  const problems = [];
  for (const file of ['kavra.node', 'kavra_sim_control.node', 'kavra_sim.so']) {
    const { highest, beyond, unversioned: unknown } = requirements(path.join(release, file));
    const needs = ['GLIBC', 'GLIBCXX', 'CXXABI'].map((lib) => `${lib} ${highest[lib] ?? '-'}`).join(', ');
    process.stderr.write(`prebuild: linux-${arch} ${file}: needs ${needs}\n`);
    if (beyond.length) problems.push(`${file} needs more than the baseline: ${beyond.join(', ')}`);
    if (unknown.length) problems.push(`${file} needs symbols that glibc ${kBaseline.GLIBC} lacks: ${unknown.join(', ')}`);
  }
  if (problems.length && enforce) fail(`linux-${arch}:\n  ${problems.join('\n  ')}`);
}

function place(arch, release) {
  for (const { name, file, extra = [] } of kBinaries) {
    const args = [kCopy, '--baseDir', path.relative(kRoot, release), '--source', file, '--name', name];
    args.push('--napi_version', String(kNapiVersions[0] ?? 8), '--arch', arch, '--platform', 'linux');
    for (const e of extra) args.push('--extraFiles', e);
    const r = spawnSync(process.execPath, args, { cwd: kRoot, encoding: 'utf8' });
    if (r.status !== 0) fail(`placing ${file} for ${arch} failed:\n${r.stdout}${r.stderr}`);
  }
}

// npm runs a script named "prebuild" before the one named "build" as well:
// `npm run build` (a build from source for this machine) leaves the
// prebuilt binaries alone. The npm command line above this process says
// which one was asked for.
function beforeBuild() {
  if (process.env.npm_lifecycle_event !== 'prebuild') return false;
  for (let pid = process.ppid; pid > 1; ) {
    let words;
    let stat;
    try {
      // npm sets its title ("npm run build") over its arguments.
      words = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]+/);
      stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      return false;
    }
    const npm = words.findIndex((word) => /(^|\/)npm(-cli\.js)?$/.test(word));
    if (npm >= 0) {
      const asked = words.slice(npm + 1).filter((word) => word && !word.startsWith('-'));
      return asked.includes('build') && !asked.includes('prebuild');
    }
    pid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  }
  return false;
}

function main() {
  if (beforeBuild()) return;
  const only = process.env.KAVRA_PREBUILD_ARCH;
  const named = process.argv.slice(2);
  const archs = only ? [only] : named.length ? named : Object.keys(kTargets);
  for (const arch of archs) if (!kTargets[arch]) fail(`unknown architecture ${arch}; one of: ${Object.keys(kTargets).join(', ')}`);
  const baseline = !only;

  const missing = [...new Set(archs.flatMap((arch) => missingPackages(arch)))];
  if (missing.length) {
    if (process.getuid?.() !== 0) fail(`missing Debian packages: ${missing.join(' ')} (apt-get install them)`);
    installPackages(missing);
  }

  if (only) fs.rmSync(kPrebuilds, { recursive: true, force: true });
  for (const arch of archs) {
    for (const { name } of kBinaries) {
      fs.rmSync(path.join(kPrebuilds, `${name}-linux-${arch}`), { recursive: true, force: true });
    }
    const against = baseline ? `glibc ${kLibraries.glibc}` : "the compiler's own C library (KAVRA_PREBUILD_ARCH: not for publishing)";
    process.stderr.write(`prebuild: linux-${arch}, against ${against}\n`);
    const folder = path.join(kRoot, '.cache', 'prebuild', baseline ? arch : `${arch}-own-libc`);
    const release = build(folder, arch, { baseline, quiet: true });
    check(arch, release, { enforce: baseline });
    place(arch, release);
  }
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else files.push(`${path.relative(kRoot, file)} (${(fs.statSync(file).size / 1024).toFixed(0)} KiB)`);
    }
  };
  walk(kPrebuilds);
  process.stderr.write(`prebuild: ${files.sort().join('\n          ')}\n`);
}

try {
  main();
} catch (err) {
  fail(err.message);
}
