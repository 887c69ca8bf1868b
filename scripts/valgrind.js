#!/usr/bin/env node
'use strict';
// node scripts/valgrind.js [TEST_FILE...]
//
// Runs test files under valgrind's memcheck against a build of the module
// and the simulator made for it (-O0 -g, in a copy in a folder of its own
// under the system's temporary folder, removed at the end: at higher
// optimisation memcheck reports uninitialised
// values that are not there, such as the unused byte of an empty
// std::optional<std::uint8_t> passed in a register). Without arguments it
// runs every test file that stays in one process (no child processes or
// worker threads, which memcheck would not follow), several at a time.
// Fails when memcheck reports an error in any of them.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { copyPackage, build, testFiles, fail } = require('./sanitize');

const VALGRIND_ERROR = 99;

// V8's garbage collector scans the machine stack for anything that looks
// like a pointer, uninitialised slots included; that is by design.
const SUPPRESSIONS = ['Cond', 'Value8'].map(
  (kind) => `{\n  v8-conservative-stack-scan-${kind}\n  Memcheck:${kind}\n  ...\n  fun:*IteratePointersInStack*\n}\n`,
);

function singleProcessFiles(copy) {
  return testFiles(copy, []).filter((file) => {
    const text = fs.readFileSync(path.join(copy, file), 'utf8');
    return !/node:(child_process|worker_threads)/.test(text);
  });
}

function runUnderMemcheck(copy, file, suppressions) {
  const env = {
    ...process.env,
    LD_PRELOAD: path.join(copy, 'build', 'Release', 'kavra_sim.so'),
  };
  const args = [
    '--tool=memcheck',
    `--error-exitcode=${VALGRIND_ERROR}`,
    '--leak-check=no',
    '--track-origins=yes',
    `--suppressions=${suppressions}`,
    '-q',
    process.execPath,
    file,
  ];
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
    child.on('exit', (code, signal) => resolve({ file, code, signal, stdout, stderr }));
  });
}

async function main() {
  if (spawnSync('valgrind', ['--version']).error) fail('valgrind is not installed');
  const copy = copyPackage('kavra-valgrind-');
  process.stdout.write(`valgrind: building in ${copy}\n`);
  await build(copy, '-O0 -g', '');
  const suppressions = path.join(copy, 'build', 'node.supp');
  fs.writeFileSync(suppressions, SUPPRESSIONS.join(''));
  const named = process.argv.slice(2);
  const files = named.length > 0 ? named : singleProcessFiles(copy);
  const jobs = os.availableParallelism ? os.availableParallelism() : os.cpus().length;

  const queue = [...files];
  const failed = [];
  const worker = async () => {
    while (queue.length > 0) {
      const file = queue.shift();
      const result = await runUnderMemcheck(copy, file, suppressions);
      const memcheck = result.code === VALGRIND_ERROR;
      const ok = result.code === 0 && !result.signal;
      process.stdout.write(`${ok ? 'ok' : 'FAILED'}  ${file}${memcheck ? ' (memcheck errors)' : ''}\n`);
      if (!ok) {
        failed.push(file);
        process.stdout.write(`${result.stderr}\n${result.stdout.split('\n').filter((l) => /^not ok/.test(l)).join('\n')}\n`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker));
  if (failed.length > 0) fail(`${failed.length} of ${files.length} files failed: ${failed.join(', ')}`);
  process.stdout.write(`valgrind: memcheck found no error in ${files.length} files\n`);
}

main();
