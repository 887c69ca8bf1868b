'use strict';
// Where the package and its build live, and the one way the tests start
// other programs. The programs of the machine under test (Node.js and the C
// test programs) start through commandLine(), which puts the command prefix
// of lib/node-command.js in front of them (qemu-user, when the arch runner
// runs the suite on another architecture); Node.js is process.execPath,
// never a `node` found on PATH. The C test programs are built by the
// target's compiler (CC, else cc). A child that must run on the simulator is
// started by its launcher, as a user starts a program, and gets a world of
// its own; the others run without it. Where the binaries are is
// lib/binaries.js's answer (a build from source, else the prebuilt ones).
//
//   ROOT, SIM_LIBRARY       the package, the simulator's library it loads
//   EMULATED                the suite runs behind a command prefix (an emulator)
//   run(file, args, opts)   spawnSync of a tool of the host (cc, npm, tshark)
//   node(args, opts)        a Node.js child without the simulator
//   hostNode(args, opts)    the same on the machine's own Node.js (under an
//                           emulator too), for architecture-free work
//   onSimulator(file, args, opts)
//                           a program started by the launcher
//   nodeOnSimulator(args, opts)
//                           a Node.js child started by the launcher
//   spawnNodeOnSimulator(args, opts)
//                           the same, asynchronous (a ChildProcess)
//   withoutSimulator(env)   `env` without the simulator's library in LD_PRELOAD
//   launch(args, opts)      the launcher with a command line of its own
//   spawnLaunch(args, opts) the same, asynchronous (a ChildProcess)
//   outcomeOf(stderr)       the outcome a child wrote as the last line of its
//                           standard error, in JSON; null when there is none
//   compileTestProgram(name, { flags, libs })
//                           sim/test-programs/NAME.c built once per process
//   tempDir(name)           a new folder under the system's temporary folder,
//                           removed when the process exits

const { spawn, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const binaries = require('../../lib/binaries');
const { targetCommand, prefix } = require('../../lib/node-command');

const ROOT = path.resolve(__dirname, '..', '..');
const LAUNCHER = path.join(ROOT, 'sim', 'bin', 'kavra-sim.js');
const SIM_LIBRARY = binaries.preload();

// The prefix is passed on in the environment, so each child honours it too.
const commandLine = (file, args) => targetCommand(file, args);
const EMULATED = prefix().length > 0;
// The compiler of the machine under test.
const CC = process.env.CC || 'cc';

// Other preloaded libraries stay: the sanitizer run puts its runtime there,
// and the instrumented add-ons cannot load without it.
function withoutSimulator(env = process.env) {
  const out = { ...env };
  const kept = (env.LD_PRELOAD ?? '')
    .split(/[:\s]+/)
    .filter((entry) => entry && !entry.includes('kavra_sim'));
  if (kept.length) out.LD_PRELOAD = kept.join(':');
  else delete out.LD_PRELOAD;
  return out;
}

function spawnLine([command, ...args], options = {}) {
  return spawnSync(command, args, { encoding: 'utf8', env: withoutSimulator(), ...options });
}

const run = (file, args, options) => spawnLine([file, ...args], options);

const node = (args, options) => spawnLine(commandLine(process.execPath, args), options);

// A Node.js of the machine itself for work that is the same on every
// architecture (the TypeScript compiler): under an emulator the `node` on
// PATH, which runs at the machine's speed, else this one.
const hostNode = (args, options) => spawnLine([EMULATED ? 'node' : process.execPath, ...args], options);

// The launcher puts the simulator back in front of LD_PRELOAD itself.
const launch = (args, options) => node([LAUNCHER, ...args], options);

const onSimulator = (file, args, options) => launch(commandLine(file, args), options);

const nodeOnSimulator = (args, options) => onSimulator(process.execPath, args, options);

function spawnNodeOnSimulator(args, options = {}) {
  const [command, ...rest] = commandLine(process.execPath, [
    LAUNCHER,
    ...commandLine(process.execPath, args),
  ]);
  return spawn(command, rest, { env: withoutSimulator(), ...options });
}

function spawnLaunch(args, options = {}) {
  const [command, ...rest] = commandLine(process.execPath, [LAUNCHER, ...args]);
  return spawn(command, rest, { env: withoutSimulator(), ...options });
}

function outcomeOf(stderr) {
  try {
    return JSON.parse(stderr.trim().split('\n').at(-1));
  } catch {
    return null; // the child ended before it could write one
  }
}

const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kavra-${name}-`));
  tempDirs.push(dir);
  return dir;
}

// The C programs that drive the simulator's devices without the module.
const programs = new Map();
function compileTestProgram(name, { flags = [], libs = [] } = {}) {
  if (!programs.has(name)) {
    const source = path.join(ROOT, 'sim', 'test-programs', `${name}.c`);
    const exe = path.join(tempDir(name), name);
    const cc = run(CC, ['-std=c11', '-Wall', '-Wextra', ...flags, '-o', exe, source, '-ldl', ...libs]);
    if (cc.status !== 0) throw new Error(`${CC} failed for ${name}.c:\n${cc.stderr}`);
    programs.set(name, exe);
  }
  return programs.get(name);
}

// Runs one group of a test program that prints a JSON object a line, each
// with its `case`, on a fresh simulator; the objects by case name.
function runCases(program, group) {
  const r = onSimulator(program, [group]);
  assert.equal(r.status, 0, `the program failed:\n${r.stderr}`);
  const cases = new Map();
  for (const line of r.stdout.split('\n').filter(Boolean)) {
    const c = JSON.parse(line);
    cases.set(c.case, c);
  }
  return cases;
}

// The executable file PATH names for `command` (one with a slash is taken
// as it is), or null.
function onPath(command, env = process.env) {
  const candidates = command.includes('/') ? [command] : (env.PATH ?? '').split(':').map((dir) => path.join(dir || '.', command));
  for (const file of candidates) {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not here
    }
  }
  return null;
}

module.exports = {
  ROOT,
  onPath,
  SIM_LIBRARY,
  EMULATED,
  run,
  node,
  hostNode,
  launch,
  onSimulator,
  nodeOnSimulator,
  spawnNodeOnSimulator,
  spawnLaunch,
  withoutSimulator,
  outcomeOf,
  compileTestProgram,
  runCases,
  tempDir,
};
