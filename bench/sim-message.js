#!/usr/bin/env node
'use strict';
// The simulator's own cost per SPI message: one SPI_IOC_MESSAGE(1) ioctl
// of NOP bytes on a virtual spidev descriptor, through the preload library
// and the chip model, with the log on and off, against a plain,
// non-inlined native function call measured next to it. Both loops are the
// benchmark's native loops (bench/native/baseline.cpp). Then the same in
// instructions, counted by valgrind's callgrind (which no noise reaches)
// in a small native program (bench/native/spi_messages.cpp), against the
// instructions of a plain call counted in the same run. No budget: the
// figures say what the simulator adds to every SPI message of the other
// families and of the tests.
//
//   node bench/sim-message.js [--rounds N] [--messages N] [--bytes N] [--cpu N]

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const harness = require('./harness');

const { quietRounds, medianOf, fixed } = harness;

// Plain calls per message in the reference loop, so that both loops run
// for about the same few milliseconds.
const kCallsPerMessage = 50;
const NOP = 0xff;

const kSpiMessages = path.join(__dirname, 'build', 'Release', 'spi_messages');

// Instructions per SPI message with the log and without it, and per plain
// call, from callgrind's inclusive counts of the program's three loops;
// null when valgrind is not installed.
function instructions(o) {
  if (spawnSync('valgrind', ['--version']).error) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-callgrind-'));
  try {
    const out = path.join(dir, 'callgrind.out');
    const r = spawnSync(
      'valgrind',
      ['--tool=callgrind', `--callgrind-out-file=${out}`, '-q', kSpiMessages, String(o.messages), String(o.bytes)],
      { encoding: 'utf8' },
    );
    if (r.status !== 0) throw new Error(`spi_messages under callgrind failed: ${r.stderr}`);
    const a = spawnSync('callgrind_annotate', ['--inclusive=yes', '--threshold=100', out], { encoding: 'utf8' });
    if (a.status !== 0) throw new Error(`callgrind_annotate failed: ${a.stderr}`);
    const count = (fn) => {
      const line = a.stdout.split('\n').find((l) => l.includes(`::${fn}(`));
      if (!line) throw new Error(`callgrind counted no ${fn}`);
      return Number(line.trim().split(/\s+/)[0].replace(/,/g, '')) / o.messages;
    };
    const call = count('plain_loop');
    const logged = count('message_loop_logged');
    const unlogged = count('message_loop');
    return {
      irPerCall: fixed(call, 1),
      irPerMessageLogged: fixed(logged, 1),
      irPerMessageUnlogged: fixed(unlogged, 1),
      ratioLogged: fixed(logged / call, 1),
      ratioUnlogged: fixed(unlogged / call, 1),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function run(ctx) {
  const { o, sim, tools } = ctx;
  sim.reset();
  const fd = fs.openSync('/dev/spidev0.0', 'r+');
  const nops = Buffer.alloc(o.bytes, NOP); // the NOP command, then NOP data bytes
  const calls = o.messages * kCallsPerMessage;
  const messages = (logged) => {
    sim.clearLog();
    sim.setLogging(logged);
    const r = tools.spiLoop(fd, o.messages, nops);
    sim.setLogging(false);
    if (r.failures) throw new Error('an SPI message failed');
    return r.ns / o.messages;
  };
  const rows = { call: [], logged: [], unlogged: [], ratioLogged: [], ratioUnlogged: [] };
  try {
    // Warm-up: grows the log ring and the caches once.
    messages(true);
    messages(false);
    tools.plainCalls(calls);
    for (let round = 0; round < o.rounds; round++) {
      ctx.pinFastestCpu();
      const callNs = tools.plainCalls(calls) / calls;
      const logged = messages(true);
      const unlogged = messages(false);
      rows.call.push(callNs);
      rows.logged.push(logged);
      rows.unlogged.push(unlogged);
      rows.ratioLogged.push(logged / callNs);
      rows.ratioUnlogged.push(unlogged / callNs);
    }
  } finally {
    fs.closeSync(fd);
    sim.clearLog();
  }
  const quiet = quietRounds(rows.call);
  const of = (values, digits) => fixed(medianOf(values, quiet), digits);
  const result = {
    messagesPerLoop: o.messages,
    bytesPerMessage: o.bytes,
    quietRounds: quiet.length,
    nsPerCall: of(rows.call, 2),
    nsPerMessageLogged: of(rows.logged, 1),
    nsPerMessageUnlogged: of(rows.unlogged, 1),
    ratioLogged: of(rows.ratioLogged, 1),
    ratioUnlogged: of(rows.ratioUnlogged, 1),
  };
  console.log(
    `   ${o.bytes}-byte messages, ${o.messages} a loop; a plain call ${result.nsPerCall} ns; ${result.quietRounds} quiet rounds`,
  );
  console.log(`   with the log:    ${result.nsPerMessageLogged} ns = ${result.ratioLogged} plain calls`);
  console.log(`   without the log: ${result.nsPerMessageUnlogged} ns = ${result.ratioUnlogged} plain calls`);
  const ir = instructions(o);
  if (ir) {
    result.instructions = ir;
    console.log(`   callgrind, instructions a message (a plain call ${ir.irPerCall}):`);
    console.log(`   with the log:    ${ir.irPerMessageLogged} = ${ir.ratioLogged} plain calls`);
    console.log(`   without the log: ${ir.irPerMessageUnlogged} = ${ir.ratioUnlogged} plain calls`);
  } else {
    console.log('   callgrind: not counted, valgrind is not installed');
  }
  return result;
}

const family = {
  name: 'simMessage',
  title: "the simulator's own cost per SPI message, against a plain native call",
  options: { messages: 20000, bytes: 2 },
  addons: true,
  run,
};
module.exports = family;
harness.runAlone(family, module);
