'use strict';
// The fault sweep of the asynchronous members (the entries of
// ASYNC_MEMBERS): each SPI message and CE write of a transmission, from its
// start to the read of its outcome, failing once. The Promise rejects with
// the step's error (the one the synchronous member throws), nothing after
// the failed step runs, and begin() brings the radio back.
//
//   WIRINGS                 how radio A learns of the outcome: its IRQ line,
//                           its IRQ line while CONFIG masks the outcome (the
//                           timer polls beside it), the timer alone
//   TRANSMISSION_NS         long enough for any transmission of the table
//   radios(wiring)          radios A (under test) and B on a fresh simulator,
//                           begun: { radio, partner, flags }
//   ofRadio(log), isPoll(step), eventReads(log)
//                           radio A's steps; a poll of STATUS (one NOP); the
//                           reads of IRQ line events
//   watch(promise)          what a Promise settled with, as { value } or
//                           { error }, in `done`, and whether it has
//   sweepTest(entry, wiring, pace)
//                           the sweep of one entry, as a test's function
//
// A pace says how the transmission's time passes between the call and the
// outcome: { polls, before?(ctx), beforeCall?(ctx), wait(state) }. before
// runs ahead of the entry's setup, beforeCall right before the call, wait
// after it; then TRANSMISSION_NS pass. `polls` is the number of polls of
// STATUS the pace makes a call that reads its outcome take.

const assert = require('node:assert/strict');

const { Kavra } = require('../..');
const { sim, RADIO_A, RADIO_B } = require('./radios');
const { caseName } = require('./reliability-members');
const { faultFor, roundTrip, steps, sameStep } = require('./reliability-sweep');
const { describe } = require('./trace');
const { EMULATED } = require('./process');

const TRANSMISSION_NS = 50e6;
const NOP = 0xff;

const WIRINGS = [
  { name: 'with the IRQ line', irq: true, polls: false },
  // STATUS events that do not drive the pin: the IRQ line is there but the
  // timer must find the outcome.
  { name: 'with the IRQ line and the outcome masked', irq: true, flags: { rxDr: true, txDs: false, txDf: false }, polls: true },
  { name: 'with the timer', irq: false, polls: true },
];

// The radios of the case before are closed first: left open across
// sim.reset(), whose devices vanish, their watches would warn of the lost
// IRQ line (ENODEV).
let lastRadios = [];
function radios(wiring) {
  for (const r of lastRadios) {
    try {
      r.close();
    } catch {
      // a case may leave its radio failing; closing is all that matters
    }
  }
  sim.reset();
  const radio = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, wiring.irq ? { irqPin: RADIO_A.irq } : {});
  const partner = new Kavra(RADIO_B.ce, RADIO_B.chipSelect);
  radio.begin();
  partner.begin();
  if (wiring.flags) radio.setStatusFlags(wiring.flags);
  sim.advance(5e6);
  lastRadios = [radio, partner];
  return { radio, partner, flags: wiring.flags };
}

const ofRadio = (log) => steps(log).filter((s) =>
  (s.kind === 'spi' ? s.device === RADIO_A.spidev : s.line === RADIO_A.ce));
const isPoll = (s) => s.kind === 'spi' && s.tx.length === 1 && s.tx[0] === NOP;
const eventReads = (log) => log.filter((e) => e.kind === 'gpio' && e.request === 'EVENTREAD');

function watch(promise) {
  const state = { settled: false };
  state.done = promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  ).finally(() => { state.settled = true; });
  return state;
}

// The entry's call with fault armed, the transmission's time passing as
// pace says. What it settled with, the radio's steps and the whole log.
async function run(entry, ctx, fault, pace) {
  pace.before?.(ctx);
  entry.setup(ctx);
  // After the setup, which may apply a whole configuration (BLE mode).
  if (ctx.flags) ctx.radio.setStatusFlags(ctx.flags);
  pace.beforeCall?.(ctx);
  sim.clearLog();
  if (fault) sim.inject(fault);
  const state = watch(entry.call(ctx));
  await pace.wait(state);
  sim.advance(TRANSMISSION_NS);
  const settled = await state.done;
  sim.clearFaults();
  return { settled, done: ofRadio(sim.log()), log: sim.log() };
}

function sweepTest(entry, wiring, pace) {
  return async () => {
    const recording = await run(entry, radios(wiring), null, pace);
    assert.equal(recording.settled.error, undefined);
    const recorded = recording.done;
    assert.ok(recorded.every((s) => s.ok));
    // The outcome was read: the last step is one NOP, after as many polls
    // as the pace makes. A write is queued: CE raised last, after those
    // polls when it waited for room, or at once.
    const trace = recorded.map(describe).join(', ');
    const polls = recorded.filter(isPoll).length;
    if (entry.queues) {
      assert.deepEqual([recorded.at(-1).kind, recorded.at(-1).value], ['ce', 1], trace);
      assert.ok(polls === 0 || polls === pace.polls, trace);
    } else {
      assert.ok(isPoll(recorded.at(-1)), trace);
      assert.equal(polls, pace.polls, trace);
    }
    // (Under an emulator the start may take longer than the wait's
    // bound, whose timer then finds the outcome before the edge is read.)
    if (wiring.irq && !wiring.flags && polls > 0 && !EMULATED) {
      // The line's edge woke the loop: its events were read just before.
      const last = recording.log.findLastIndex((e) => e.kind === 'gpio' && e.request === 'EVENTREAD');
      assert.ok(last >= 0 && recording.log[last].events > 0, 'no edge was read');
      assert.equal(recording.log.slice(last).filter(isPoll).length, 1);
    }
    for (let i = 0; i < recorded.length; i += 1) {
      const ctx = radios(wiring);
      const { fault, message } = faultFor(recorded, i);
      const { settled, done } = await run(entry, ctx, fault, pace);
      const where = `step ${i} (${describe(recorded[i])})`;
      assert.ok(settled.error instanceof Error, `${where}: settled with ${settled.value}`);
      assert.equal(settled.error.message, message, where);
      assert.equal(settled.error.code, 'GenericFailure', where);
      assert.equal(done.length, i + 1, `${where}: ran ${done.map(describe)}`);
      done.slice(0, i).forEach((step, j) => assert.ok(sameStep(step, recorded[j]), `${where}: step ${j}`));
      assert.equal(done[i].ok, false, where);
      // The radio is free again, and begin() brings it back.
      roundTrip(ctx, `${caseName(entry)}, after ${where}`);
    }
  };
}

module.exports = { WIRINGS, TRANSMISSION_NS, radios, ofRadio, isPoll, eventReads, watch, sweepTest };
