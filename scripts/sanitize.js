#!/usr/bin/env node
'use strict';
// npm run test:sanitize [-- TEST_FILE...]
//
// Builds the module and the simulator with AddressSanitizer and
// UndefinedBehaviorSanitizer in a copy of the package under the system's
// temporary folder (so the normal build stays as it is) and runs the whole
// test suite, or the named test files, against that build.
//
// Node.js itself is not instrumented, so the ASan runtime is preloaded ahead
// of the simulator library. Leak detection is off: node's own allocations
// that are still held at exit would be reported as leaks. Any UBSan report
// ends the process (-fno-sanitize-recover), so it fails the run.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

const SANITIZE = '-fsanitize=address,undefined -fno-sanitize-recover=undefined';
const COMPILE_FLAGS = `${SANITIZE} -fno-omit-frame-pointer -g -O1`;
// Left out of the copy: the normal build, the history, the prebuilt binaries
// and toolchain folders, and the installed dependencies, which are linked
// instead.
const NOT_COPIED = new Set(['build', '.git', 'prebuilds', '.cache', 'node_modules']);

function fail(message) {
  process.stderr.write(`${path.basename(process.argv[1], '.js')}: ${message}\n`);
  process.exit(1);
}

function run(command, args, options) {
  const result = spawnSync(command, args, { stdio: 'inherit', ...options });
  if (result.error) fail(`cannot run ${command}: ${result.error.message}`);
  return result;
}

// A fresh copy of the package in a folder of the system's temporary folder;
// returns the copy's root.
function copyPackage(folder) {
  const workDir = path.join(os.tmpdir(), folder);
  const copy = path.join(workDir, 'kavra');
  fs.rmSync(workDir, { recursive: true, force: true });
  fs.mkdirSync(copy, { recursive: true });
  for (const entry of fs.readdirSync(root)) {
    if (NOT_COPIED.has(entry)) continue;
    fs.cpSync(path.join(root, entry), path.join(copy, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(copy, 'node_modules'), 'dir');
  return copy;
}

// The compiler's own ASan runtime, the one the build links against.
function asanRuntime() {
  const compiler = process.env.CXX || 'g++';
  const result = spawnSync(compiler, ['-print-file-name=libasan.so'], { encoding: 'utf8' });
  const file = result.stdout ? result.stdout.trim() : '';
  if (!path.isAbsolute(file) || !fs.existsSync(file)) {
    fail(`${compiler} has no AddressSanitizer runtime (libasan.so); install it with the compiler`);
  }
  return fs.realpathSync(file);
}

// node-gyp's makefiles take these flags from the environment, after their own.
function build(copy, compileFlags, linkFlags) {
  const jobs = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const env = {
    ...process.env,
    CFLAGS: `${process.env.CFLAGS ?? ''} ${compileFlags}`,
    CXXFLAGS: `${process.env.CXXFLAGS ?? ''} ${compileFlags}`,
    LDFLAGS: `${process.env.LDFLAGS ?? ''} ${linkFlags}`,
  };
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const result = run(npm, ['run', 'build', '--', `--jobs=${jobs}`], { cwd: copy, env });
  if (result.status !== 0) fail('the build failed');
}

function testFiles(copy, named) {
  if (named.length > 0) return named;
  return fs
    .readdirSync(path.join(copy, 'test'))
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join('test', name));
}

function runSuite(copy, runtime) {
  const simulator = path.join(copy, 'build', 'Release', 'kavra_sim.so');
  const env = {
    ...process.env,
    LD_PRELOAD: [runtime, simulator, process.env.LD_PRELOAD].filter(Boolean).join(':'),
    // Programs the tests start through the simulator's launcher get the
    // simulator in front of the runtime, which works once the order is not
    // insisted on.
    ASAN_OPTIONS: 'detect_leaks=0:halt_on_error=1:abort_on_error=1:verify_asan_link_order=0',
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
    // The copy has no .cache: the tools the tests run are the package's own.
    KAVRA_CACHE: process.env.KAVRA_CACHE || path.join(root, '.cache'),
  };
  return run(process.execPath, ['--test', ...testFiles(copy, process.argv.slice(2))], {
    cwd: copy,
    env,
  });
}

function main() {
  const runtime = asanRuntime();
  const copy = copyPackage('kavra-sanitize');
  process.stdout.write(`test:sanitize: building in ${copy}\n`);
  build(copy, COMPILE_FLAGS, SANITIZE);
  process.stdout.write(`test:sanitize: running the tests with ${path.basename(runtime)} preloaded\n`);
  const result = runSuite(copy, runtime);
  if (result.signal) fail(`the test run ended with ${result.signal}`);
  process.exit(result.status ?? 1);
}

if (require.main === module) main();

module.exports = { copyPackage, build, testFiles, run, fail };
