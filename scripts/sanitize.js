#!/usr/bin/env node
'use strict';
// npm run test:sanitize [-- TEST_FILE...]
//
// Builds the module and the simulator with AddressSanitizer (leak detection
// included) and UndefinedBehaviorSanitizer in a copy of the package, in a
// folder of its own under the system's temporary folder (so the normal build
// stays as it is, and runs at the same time do not meet), and runs the whole
// test suite, or the named test files, against that build. The folder is
// removed when the run ends, however it ends.
//
// Node.js itself is not instrumented, so the ASan runtime is preloaded ahead
// of the simulator library. Every process of the run checks for leaks when it
// exits; lsan.supp names the allocations that are not ours (Node.js's, V8's,
// the C library's) and says why each stays. Any report (leak, memory error,
// undefined behaviour) ends the process with an error, so it fails the run.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

const kSanitize = '-fsanitize=address,undefined -fno-sanitize-recover=undefined';
const kCompileFlags = `${kSanitize} -fno-omit-frame-pointer -g -O1`;
// Left out of the copy: the normal build, the history, the prebuilt binaries
// and toolchain folders, and the installed dependencies, which are linked
// instead.
const kNotCopied = new Set(['build', '.git', 'prebuilds', '.cache', 'node_modules']);
const kLeakSuppressions = path.join(__dirname, 'lsan.supp');

const name = path.basename(process.argv[1] ?? 'sanitize', '.js');

function fail(message) {
  process.stderr.write(`${name}: ${message}\n`);
  process.exit(1);
}

// Folders to remove when this process ends: on exit (a normal end, or
// fail()), and on a signal, which is passed on to the running step first.
const workDirs = [];
function removeWorkDirs() {
  for (const dir of workDirs.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
}
let running = null;
process.on('exit', () => {
  // fail() while a step runs: the step's processes go too.
  if (running) signalStep('SIGKILL');
  removeWorkDirs();
});
let interruptedBy = null;
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT']) {
  process.on(signal, () => {
    // While a step runs, the signal is passed on to it once and the run ends
    // when the step does; between steps it ends here.
    interruptedBy ??= signal;
    if (running) signalStep(signal);
    else endBy(signal);
  });
}

// Each step runs in a process group of its own, so a Ctrl-C at the terminal
// reaches it once, from here, as does a signal sent to this process alone.
function signalStep(signal) {
  try {
    process.kill(-running.pid, signal);
  } catch {
    // The step has ended already.
  }
}

// Ends this process by `signal`, as the step that it ended did.
function endBy(signal) {
  removeWorkDirs();
  process.removeAllListeners(signal);
  process.kill(process.pid, signal);
}

// Runs a step with inherited stdio (a piped standard output is passed on
// and kept); resolves to { status, signal, stdout }.
function run(command, args, options = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: 'inherit', ...options, detached: true });
    running = child;
    let stdout = '';
    child.stdout?.on('data', (chunk) => {
      stdout += chunk;
      process.stdout.write(chunk);
    });
    const done = (result) => {
      running = null;
      if (interruptedBy) endBy(result.signal ?? interruptedBy);
      else resolve({ ...result, stdout });
    };
    child.on('error', (err) => {
      done({ status: null, signal: null });
      fail(`cannot run ${command}: ${err.message}`);
    });
    // 'close': the output has been read to its end.
    child.on('close', (status, signal) => done({ status, signal }));
  });
}

// A fresh copy of the package in a new folder (named PREFIX and a random
// part) of the system's temporary folder, removed when this process ends;
// returns the copy's root.
function copyPackage(prefix) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  workDirs.push(workDir);
  const copy = path.join(workDir, 'kavra');
  fs.mkdirSync(copy);
  for (const entry of fs.readdirSync(root)) {
    if (kNotCopied.has(entry)) continue;
    fs.cpSync(path.join(root, entry), path.join(copy, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(copy, 'node_modules'), 'dir');
  // The standard tools the tests use (test/helpers/tools.js), when fetched.
  const tools = path.join(root, '.cache', 'tools');
  if (fs.existsSync(tools)) {
    fs.mkdirSync(path.join(copy, '.cache'));
    fs.symlinkSync(tools, path.join(copy, '.cache', 'tools'), 'dir');
  }
  return copy;
}

// A folder in the run's own folder for the temporary files of the tests
// (TMPDIR), so that whatever they leave goes with the run.
function testTemp(copy) {
  const dir = path.join(path.dirname(copy), 'tmp');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Fails the run when the tests left anything in their temporary folder:
// every test removes what it made there.
function checkTestTemp(copy) {
  const left = fs.readdirSync(testTemp(copy));
  if (left.length > 0) fail(`the tests left ${left.join(', ')} in their temporary folder`);
}

// The compiler's own runtime of a sanitizer (libasan.so, libtsan.so), the
// one the build links against.
function sanitizerRuntime(library, compiler = process.env.CXX || 'g++') {
  const result = spawnSync(compiler, [`-print-file-name=${library}`], { encoding: 'utf8' });
  const file = result.stdout ? result.stdout.trim() : '';
  if (!path.isAbsolute(file) || !fs.existsSync(file)) {
    fail(`${compiler} has no ${library}; install the sanitizer runtime with the compiler`);
  }
  return fs.realpathSync(file);
}

// node-gyp's makefiles take these flags from the environment, after their
// own. Fails the run when the build fails.
async function build(copy, compileFlags, linkFlags) {
  const jobs = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const env = {
    ...process.env,
    CFLAGS: `${process.env.CFLAGS ?? ''} ${compileFlags}`,
    CXXFLAGS: `${process.env.CXXFLAGS ?? ''} ${compileFlags}`,
    LDFLAGS: `${process.env.LDFLAGS ?? ''} ${linkFlags}`,
  };
  const result = await run('npm', ['run', 'build', '--', `--jobs=${jobs}`], { cwd: copy, env });
  if (result.signal) endBy(result.signal);
  if (result.status !== 0) fail('the build failed');
}

function testFiles(copy, named) {
  if (named.length > 0) return named;
  return fs
    .readdirSync(path.join(copy, 'test'))
    .filter((file) => file.endsWith('.test.js'))
    .sort()
    .map((file) => path.join('test', file));
}

// The first `name` on PATH (an executable file), or null.
function onPath(name, searched = process.env.PATH ?? '') {
  for (const dir of searched.split(':').filter(Boolean)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // Not in this folder.
    }
  }
  return null;
}

// Tests build their C programs with the C compiler, which would inherit the
// sanitizer runtime and the simulator from the test environment; neither is
// under test there, and checking the compiler's and the assembler's memory at
// their exit takes minutes. A folder for the front of PATH whose compilers
// run the real ones without the preloaded libraries. The fronts are run by
// env, not by a shell: the shells crash at start with the TSan runtime
// preloaded (a segmentation fault before their first command), env does not.
function compilerFronts(workDir) {
  const dir = path.join(workDir, 'bin');
  fs.mkdirSync(dir);
  for (const compiler of ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++']) {
    const real = onPath(compiler);
    // A path env -S would split or expand is left to the real compiler.
    if (!real || /[\s'"\\$#]/.test(real)) continue;
    fs.writeFileSync(path.join(dir, compiler), `#!/usr/bin/env -S -u LD_PRELOAD ${real}\n`, { mode: 0o755 });
  }
  return dir;
}

// The environment the tests of an instrumented copy run in: the compilers
// without the preloaded libraries, a temporary folder of the run's own, the
// sanitizer's runtime ahead of the copy's simulator, and `options` (the
// runtime's settings).
function suiteEnv(copy, runtime, options) {
  const simulator = path.join(copy, 'build', 'Release', 'kavra_sim.so');
  return {
    ...process.env,
    PATH: `${compilerFronts(path.dirname(copy))}:${process.env.PATH ?? ''}`,
    TMPDIR: testTemp(copy),
    LD_PRELOAD: [runtime, simulator, process.env.LD_PRELOAD].filter(Boolean).join(':'),
    // The copy has no .cache: the tools the tests run are the package's own.
    KAVRA_CACHE: process.env.KAVRA_CACHE || path.join(root, '.cache'),
    ...options,
  };
}

function runSuite(copy, runtime) {
  const env = suiteEnv(copy, runtime, {
    // Programs the tests start through the simulator's launcher get the
    // simulator in front of the runtime, which works once the order is not
    // insisted on. GCC 12's runtime takes some dynamic TLS blocks (the
    // add-on's thread_locals) for glibc 2.19's layout and hands LeakSanitizer
    // a range of garbage bounds, whose scan kills its tracer at exit
    // ("Tracer caught signal 11"): the layout decides, so it came and went
    // with the lengths of paths. Without the __tls_get_addr interceptor
    // those blocks are not scanned; the whole suite reports no leak so.
    ASAN_OPTIONS: 'detect_leaks=1:halt_on_error=1:abort_on_error=1:verify_asan_link_order=0:intercept_tls_get_addr=0',
    LSAN_OPTIONS: `suppressions=${kLeakSuppressions}:print_suppressions=0`,
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
  });
  return run(process.execPath, ['--test', ...testFiles(copy, process.argv.slice(2))], { cwd: copy, env });
}

async function main() {
  const runtime = sanitizerRuntime('libasan.so');
  const copy = copyPackage('kavra-sanitize-');
  process.stdout.write(`${name}: building in ${copy}\n`);
  await build(copy, kCompileFlags, kSanitize);
  process.stdout.write(`${name}: running the tests with ${path.basename(runtime)} preloaded\n`);
  const result = await runSuite(copy, runtime);
  if (result.signal) endBy(result.signal);
  if (result.status !== 0) process.exit(result.status ?? 1);
  checkTestTemp(copy);
}

if (require.main === module) main();

module.exports = { copyPackage, build, testFiles, testTemp, checkTestTemp, run, fail, endBy, sanitizerRuntime, suiteEnv };
