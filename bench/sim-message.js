#!/usr/bin/env node
'use strict';
// The simulator's own cost per SPI message: one SPI_IOC_MESSAGE(1) ioctl
// of NOP bytes on a virtual spidev descriptor, through the preload library
// and the chip model, with the log on and off, against a plain,
// non-inlined native function call measured next to it. Both loops are the
// benchmark's native loops (bench/native/baseline.cpp). No budget: the
// figure says what the simulator adds to every SPI message of the other
// families and of the tests.
//
//   node bench/sim-message.js [--rounds N] [--messages N] [--bytes N] [--cpu N]

const fs = require('node:fs');
const harness = require('./harness');

const { quietRounds, medianOf, fixed } = harness;

// Plain calls per message in the reference loop, so that both loops run
// for about the same few milliseconds.
const kCallsPerMessage = 50;
const NOP = 0xff;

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
