#!/usr/bin/env node
'use strict';
// npm run test:valgrind [-- TEST_FILE...]
//
// Runs test files under valgrind's memcheck against a build of the module
// and the simulator made for it (-O0 -g, in a copy in a folder of its own
// under the system's temporary folder, removed at the end: at higher
// optimisation memcheck reports uninitialised values that are not there, such
// as the unused byte of an empty std::optional<std::uint8_t> passed in a
// register). Without arguments it runs every test file, several at a time.
//
// Worker threads run inside the process memcheck watches. Child processes are
// followed (--trace-children) when they can run our code: Node.js (test
// programs, the kavra-sim launcher and what it starts) and the C test
// programs. Programs that cannot, and would only slow the run down by
// minutes, run without memcheck: the shell, cat, env, sleep and setsid, the C
// compiler and assembler, npm and npx (which build and install the packed
// package in test/pack.test.js), and the TypeScript compiler.
//
// Every process writes its own XML report; a run fails when any of them holds
// an error, whatever its test made of that process's end.
//
// How long it takes: the whole suite about 51 minutes on a machine with 15
// processors, most of it in a few files. A file alone takes from about 40 s
// (test/config.test.js) and a minute (test/ble-fake-ble.test.js) to 17 or
// 18 minutes (test/lifetimes.test.js, whose million create-and-drop cycles
// run about fifty times slower here, and test/sim-control.test.js, which
// starts Node.js under memcheck some forty times). To check a change, name
// the files it touches: `npm run test:valgrind -- test/config.test.js`.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { copyPackage, build, testFiles, testTemp, checkTestTemp, fail } = require('./sanitize');

// V8's garbage collector scans the machine stack for anything that looks
// like a pointer, uninitialised slots included; that is by design.
const kSuppressions = ['Cond', 'Value8'].map(
  (kind) => `{\n  v8-conservative-stack-scan-${kind}\n  Memcheck:${kind}\n  ...\n  fun:*IteratePointersInStack*\n}\n`,
);
// Node.js 20's Node-API environment at the end of a thread: the immediate
// that runs its queued finalisers drops its hold on the environment first
// and drains the queue after. When the environment's cleanup has already
// dropped the other hold (a garbage collection during the cleanup queued
// finalisers of collected objects after that), the drop deletes the
// environment, and the drain then reads the deleted object: an invalid read
// whose innermost frame is DrainFinalizerQueue, of a block freed by that
// same immediate and allocated when the add-on was registered. Any add-on
// with wrapped objects can meet it; an invalid read in our own finalisers
// has our code as its innermost frame and stays reported.
kSuppressions.push(
  '{\n  node-api-env-deleted-before-its-finalizer-queue-drains\n  Memcheck:Addr8\n' +
    '  fun:*node_napi_env__*DrainFinalizerQueue*\n  fun:*RunAndClearNativeImmediates*\n}\n',
);

// Executables (matched against the path they are started by) and arguments
// of the child processes that run without memcheck.
const kUntracedPrograms = [
  '*/sh', '*/dash', '*/bash', '*/cat', '*/env', '*/sleep', '*/setsid', '*/true', '*/tshark',
  '*/cc', '*/c++', '*/gcc*', '*/g++*', '*/clang*', '*/cc1*', '*/collect2', '*/as', '*/ld', '*/ld.*',
  '*/npm', '*/npx', '*/git', '*/make',
];
const kUntracedArguments = ['*/npm-cli.js', '*/npx-cli.js', '*/typescript/bin/tsc'];

// Files at a time: half the processors, leaving the other half to the child
// processes the files start, as tests wait for their children with time
// limits and memcheck slows everything down about fifty times (Node.js takes
// twelve seconds to start).
const kJobs = Math.max(1, Math.floor((os.availableParallelism ? os.availableParallelism() : os.cpus().length) / 2));

const unescape = (text) =>
  text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// The errors in a process's XML report: { kind, what, stacks } each, a
// stack being [heading, ...frames]: where it happened, then the auxiliary
// ones (where the block was freed, allocated). Leak records (the XML report
// lists the blocks still allocated at exit, whatever --leak-check says) are
// left to the sanitizer run.
function errorsIn(xml, pid) {
  const tag = (name, text) => unescape(new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(text)?.[1] ?? '');
  const records = [...xml.matchAll(/<error>([\s\S]*?)<\/error>/g)].map(([, error]) => error);
  return records.filter((error) => !/<kind>Leak_/.test(error)).map((error) => {
    const headings = ['', ...[...error.matchAll(/<auxwhat>([\s\S]*?)<\/auxwhat>/g)].map(([, a]) => unescape(a))];
    const stacks = [...error.matchAll(/<stack>([\s\S]*?)<\/stack>/g)].map(([, stack], i) => [
      headings[i] ?? '',
      ...[...stack.matchAll(/<frame>([\s\S]*?)<\/frame>/g)].map(([, frame]) => {
        const where = tag('file', frame) ? `${tag('file', frame)}:${tag('line', frame)}` : tag('obj', frame);
        return `${tag('fn', frame) || tag('ip', frame)} (${where})`;
      }),
    ]);
    return { pid, kind: tag('kind', error), what: tag('what', error) || tag('text', tag('xwhat', error)), stacks };
  });
}

function runUnderMemcheck(copy, file, suppressions, reports) {
  const env = {
    ...process.env,
    LD_PRELOAD: path.join(copy, 'build', 'Release', 'kavra_sim.so'),
    TMPDIR: testTemp(copy),
  };
  const args = [
    '--tool=memcheck',
    '--leak-check=no',
    '--track-origins=yes',
    `--suppressions=${suppressions}`,
    '--trace-children=yes',
    `--trace-children-skip=${kUntracedPrograms.join(',')}`,
    `--trace-children-skip-by-arg=${kUntracedArguments.join(',')}`,
    // The copy of a process between fork and exec says nothing.
    '--child-silent-after-fork=yes',
    '--xml=yes',
    `--xml-file=${path.join(reports, '%p.xml')}`,
    '-q',
    process.execPath,
    file,
  ];
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn('valgrind', args, { cwd: copy, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('exit', (code, signal) => {
      const errors = fs
        .readdirSync(reports)
        .flatMap((report) => errorsIn(fs.readFileSync(path.join(reports, report), 'utf8'), path.basename(report, '.xml')));
      resolve({ file, code, signal, stdout, stderr, errors, seconds: (Date.now() - started) / 1000 });
    });
  });
}

function describe(error) {
  const lines = [`  process ${error.pid}: ${error.kind}: ${error.what}`];
  for (const [heading, ...frames] of error.stacks) {
    if (heading) lines.push(`   ${heading}`);
    lines.push(...frames.slice(0, 12).map((frame) => `    ${frame}`));
  }
  return lines.join('\n');
}

async function main() {
  if (spawnSync('valgrind', ['--version']).error) fail('valgrind is not installed');
  const copy = copyPackage('kavra-valgrind-');
  process.stdout.write(`valgrind: building in ${copy}\n`);
  await build(copy, '-O0 -g', '');
  const suppressions = path.join(copy, 'build', 'node.supp');
  fs.writeFileSync(suppressions, kSuppressions.join(''));
  const files = testFiles(copy, process.argv.slice(2));
  const reportsRoot = path.join(path.dirname(copy), 'reports');

  const queue = [...files];
  const failed = [];
  const worker = async () => {
    while (queue.length > 0) {
      const file = queue.shift();
      const reports = path.join(reportsRoot, path.basename(file));
      fs.mkdirSync(reports, { recursive: true });
      const result = await runUnderMemcheck(copy, file, suppressions, reports);
      const ok = result.code === 0 && !result.signal && result.errors.length === 0;
      const note = result.errors.length > 0 ? ` (${result.errors.length} memcheck errors)` : '';
      process.stdout.write(`${ok ? 'ok' : 'FAILED'}  ${file}${note}, ${result.seconds.toFixed(0)} s\n`);
      if (!ok) {
        failed.push(file);
        const notOk = result.stdout.split('\n').filter((l) => /^\s*not ok/.test(l));
        process.stdout.write(`${result.errors.map(describe).join('\n')}\n${notOk.join('\n')}\n`);
        if (result.errors.length === 0) process.stdout.write(`${result.stderr}\n`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(kJobs, files.length) }, worker));
  if (failed.length > 0) fail(`${failed.length} of ${files.length} files failed: ${failed.join(', ')}`);
  checkTestTemp(copy);
  process.stdout.write(`valgrind: memcheck found no error in ${files.length} files\n`);
}

main();
