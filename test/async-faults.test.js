'use strict';
// The fault sweep of the asynchronous members (test/helpers/async-sweep.js),
// each with the outcome at the first wake-up: with the IRQ line, with the
// IRQ line while CONFIG masks the outcome (the timer polls beside it), and
// with the timer; async-poll-faults.test.js has the polls that find the
// transmission under way. Then a failure in a call queued behind another,
// an abort whose own steps fail, the IRQ line's own failures (its event
// reads), and the steps of receiving's drain of the receive FIFO.

const test = require('node:test');
const assert = require('node:assert/strict');

const { sim, RADIO_A } = require('./helpers/radios');
const { ASYNC_MEMBERS, caseName } = require('./helpers/reliability-members');
const { faultFor, roundTrip, sameStep } = require('./helpers/reliability-sweep');
const { describe } = require('./helpers/trace');
const {
  WIRINGS, TRANSMISSION_NS, radios, ofRadio, isPoll, eventReads, watch, sweepTest,
} = require('./helpers/async-sweep');

const ADDRESS = Buffer.from([0x3c, 0x5e, 0x77, 0x91, 0xa2]);

// The transmission's time passes at once after the start: the first
// wake-up finds the outcome.
const AT_ONCE = { polls: 1, wait: async () => {} };

for (const wiring of WIRINGS) {
  for (const entry of ASYNC_MEMBERS) {
    test(`a failure at each step of ${caseName(entry)} ${wiring.name}, the outcome at the first wake-up`,
      sweepTest(entry, wiring, AT_ONCE));
  }
}

// Two calls, the second queued behind the first: a failure in either is
// that call's rejection only. After a failure of the first, the second
// still starts (from CE low and a flush, as every start does) and is
// delivered; a failure of the second leaves the first's outcome alone.
function listening(ctx) {
  ctx.partner.openRxPipe(1, ADDRESS);
  ctx.partner.asRx();
  ctx.radio.asTx(ADDRESS);
}

function queuedPair(ctx) {
  const first = watch(ctx.radio.sendAsync(Buffer.from('first')));
  const second = watch(ctx.radio.sendAsync(Buffer.from('second')));
  // The second starts when the first settles; then its time passes.
  first.done.then(() => sim.advance(TRANSMISSION_NS));
  return [first, second];
}

function received(radio) {
  const got = [];
  while (radio.available()) got.push(radio.read().toString('latin1').replace(/\0+$/, ''));
  return got;
}

async function runQueued(ctx, fault) {
  listening(ctx);
  sim.clearLog();
  if (fault) sim.inject(fault);
  const calls = queuedPair(ctx);
  sim.advance(TRANSMISSION_NS);
  const settled = await Promise.all(calls.map((c) => c.done));
  sim.clearFaults();
  return { settled, done: ofRadio(sim.log()) };
}

for (const wiring of WIRINGS) {
  test(`a failure at each step of two queued sendAsync ${wiring.name}`, async () => {
    const recording = await runQueued(radios(wiring), null);
    assert.deepEqual(recording.settled, [{ value: true }, { value: true }]);
    const recorded = recording.done;
    // The first's steps end with the read of its outcome.
    const boundary = recorded.findIndex(isPoll) + 1;
    assert.ok(boundary > 0 && boundary < recorded.length, recorded.map(describe).join(', '));
    for (let i = 0; i < recorded.length; i += 1) {
      const ctx = radios(wiring);
      const { fault, message } = faultFor(recorded, i);
      const { settled, done } = await runQueued(ctx, fault);
      const where = `step ${i} (${describe(recorded[i])})`;
      const failed = i < boundary ? 0 : 1;
      assert.equal(settled[failed].error?.message, message, `${where}: ${JSON.stringify(settled)}`);
      assert.deepEqual(settled[1 - failed], { value: true }, where);
      assert.equal(done[i].ok, false, where);
      // After the first's failed step, the second's steps, all of them.
      const after = failed === 0 ? recorded.slice(boundary) : [];
      assert.equal(done.length, i + 1 + after.length, `${where}: ran ${done.map(describe)}`);
      after.forEach((step, j) => assert.ok(sameStep(done[i + 1 + j], step), `${where}: step ${i + 1 + j}`));
      // A payload goes out unless its call failed at its CE pulse or before.
      const pulses = [0, boundary].map((start) => recorded.findIndex((s, k) => k >= start && s.kind === 'ce' && s.ce));
      const expected = ['first', 'second'].filter((_, job) => !(job === failed && i <= pulses[job]));
      assert.deepEqual(received(ctx.partner), expected, where);
      roundTrip(ctx, `queued, after ${where}`);
    }
  });
}

// An abort while the transmission is under way ends it with CE low and a
// flush of the transmit FIFO, each whatever the other does: a chip whose CE
// stays high stops sending once its FIFO is empty. The Promise rejects with
// the signal's reason all the same, and the next call works.
async function runAbort(wiring, fault) {
  const ctx = radios(wiring);
  ctx.partner.powerDown(); // nobody acknowledges: the retries would go on
  ctx.radio.setAutoRetries(15, 15);
  ctx.radio.asTx(ADDRESS);
  const controller = new AbortController();
  const state = watch(ctx.radio.sendAsync(Buffer.from('abandoned'), false, { signal: controller.signal }));
  sim.advance(1e6);
  sim.clearLog();
  if (fault) sim.inject(fault);
  controller.abort();
  const settled = await state.done;
  sim.clearFaults();
  const done = ofRadio(sim.log());
  // What the chip sends in the time its retries could take, and after.
  const sent = (ns) => {
    const at = sim.now();
    sim.clearCapture();
    sim.advance(ns);
    return sim.capture().filter((p) => p.source === RADIO_A.spidev && p.start >= at).length;
  };
  const fifo = sim.radio(RADIO_A.spidev).txFifo();
  return { ctx, settled, done, fifo, sentAfter: [sent(2 * TRANSMISSION_NS), sent(TRANSMISSION_NS)] };
}

for (const wiring of WIRINGS) {
  test(`an abort ${wiring.name}: each of its steps failing`, async () => {
    const recording = await runAbort(wiring, null);
    assert.equal(recording.settled.error?.name, 'AbortError');
    const recorded = recording.done;
    assert.deepEqual(recorded.map(describe), ['ce low', 'spi e1']);
    assert.deepEqual(recording.sentAfter, [0, 0]);
    for (let i = 0; i < recorded.length; i += 1) {
      const where = `step ${i} (${describe(recorded[i])})`;
      const { ctx, settled, done, sentAfter, fifo } = await runAbort(wiring, faultFor(recorded, i).fault);
      assert.equal(settled.error?.name, 'AbortError', where);
      assert.equal(done.length, recorded.length, `${where}: ran ${done.map(describe)}`);
      assert.equal(done[i].ok, false, where);
      // The flush ran unless it was the step that failed. Once it ran the
      // chip sends nothing more; without it the chip ends its retries of
      // the abandoned payload (CE low does not stop them), then stops.
      const flushed = recorded[i].kind !== 'spi';
      assert.equal(fifo.length, flushed ? 0 : 1, where);
      if (flushed) assert.deepEqual(sentAfter, [0, 0], `${where}: the chip went on sending`);
      else assert.equal(sentAfter[1], 0, `${where}: the chip went on sending`);
      ctx.partner.powerUp();
      roundTrip(ctx, `abort, after ${where}`);
    }
  });
}

// The IRQ line's event read after the line woke the loop. A read that
// fails leaves the edge queued, so the level-triggered watch would wake at
// once again: the timer takes over and finds the outcome. The radio goes on
// working, and the failed read is not retried in a loop.
const EVENT_READ_FAULTS = [
  { name: 'the read after the edge fails', fault: { nth: 0 } },
  { name: 'every read fails', fault: { nth: 0, count: 1000 } },
];

test('a failing read of the IRQ line while a transmission is pending: the outcome is still found', async (t) => {
  const sendAndTime = async (radio, payload) => {
    const state = watch(radio.sendAsync(payload));
    sim.advance(TRANSMISSION_NS);
    return state.done;
  };
  for (const c of EVENT_READ_FAULTS) {
    await t.test(c.name, async () => {
      const ctx = radios(WIRINGS[0]);
      listening(ctx);
      sim.clearLog();
      sim.inject({ fault: 'eventRead', chip: RADIO_A.gpiochip, line: RADIO_A.irq, ...c.fault });
      assert.deepEqual(await sendAndTime(ctx.radio, Buffer.from('one')), { value: true });
      const reads = eventReads(sim.log());
      const failures = reads.filter((e) => !e.ok && e.code === 'EIO').length;
      assert.equal(failures, Math.min(c.fault.count ?? 1, reads.length), JSON.stringify(reads));
      assert.ok(reads.length <= 2, `${reads.length} reads of the line`);
      assert.ok(ofRadio(sim.log()).filter(isPoll).length >= 1);
      // Later transmissions are found too, by the line or by the timer.
      for (const text of ['two', 'three']) {
        assert.deepEqual(await sendAndTime(ctx.radio, Buffer.from(text)), { value: true }, text);
      }
      assert.deepEqual(received(ctx.partner), ['one', 'two', 'three']);
      sim.clearFaults();
      roundTrip(ctx, c.name);
    });
  }
});

// Receiving: each wake-up drains the receive FIFO, a look at FIFO_STATUS,
// a NOP for the pipe, the payload and the clearing of RX_DR for each, and a
// last look that finds it empty. A failure at any step emits 'error' with
// read()'s error, once, with receiving already stopped; the payloads read
// before it have their events, nothing after the step runs, and the ones
// left in the FIFO come with the next startReceiving().
const RECEIVE_WIRINGS = [
  { name: 'with the IRQ line', irq: true },
  { name: 'with the IRQ line and RX_DR masked', irq: true, flags: { rxDr: false, txDs: true, txDf: true } },
  { name: 'with the timer', irq: false },
];
const R_RX_PAYLOAD = 0x61;
const isRxDrCleared = (s) => s.kind === 'spi' && s.tx[0] === 0x27 && (s.tx[1] & 0x40) !== 0;
const text = (data) => data.toString('latin1').replace(/\0+$/, '');

// Events until the radio stops receiving (or ms of the loop pass).
async function eventsOf(radio, ms = 200) {
  const got = [];
  const errors = [];
  // One drain is all the sweep records: every payload it took has its
  // event, also after the first one's listener stopped receiving.
  const onPayload = ({ pipe, data }) => {
    got.push(`${pipe}:${text(data)}`);
    radio.stopReceiving();
  };
  const onError = (error) => errors.push({ error, receiving: radio.receiving });
  radio.on('payload', onPayload);
  radio.on('error', onError);
  for (let waited = 0; radio.receiving && waited < ms; waited += 1) {
    await new Promise((resolve) => setTimeout(resolve, 1));
    sim.advance(1e6);
  }
  radio.stopReceiving();
  radio.off('payload', onPayload);
  radio.off('error', onError);
  return { got, errors };
}

async function runReceive(wiring, texts, fault) {
  const ctx = radios(wiring);
  ctx.radio.openRxPipe(1, ADDRESS);
  ctx.radio.asRx();
  ctx.partner.asTx(ADDRESS);
  for (const t of texts) assert.equal(ctx.partner.send(Buffer.from(t)), true);
  sim.clearLog();
  if (fault) sim.inject(fault);
  ctx.radio.startReceiving();
  const events = await eventsOf(ctx.radio);
  sim.clearFaults();
  return { ctx, ...events, done: ofRadio(sim.log()) };
}

for (const wiring of RECEIVE_WIRINGS) {
  for (const texts of [['one'], ['one', 'two', 'three']]) {
    test(`a failure at each step of receiving's drain of ${texts.length} payloads ${wiring.name}`, async () => {
      const recording = await runReceive(wiring, texts, null);
      assert.deepEqual(recording.got, texts.map((t) => `1:${t}`));
      assert.deepEqual(recording.errors, []);
      const recorded = recording.done;
      assert.equal(recorded.filter(isRxDrCleared).length, texts.length, recorded.map(describe).join(', '));
      for (let i = 0; i < recorded.length; i += 1) {
        const where = `step ${i} (${describe(recorded[i])})`;
        const { fault, message } = faultFor(recorded, i);
        const { ctx, got, errors, done } = await runReceive(wiring, texts, fault);
        assert.equal(errors.length, 1, `${where}: ${errors.length} errors, got ${got}`);
        assert.equal(errors[0].error.message, message, where);
        assert.equal(errors[0].error.code, 'GenericFailure', where);
        assert.equal(errors[0].receiving, false, `${where}: still receiving at the error`);
        const before = recorded.slice(0, i);
        assert.deepEqual(got, texts.slice(0, before.filter(isRxDrCleared).length).map((t) => `1:${t}`), where);
        assert.equal(done.length, i + 1, `${where}: ran ${done.map(describe)}`);
        done.slice(0, i).forEach((step, j) => assert.ok(sameStep(step, recorded[j]), `${where}: step ${j}`));
        // The payloads the failed drain did not take out of the chip.
        const taken = done.filter((s) => s.ok && s.tx[0] === R_RX_PAYLOAD).length;
        ctx.radio.startReceiving();
        const again = await eventsOf(ctx.radio, 20);
        assert.deepEqual(again.errors, [], where);
        assert.deepEqual(again.got, texts.slice(taken).map((t) => `1:${t}`), `${where}: after a new start`);
        roundTrip(ctx, `receiving, after ${where}`);
      }
    });
  }
}

// A payload that comes while receiving, after the first look found the FIFO
// empty, is delivered with every wiring: where CONFIG keeps RX_DR off the
// IRQ pin, the line never falls for it and the timer must look.
test('while receiving, a payload that comes later is delivered, whichever events drive the IRQ pin', async (t) => {
  for (const wiring of RECEIVE_WIRINGS) {
    await t.test(wiring.name, async () => {
      const ctx = radios(wiring);
      ctx.radio.openRxPipe(1, ADDRESS);
      const got = [];
      ctx.radio.on('payload', ({ data }) => got.push(text(data)));
      ctx.radio.startReceiving();
      await new Promise((resolve) => setTimeout(resolve, 5));
      ctx.partner.asTx(ADDRESS);
      assert.equal(ctx.partner.send(Buffer.from('later')), true);
      // The chips keep the loop's time: the payload comes as on a board.
      for (let waited = 0; got.length === 0 && waited < 2000; waited += 1) {
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
      ctx.radio.stopReceiving();
      assert.deepEqual(got, ['later']);
      ctx.radio.close();
      ctx.partner.close();
    });
  }
});

// The IRQ line's event reads failing while receiving: the level-triggered
// watch would wake at once again, so the timer looks at the FIFO instead,
// and the payloads still come, the failed read not retried in a loop.
test('a failing read of the IRQ line while receiving: the timer takes over', async () => {
  const ctx = radios(RECEIVE_WIRINGS[0]);
  ctx.radio.openRxPipe(1, ADDRESS);
  const got = [];
  ctx.radio.on('payload', ({ data }) => got.push(text(data)));
  ctx.radio.startReceiving();
  await new Promise((resolve) => setTimeout(resolve, 5));
  sim.clearLog();
  sim.inject({ fault: 'eventRead', chip: RADIO_A.gpiochip, line: RADIO_A.irq, count: 1000 });
  ctx.partner.asTx(ADDRESS);
  for (const t of ['one', 'two']) {
    assert.equal(ctx.partner.send(Buffer.from(t)), true);
    for (let waited = 0; !got.includes(t) && waited < 2000; waited += 1) {
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
  }
  ctx.radio.stopReceiving();
  assert.deepEqual(got, ['one', 'two']);
  const reads = eventReads(sim.log());
  assert.ok(reads.length >= 1 && reads.length <= 2 && reads.every((e) => !e.ok), JSON.stringify(reads));
  sim.clearFaults();
  roundTrip(ctx, 'receiving after failing reads');
});
