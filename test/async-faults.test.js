'use strict';
// The fault sweep of the asynchronous members: each SPI message and CE
// write of a transmission, from its start to the read of its outcome,
// failing once. The Promise rejects with the step's error (the one the
// synchronous member throws), nothing after the failed step runs, and
// begin() brings the radio back. With the IRQ line and with the timer.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Kavra } = require('..');
const { sim, RADIO_A, RADIO_B } = require('./helpers/radios');
const { ASYNC_MEMBERS, caseName } = require('./helpers/reliability-members');
const { faultFor, roundTrip, steps } = require('./helpers/reliability-sweep');
const { describe } = require('./helpers/trace');

// Long enough for any transmission of the table to end.
const TRANSMISSION_NS = 50e6;

function radios(irq) {
  sim.reset();
  const radio = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, irq ? { irqPin: RADIO_A.irq } : {});
  const partner = new Kavra(RADIO_B.ce, RADIO_B.chipSelect);
  radio.begin();
  partner.begin();
  sim.advance(5e6);
  return { radio, partner };
}

const ofRadio = (log) => steps(log).filter((s) =>
  (s.kind === 'spi' ? s.device === RADIO_A.spidev : s.line === RADIO_A.ce));

// The entry's call with fault armed; the transmission's time passes at once
// after the start, so the first wake-up finds the outcome. What it settled
// with, and the radio's steps.
async function run(entry, ctx, fault) {
  entry.setup(ctx);
  sim.clearLog();
  if (fault) sim.inject(fault);
  const promise = entry.call(ctx);
  sim.advance(TRANSMISSION_NS);
  let settled;
  try {
    settled = { value: await promise };
  } catch (error) {
    settled = { error };
  }
  sim.clearFaults();
  return { settled, done: ofRadio(sim.log()) };
}

for (const irq of [true, false]) {
  for (const entry of ASYNC_MEMBERS) {
    test(`a failure at each step of ${caseName(entry)} ${irq ? 'with the IRQ line' : 'with the timer'}`, async () => {
      const recording = await run(entry, radios(irq), null);
      assert.equal(recording.settled.error, undefined);
      const recorded = recording.done;
      assert.ok(recorded.every((s) => s.ok));
      if (entry.queues) {
        // Queued, and CE raised last.
        assert.deepEqual([recorded.at(-1).kind, recorded.at(-1).value], ['ce', 1], recorded.map(describe).join(', '));
      } else {
        // The outcome was read: the last step is one NOP.
        assert.deepEqual([...recorded.at(-1).tx], [0xff], recorded.map(describe).join(', '));
      }
      for (let i = 0; i < recorded.length; i += 1) {
        const ctx = radios(irq);
        const { fault, message } = faultFor(recorded, i);
        const { settled, done } = await run(entry, ctx, fault);
        const where = `step ${i} (${describe(recorded[i])})`;
        assert.ok(settled.error instanceof Error, `${where}: settled with ${settled.value}`);
        assert.equal(settled.error.message, message, where);
        assert.equal(settled.error.code, 'GenericFailure', where);
        assert.equal(done.length, i + 1, `${where}: ran ${done.map(describe)}`);
        assert.equal(done[i].ok, false, where);
        // The radio is free again, and begin() brings it back.
        roundTrip(ctx, `${caseName(entry)}, after ${where}`);
      }
    });
  }
}
