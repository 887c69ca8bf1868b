#!/usr/bin/env node
'use strict';
// npm run test:tsan [-- TEST_FILE...]
//
// Builds the module and the simulator with ThreadSanitizer in a copy of the
// package, in a folder of its own under the system's temporary folder
// (removed at the end), and runs the tests that have more than one thread in
// our code (or the named test files) against that build: those that start
// worker threads, and those that run a C test program that starts threads of
// its own (sim/test-programs). The simulator is one world per process that
// every thread of the process uses: the radio thread's SPI messages and
// sleeps, the control API from other threads, descriptors opened and closed
// anywhere.
//
// Node.js itself is not instrumented, so the TSan runtime is preloaded ahead
// of the simulator library and sees Node.js's threads, locks and calls into
// the C library, but not its own memory accesses and atomic variables;
// tsan.supp names the reports about Node.js's code that this leaves, each
// with its reason. (ignore_noninstrumented_modules would silence those too,
// but also every access of the simulator, which runs inside the runtime's
// interceptors of ioctl, open and close.) Our code is instrumented: a race in
// it is reported, and a report ends the process with an error, so it fails
// the run.

const fs = require('node:fs');
const path = require('node:path');
const { copyPackage, build, testFiles, checkTestTemp, run, fail, endBy, sanitizerRuntime, suiteEnv } = require('./sanitize');

const kSanitize = '-fsanitize=thread';
const kCompileFlags = `${kSanitize} -fno-omit-frame-pointer -g -O1`;

// The tests with threads in our code: in the test files that start worker
// threads (directly or through a helper module of test/) or compile a C test
// program that calls pthread_create, those whose names speak of a worker or a
// thread. Each such file must have one, so that a renamed test is noticed
// rather than left out.
const kThreadedTestNames = 'worker|thread';

function threadedTestFiles(copy) {
  const read = (file) => fs.readFileSync(path.join(copy, file), 'utf8');
  const inFolder = (dir, ext) =>
    fs.readdirSync(path.join(copy, dir)).filter((f) => f.endsWith(ext)).map((f) => path.join(dir, f));
  const threadedHelpers = inFolder(path.join('test', 'helpers'), '.js').filter((f) => read(f).includes('worker_threads'));
  const threadedPrograms = inFolder(path.join('sim', 'test-programs'), '.c').filter((f) =>
    read(f).includes('pthread_create'),
  );
  return testFiles(copy, []).filter((file) => {
    const text = read(file);
    return (
      text.includes('worker_threads') ||
      threadedHelpers.some((helper) => text.includes(`helpers/${path.basename(helper, '.js')}`)) ||
      threadedPrograms.some((program) => text.includes(path.basename(program)))
    );
  });
}

async function main() {
  const runtime = sanitizerRuntime('libtsan.so');
  const copy = copyPackage('kavra-tsan-');
  process.stdout.write(`tsan: building in ${copy}\n`);
  await build(copy, kCompileFlags, kSanitize);
  const named = process.argv.slice(2);
  const files = named.length > 0 ? named : threadedTestFiles(copy);
  const env = suiteEnv(copy, runtime, {
    TSAN_OPTIONS: `halt_on_error=1:second_deadlock_stack=1:suppressions=${path.join(__dirname, 'tsan.supp')}`,
  });
  const failed = [];
  for (const file of files) {
    process.stdout.write(`tsan: the threaded tests of ${file}, with ${path.basename(runtime)} preloaded\n`);
    const pattern = named.length > 0 ? [] : [`--test-name-pattern=${kThreadedTestNames}`];
    const result = await run(process.execPath, ['--test', ...pattern, file], {
      cwd: copy,
      env,
      stdio: ['inherit', 'pipe', 'inherit'],
    });
    if (result.signal) endBy(result.signal);
    const ran = Number(/^# pass (\d+)/m.exec(result.stdout)?.[1] ?? 0) + Number(/^# fail (\d+)/m.exec(result.stdout)?.[1] ?? 0);
    if (result.status !== 0) failed.push(file);
    else if (ran === 0) failed.push(`${file} (no test named after a worker or a thread: update scripts/tsan.js)`);
  }
  if (failed.length > 0) fail(`failed: ${failed.join(', ')}`);
  checkTestTemp(copy);
  process.stdout.write(`tsan: no race in ${files.join(', ')}\n`);
}

main();
