#!/usr/bin/env node
'use strict';
// The install script (npm install), and `npm run build`.
//
// With a prebuilt binary of this platform in prebuilds/ (the published
// package) and no build of its own, it does nothing more. Otherwise it builds from source with
// node-gyp, on every core the process may use, and incrementally: node-gyp
// configures only when build/ was not configured for this Node.js, these
// headers, this architecture and this binding.gyp; make then compiles what
// changed, so a second `npm install` in a clone makes nothing.
//
//   node scripts/install.js [--from-source] [--jobs=N]
//
// KAVRA_BUILD_FROM_SOURCE=1 (or npm's build_from_source setting) builds even
// where a prebuilt binary exists, as --from-source does. A machine with
// neither a prebuilt binary nor the tools to build gets one message that
// names its platform, the prebuilt ones there are and what to install; a
// build that fails gets a short message ahead of node-gyp's output.

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const prebuilds = require('pkg-prebuilds');

const { options } = require('../lib/prebuilt');

const kRoot = path.resolve(__dirname, '..');
const kBuild = path.join(kRoot, 'build');
// What build/ was configured for, written after each configure.
const kStampName = 'kavra-configure.json';
const kAddons = ['kavra', 'kavra_sim_control'];
const kToolchainHint =
  'Python 3, make and a C++20 compiler (GCC 12 or Clang 14, or later); on Debian, Ubuntu or ' +
  'Raspberry Pi OS: sudo apt install python3 make g++';

// A line of make's that names the file it makes.
const kProgress = /^\s+((CXX|CC|SOLINK_MODULE|LINK)\(target\)|COPY) /;

const say = (message) => process.stdout.write(`kavra: ${message}\n`);
const warn = (message) => process.stderr.write(`kavra: ${message}\n`);

const truthy = (value) => value !== undefined && !/^(|0|false|no|off)$/i.test(value);

// This machine as the prebuilt binaries are named (linux-x64, linux-arm64,
// linux-arm), with what sets it apart from the one they were built for.
function platform(env = process.env) {
  const arch = env.npm_config_arch || process.arch;
  const notes = [];
  if (arch === 'arm' && Number(process.config.variables?.arm_version ?? 7) < 7) {
    notes.push(`ARMv${process.config.variables.arm_version}`);
  }
  const glibc = process.report?.getReport().header.glibcVersionRuntime;
  if (!glibc) notes.push('not glibc');
  return `${os.platform()}-${arch}${notes.length ? ` (${notes.join(', ')})` : ''}`;
}

// The platforms this copy of the package has prebuilt binaries of.
function prebuiltPlatforms() {
  const dir = path.join(kRoot, 'prebuilds');
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir)
    .map((entry) => /^kavra-(.+)$/.exec(entry)?.[1])
    .filter(Boolean)
    .map((name) => (name === 'linux-arm' ? 'linux-arm (ARMv7)' : name))
    .sort();
}

// Whether every add-on has a prebuilt binary here (npm_config_arch names
// another architecture for a cross install, as pkg-prebuilds reads it).
function hasPrebuilt() {
  return kAddons.every((name) => prebuilds.resolve(kRoot, options(name), true, false));
}

// The file `command` runs, as the shell finds it; null when there is none.
function which(command, env = process.env) {
  const r = spawnSync('sh', ['-c', 'command -v "$1"', 'sh', command], { encoding: 'utf8', env });
  return r.status === 0 ? r.stdout.trim() : null;
}

// What node-gyp needs and this machine lacks: Python (node-gyp's own
// search order), make and the C++ compiler make will call.
function missingTools(env = process.env) {
  const missing = [];
  const python = [env.npm_config_python, env.PYTHON, 'python3', 'python'].filter(Boolean);
  if (!python.some((p) => which(p, env))) missing.push('Python 3');
  if (!which('make', env)) missing.push('make');
  const cxx = (env.CXX || 'g++').split(/\s+/)[0];
  if (!which(cxx, env)) missing.push(`a C++ compiler (${cxx})`);
  return missing;
}

// npm's own node-gyp: npm names it to the scripts it runs, and it sits in
// npm's folder otherwise.
function nodeGyp(env = process.env) {
  if (env.npm_config_node_gyp && fs.existsSync(env.npm_config_node_gyp)) return env.npm_config_node_gyp;
  const npm = which('npm', env);
  if (npm) {
    const file = path.join(path.dirname(fs.realpathSync(npm)), '..', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
    if (fs.existsSync(file)) return file;
  }
  return null;
}

// The Node.js headers to build against: npm's nodedir setting, else the
// headers installed with the running Node.js when they are of its version
// (Debian's and the official tarballs have them), so that nothing is
// downloaded; else none, and node-gyp fetches the headers of this version.
function nodedir(env = process.env) {
  if (env.npm_config_nodedir) return env.npm_config_nodedir;
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const header = path.join(prefix, 'include', 'node', 'node_version.h');
  try {
    const text = fs.readFileSync(header, 'utf8');
    const part = (name) => new RegExp(`#define NODE_${name}_VERSION (\\d+)`).exec(text)?.[1];
    if (`v${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}` === process.version) return prefix;
  } catch {
    // No headers there.
  }
  return null;
}

// What a configured build folder depends on: a change of any of it
// configures again, and a change of anything but binding.gyp builds
// everything again. (make itself sees a changed source, header, compiler or
// flag: gyp's makefiles compare each command line with the last one.) The
// folder's own place counts: the makefiles name the headers by relative
// paths, which a tree moved elsewhere no longer reaches.
function configuration(root, headers, arch) {
  return {
    root: path.resolve(root),
    node: process.version,
    nodedir: headers,
    arch,
    binding: crypto.createHash('sha256').update(fs.readFileSync(path.join(root, 'binding.gyp'))).digest('hex'),
  };
}

// The node-gyp steps that come before `build` in kRoot/build for `wanted`:
// none, configure, or clean and configure.
function stepsBefore(root, wanted) {
  const dir = path.join(root, 'build');
  let had = null;
  try {
    had = JSON.parse(fs.readFileSync(path.join(dir, kStampName), 'utf8'));
  } catch {
    // Not configured by this script.
  }
  const configured = fs.existsSync(path.join(dir, 'Makefile')) && fs.existsSync(path.join(dir, 'config.gypi'));
  const same = (key) => JSON.stringify(had?.[key]) === JSON.stringify(wanted[key]);
  if (configured && Object.keys(wanted).every(same)) return [];
  return configured && !['root', 'node', 'nodedir', 'arch'].every(same) ? ['clean', 'configure'] : ['configure'];
}

function writeStamp(root, wanted) {
  fs.writeFileSync(path.join(root, 'build', kStampName), `${JSON.stringify(wanted, null, 2)}\n`);
}

// Runs node-gyp; progress lines (one a compiled file) pass through, the rest
// is kept for the message of a failure. Resolves to { status, output }.
function runNodeGyp(gyp, args, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [gyp, ...args], { cwd: kRoot, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    let partial = '';
    const take = (chunk) => {
      const text = chunk.toString();
      output += text;
      partial += text;
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const line of lines) if (kProgress.test(line)) say(line.trim());
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('error', (err) => resolve({ status: null, output: `${output}\n${err.message}` }));
    child.on('close', (status) => resolve({ status, output }));
  });
}

function parseArgs(argv, env) {
  const args = { fromSource: false, jobs: null };
  for (const arg of argv) {
    if (arg === '--from-source') args.fromSource = true;
    else if (/^(--jobs=|-j)\S+$/.test(arg)) args.jobs = arg.replace(/^(--jobs=|-j)/, '');
    else {
      warn(`unknown option ${arg}; usage: node scripts/install.js [--from-source] [--jobs=N]`);
      process.exit(2);
    }
  }
  args.jobs ??= env.JOBS || env.npm_config_jobs || String(os.availableParallelism?.() ?? os.cpus().length);
  if (args.jobs === 'max') args.jobs = String(os.availableParallelism?.() ?? os.cpus().length);
  return args;
}

async function main() {
  const env = process.env;
  const args = parseArgs(process.argv.slice(2), env);
  const asked = args.fromSource || truthy(env.KAVRA_BUILD_FROM_SOURCE) || truthy(env.npm_config_build_from_source);
  // A build from source, once there is one, is the one the loader takes
  // (lib/binaries.js), so it is kept up to date even beside prebuilt
  // binaries (npm pack leaves this machine's in a clone).
  const built = fs.existsSync(path.join(kBuild, 'Makefile'));
  if (!asked && !built && hasPrebuilt()) return;

  const missing = missingTools(env);
  const gyp = nodeGyp(env);
  if (!gyp) missing.push("npm's node-gyp");
  if (missing.length) {
    const there = prebuiltPlatforms();
    const why = asked
      ? 'a build from source was asked for'
      : `there is no prebuilt binary for ${platform(env)} (${
          there.length ? `this package has them for ${there.join(', ')}` : 'this copy of the package has none: a clone builds from source'
        })`;
    warn(`cannot install: ${why}, and ${missing.join(', ')} ${missing.length > 1 ? 'are' : 'is'} not found to build one. ` +
      `Install ${kToolchainHint}; then run npm rebuild kavra.`);
    process.exit(1);
  }

  const dir = nodedir(env);
  const gypEnv = { ...env };
  if (dir) gypEnv.npm_config_nodedir = dir;
  const wanted = configuration(kRoot, dir, env.npm_config_arch || process.arch);
  const started = Date.now();
  const steps = stepsBefore(kRoot, wanted);
  if (steps.length) {
    const again = steps.includes('clean') ? ' (made elsewhere or for another Node.js: everything is built again)' : '';
    say(`configuring the build${again}`);
    for (const step of steps) {
      const r = await runNodeGyp(gyp, [step], gypEnv);
      if (r.status !== 0) failed(r.output);
    }
    writeStamp(kRoot, wanted);
  }
  const r = await runNodeGyp(gyp, ['build', '--jobs', args.jobs], gypEnv);
  if (r.status !== 0) failed(r.output);
  // The compiler's warnings, without node-gyp's and make's chatter.
  if (/\bwarning:/.test(r.output)) {
    const chatter = /^(gyp info |make(\[\d+\])?: (Entering|Leaving) directory)/;
    const lines = r.output.split('\n').filter((line) => line && !chatter.test(line) && !kProgress.test(line));
    process.stderr.write(`${lines.join('\n')}\n`);
  }
  say(`built from source in build/Release (${((Date.now() - started) / 1000).toFixed(1)} s, ${args.jobs} jobs)`);
}

function failed(output) {
  warn(
    `the build from source failed (node-gyp's output follows). It needs ${kToolchainHint}. ` +
      'An older compiler fails on C++20; the first "error:" line below names the cause.',
  );
  process.stderr.write(output.endsWith('\n') ? output : `${output}\n`);
  process.exit(1);
}

if (require.main === module) {
  main().catch((err) => {
    warn(err.stack || err.message);
    process.exit(1);
  });
}

module.exports = { platform, prebuiltPlatforms, missingTools, nodedir, nodeGyp, configuration, stepsBefore, writeStamp, which };
