'use strict';
// The `kavra` command in the tests: in this process, on its simulator
// (whose faults and topology the test sets), or as programs of their own.
//
//   runCli(args, { env, tty, columns, signal })
//                     main() of lib/cli with streams that collect what it
//                     writes: { status, stdout, stderr }; `tty` makes both
//                     streams terminals
//   KAVRA             bin/kavra.js
//   startOnAir(air, command, { board })
//                     a program (['node', file, ...args] or the kavra
//                     subcommand's arguments) on the shared air `air`:
//                     { child, out(), err(), printed(pattern), ended }

const path = require('node:path');

const { main } = require('../../lib/cli');
const { ROOT, spawnLaunch } = require('./process');

const KAVRA = path.join(ROOT, 'bin', 'kavra.js');
const TIMEOUT_MS = 60000;

function collector(tty, columns) {
  const stream = { text: '', isTTY: tty, columns };
  stream.write = (chunk) => {
    stream.text += chunk;
    return true;
  };
  return stream;
}

async function runCli(args, { env = {}, tty = false, columns = 80, signal = new AbortController().signal } = {}) {
  const stdout = collector(tty, columns);
  const stderr = collector(tty, columns);
  const status = await main(args, { stdout, stderr, env, signal });
  return { status, stdout: stdout.text, stderr: stderr.text };
}

function startOnAir(air, command, { board } = {}) {
  const args = ['--air', air, ...(board ? ['--board', board] : []), 'node', ...command];
  const child = spawnLaunch(args, { cwd: ROOT });
  const run = { child, stdout: '', stderr: '', waiters: [] };
  const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT_MS);
  const check = () => {
    run.waiters = run.waiters.filter(({ pattern, from, resolve }) => {
      if (!pattern.test(run[from])) return true;
      resolve();
      return false;
    });
  };
  child.stdout.on('data', (chunk) => {
    run.stdout += chunk;
    check();
  });
  child.stderr.on('data', (chunk) => {
    run.stderr += chunk;
    check();
  });
  run.ended = new Promise((resolve) =>
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      for (const { reject } of run.waiters) reject(new Error(`${command.join(' ')} ended first:\n${run.stdout}${run.stderr}`));
      resolve({ code, signal });
    }),
  );
  // A line matching `pattern` on standard output (or `from` 'stderr').
  run.printed = (pattern, from = 'stdout') =>
    new Promise((resolve, reject) => {
      if (pattern.test(run[from])) resolve();
      else run.waiters.push({ pattern, from, resolve, reject });
    });
  return run;
}

// A kavra subcommand as a program on the air.
const kavraOnAir = (air, args, options) => startOnAir(air, [KAVRA, ...args], options);

module.exports = { runCli, KAVRA, startOnAir, kavraOnAir };
