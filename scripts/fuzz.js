#!/usr/bin/env node
'use strict';
// npm run fuzz [-- SEED [CALLS]]
//
// The long hostile-argument run: CALLS (default 200000) random calls of
// every exported member with values of every kind, on the simulator, from
// SEED (default: a fresh random one). Each call must return or throw an
// Error with a code, and a call refused as bad input must have sent nothing
// to a chip (test/helpers/reliability-hostile.js). The seed is printed first, so that a
// failing run can be repeated exactly with `npm run fuzz -- SEED CALLS`.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const kLauncher = path.join(root, 'sim', 'bin', 'kavra-sim.js');
const kEngine = path.join(root, 'test', 'helpers', 'reliability-hostile.js');
const kDefaultCalls = 200_000;
// Lines of the run's trace kept to show the calls before a failure.
const kTailLines = 12;

function parseArgs(argv) {
  const [seedText, callsText] = argv;
  const seed = seedText === undefined ? crypto.randomBytes(4).readUInt32LE(0) : Number(seedText);
  const calls = callsText === undefined ? kDefaultCalls : Number(callsText);
  if (!Number.isInteger(seed) || seed < 0 || seed > 0xffffffff) {
    throw new Error(`the seed must be an integer from 0 to 4294967295, not ${seedText}`);
  }
  if (!Number.isInteger(calls) || calls < 1) {
    throw new Error(`the number of calls must be a positive integer, not ${callsText}`);
  }
  return { seed, calls };
}

function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`fuzz: ${error.message}\nUsage: npm run fuzz -- [SEED [CALLS]]\n`);
    process.exit(2);
  }
  const { seed, calls } = options;
  process.stdout.write(`fuzz: seed ${seed}, ${calls} calls\n`);

  const child = spawn(
    process.execPath,
    [kLauncher, process.execPath, kEngine, String(seed), String(calls)],
    // Virtual event-loop time: the asynchronous calls settle at once and
    // the same way for a seed every time.
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, KAVRA_SIM_TIME: 'deterministic' } },
  );
  const tail = [];
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    tail.push(...lines);
    tail.splice(0, Math.max(0, tail.length - kTailLines));
  });
  child.on('exit', (code, signal) => {
    if (partial) tail.push(partial);
    let outcome = null;
    try {
      outcome = JSON.parse(tail.at(-1));
    } catch {
      // The run ended before it could report.
    }
    const repeat = `npm run fuzz -- ${seed} ${calls}`;
    if (signal || !outcome || outcome.violation || code !== 0 || outcome.descriptorsAtEnd !== 0) {
      const why = signal
        ? `the run was killed by ${signal}`
        : outcome?.violation ?? (outcome ? 'descriptors stayed open' : `exit code ${code}`);
      process.stderr.write(`fuzz: FAILED with seed ${seed}: ${why}\nlast calls:\n${tail.join('\n')}\n`);
      process.stderr.write(`repeat with: ${repeat}\n`);
      process.exit(1);
    }
    process.stdout.write(`fuzz: ${calls} calls, no fault; outcomes ${JSON.stringify(outcome.outcomes)}\n`);
  });
}

main();
