#!/usr/bin/env node
'use strict';
// CPU cost of one emulated SPI message (an SPI_IOC_MESSAGE(1) ioctl on a
// virtual spidev descriptor, through the preload library and the chip
// model) against a plain, non-inlined function call measured in the same
// run. Both loops are native (the simulator's control add-on), timed with
// the thread's CPU clock; the figures are medians over several rounds.
//
//   node bench/sim-message.js [--rounds N] [--messages N] [--bytes N]
//
// Started outside the simulator, it restarts itself through kavra-sim.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function options() {
  const o = { rounds: 7, messages: 200000, calls: 20000000, bytes: 2 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = Number(argv[i + 1]);
    if (!(key in o) || !Number.isInteger(value) || value < 1) {
      console.error(
        'usage: node bench/sim-message.js [--rounds N] [--messages N] [--calls N] [--bytes N]',
      );
      process.exit(2);
    }
    o[key] = value;
  }
  return o;
}

function loadSimulator() {
  try {
    return require('../sim');
  } catch (err) {
    if (err.code !== 'KAVRA_SIM_NOT_LOADED' || process.env.KAVRA_SIM_BENCH_RESTARTED) throw err;
    const launcher = path.join(__dirname, '..', 'sim', 'bin', 'kavra-sim.js');
    const args = [launcher, process.execPath, __filename, ...process.argv.slice(2)];
    const r = spawnSync(process.execPath, args, {
      stdio: 'inherit',
      env: { ...process.env, KAVRA_SIM_BENCH_RESTARTED: '1' },
    });
    process.exit(r.status ?? 1);
  }
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

function main() {
  const o = options();
  const sim = loadSimulator();
  sim.reset();
  const fd = fs.openSync('/dev/spidev0.0', 'r+');
  const rows = { logged: [], unlogged: [], call: [], ratioLogged: [], ratioUnlogged: [] };
  try {
    // Warm-up: grows the log ring and the caches once.
    sim.bench.spi(fd, o.messages, o.bytes);
    sim.bench.call(o.calls);
    for (let round = 0; round < o.rounds; round++) {
      sim.clearLog();
      sim.setLogging(true);
      const logged = sim.bench.spi(fd, o.messages, o.bytes);
      sim.setLogging(false);
      const unlogged = sim.bench.spi(fd, o.messages, o.bytes);
      sim.setLogging(true);
      const callNs = sim.bench.call(o.calls) / o.calls;
      if (logged.failures || unlogged.failures) throw new Error('an SPI message failed');
      const loggedNs = logged.ns / o.messages;
      const unloggedNs = unlogged.ns / o.messages;
      rows.logged.push(loggedNs);
      rows.unlogged.push(unloggedNs);
      rows.call.push(callNs);
      rows.ratioLogged.push(loggedNs / callNs);
      rows.ratioUnlogged.push(unloggedNs / callNs);
    }
  } finally {
    fs.closeSync(fd);
    sim.clearLog();
  }
  const result = {
    rounds: o.rounds,
    messagesPerRound: o.messages,
    bytesPerMessage: o.bytes,
    nsPerMessageLogged: +median(rows.logged).toFixed(1),
    nsPerMessageUnlogged: +median(rows.unlogged).toFixed(1),
    nsPerCall: +median(rows.call).toFixed(2),
    ratioLogged: +median(rows.ratioLogged).toFixed(1),
    ratioUnlogged: +median(rows.ratioUnlogged).toFixed(1),
  };
  console.log(`one emulated SPI message (${o.bytes} bytes), median of ${o.rounds} rounds:`);
  const line = (ns, ratio) => `${ns} ns CPU = ${ratio} plain calls`;
  console.log(`  with the log:    ${line(result.nsPerMessageLogged, result.ratioLogged)}`);
  console.log(`  without the log: ${line(result.nsPerMessageUnlogged, result.ratioUnlogged)}`);
  console.log(`  plain call:      ${result.nsPerCall} ns`);
  console.log(JSON.stringify(result));
}

main();
