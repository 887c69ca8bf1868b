'use strict';
// Where the package and its build live, and the one way the tests start
// other programs. The programs of the machine under test (Node.js and the C
// test programs) start through commandLine(), so that a command to put in
// front of them (an emulator for another architecture, say) is added in one
// place; Node.js is process.execPath, never a `node` found on PATH. A child
// that must run on the simulator is started by its launcher, as a user starts
// a program, and gets a world of its own; the others run without it.
//
//   ROOT, SIM_LIBRARY       the package, the simulator's library in its build
//   run(file, args, opts)   spawnSync of a tool of the host (cc, npm, tshark)
//   node(args, opts)        a Node.js child without the simulator
//   onSimulator(file, args, opts)
//                           a program started by the launcher
//   nodeOnSimulator(args, opts)
//                           a Node.js child started by the launcher
//   spawnNodeOnSimulator(args, opts)
//                           the same, asynchronous (a ChildProcess)
//   launch(args, opts)      the launcher with a command line of its own
//   outcomeOf(stderr)       the outcome a child wrote as the last line of its
//                           standard error, in JSON; null when there is none
//   compileTestProgram(name, { flags, libs })
//                           sim/test-programs/NAME.c built once per process
//   tempDir(name)           a new folder under the system's temporary folder,
//                           removed when the process exits

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.join(ROOT, 'build', 'Release');
const LAUNCHER = path.join(ROOT, 'sim', 'bin', 'kavra-sim.js');
const SIM_LIBRARY = path.join(BUILD, 'kavra_sim.so');

// Put in front of every command a test starts; empty on the machine itself.
const PREFIX = [];

const commandLine = (file, args) => [...PREFIX, file, ...args];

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
    const cc = run('cc', ['-std=c11', '-Wall', '-Wextra', ...flags, '-o', exe, source, '-ldl', ...libs]);
    if (cc.status !== 0) throw new Error(`cc failed for ${name}.c:\n${cc.stderr}`);
    programs.set(name, exe);
  }
  return programs.get(name);
}

module.exports = {
  ROOT,
  SIM_LIBRARY,
  run,
  node,
  launch,
  onSimulator,
  nodeOnSimulator,
  spawnNodeOnSimulator,
  outcomeOf,
  compileTestProgram,
  tempDir,
};
