'use strict';
// The fault sweep of one entry of the member table: its sequence of SPI
// messages and CE writes is recorded once without a fault, then each step
// in turn is made to fail. Each time the call must throw the step's error,
// nothing after the failed step may run, and a following begin() must make
// a round trip between the two radios work again.
//
// beforeCall(name) runs right before each call of the member (the recording
// is named 'recorded', the faulted calls 'step N'); the printing members use
// it to mark their output.
//
//   pair()              radios A (under test) and B, begun, and a FakeBle on
//                       radio A; made once per process
//   sweep(entry, beforeCall)
//                       the sweep; returns the number of steps swept
//   callAfterSetup(entry, ctx, fault)
//                       the entry's setup, then its call with the fault
//                       armed; returns what it threw, or null
//   faultFor(recorded, i), roundTrip(ctx, tag), steps(log), sameStep(a, b)
//                       the parts of the sweep, for the asynchronous members

const assert = require('node:assert/strict');
const { FakeBle } = require('../..');
const { sim, RADIO_A, openPair } = require('./radios');
const { carriesData } = require('./chip');
const { describe } = require('./trace');
const { caseName } = require('./reliability-members');

const UNDER_TEST = RADIO_A;

// The round trip begins both radios and exchanges one payload each way; it
// throws an AssertionError when either is lost. Its addresses, one for each
// direction:
const TO_PARTNER = Buffer.from([0x5a, 0x17, 0x2b, 0x8c, 0x41]);
const TO_RADIO = Buffer.from([0xa5, 0x71, 0xb2, 0xc8, 0x14]);

let shared = null;

function pair() {
  if (shared === null) {
    const { a: radio, b: partner } = openPair({ begin: false });
    shared = { radio, partner, ble: new FakeBle(radio) };
  }
  sim.clearFaults();
  shared.radio.begin();
  shared.partner.begin();
  sim.clearLog();
  return shared;
}

// A payload no earlier exchange has carried.
function payloadFor(tag, direction) {
  const payload = Buffer.alloc(32, direction);
  payload.write(`${tag}`.slice(0, 30), 1, 'latin1');
  return payload;
}

function deliver(from, to, address, payload, what) {
  to.openRxPipe(1, address);
  to.asRx();
  from.asTx(address);
  assert.equal(from.send(payload), true, `${what}: the payload was not acknowledged`);
  assert.equal(to.available(), true, `${what}: nothing arrived`);
  assert.deepEqual(to.read(), payload, `${what}: another payload arrived`);
}

function roundTrip({ radio, partner }, tag) {
  sim.clearFaults();
  radio.begin();
  partner.begin();
  deliver(radio, partner, TO_PARTNER, payloadFor(tag, 0x01), `${tag}, out`);
  deliver(partner, radio, TO_RADIO, payloadFor(tag, 0x02), `${tag}, back`);
}

const isStep = (entry) => entry.kind === 'spi' || entry.kind === 'ce';
const steps = (log) => log.filter(isStep);
const sleepsAndSteps = (log) => log.filter((e) => isStep(e) || e.kind === 'sleep');

// The fault that fails the i-th step, counted among the steps of its kind
// from the start of the sequence, and the error the call must throw.
function faultFor(recorded, i) {
  const step = recorded[i];
  const before = recorded.slice(0, i).filter((s) => s.kind === step.kind).length;
  if (step.kind === 'spi') {
    return {
      fault: { fault: 'spiMessage', nth: before, device: UNDER_TEST.spidev },
      message: 'Spi(Other)',
    };
  }
  return {
    fault: { fault: 'ceWrite', nth: before, chip: UNDER_TEST.gpiochip, line: UNDER_TEST.ce },
    message: 'Gpo(Other)',
  };
}

// Commands whose bytes after the command byte are not data for the chip
// clock out whatever the transfer buffer held, which the chip ignores.
function sameMessage(actual, expected) {
  if (actual.device !== expected.device || actual.tx.length !== expected.tx.length) return false;
  if (actual.tx[0] !== expected.tx[0]) return false;
  return !carriesData(expected.tx[0]) || actual.tx.equals(expected.tx);
}

// The same step, as far as the chip and the line can tell.
function sameStep(actual, expected) {
  if (actual.kind !== expected.kind) return false;
  if (actual.kind === 'spi') return sameMessage(actual, expected);
  return (
    actual.chip === expected.chip && actual.line === expected.line && actual.value === expected.value
  );
}

function callAfterSetup(entry, ctx, fault) {
  if (entry.setup) entry.setup(ctx);
  sim.clearLog();
  if (fault) sim.inject(fault);
  try {
    entry.call(ctx);
    return null;
  } catch (error) {
    return error;
  } finally {
    sim.clearFaults();
  }
}

// The traces in the messages are long and the sweep checks thousands of
// steps: a message is only written out for a check that fails.
function check(ok, message) {
  if (!ok) assert.fail(message());
}

const ofRadioUnderTest = (step) =>
  step.kind === 'spi' ? step.device === UNDER_TEST.spidev : step.line === UNDER_TEST.ce;

// Every faulted call comes after a round trip, which leaves counters such as
// the retries of the last transmission behind; so does the recording.
function record(entry, beforeCall) {
  roundTrip(pair(), `${caseName(entry)}, before recording`);
  beforeCall('recorded');
  const error = callAfterSetup(entry, pair(), null);
  if (error) throw error;
  const recorded = steps(sim.log());
  check(
    recorded.every(ofRadioUnderTest),
    () => `${caseName(entry)} touched another radio: ${recorded.map(describe)}`,
  );
  assert.ok(recorded.every((step) => step.ok), `${caseName(entry)} failed without a fault`);
  return recorded;
}

function checkFailedAt(entry, recorded, i, error) {
  const where = `${caseName(entry)}, step ${i} (${describe(recorded[i])})`;
  assert.ok(error instanceof Error, `${where}: expected an Error, got ${error}`);
  const { message } = faultFor(recorded, i);
  if (recorded[i].kind === 'ce' && entry.ceError) assert.match(error.message, entry.ceError, where);
  else assert.equal(error.message, message, where);
  assert.equal(error.code, 'GenericFailure', where);

  const ran = sleepsAndSteps(sim.log());
  const done = steps(ran);
  check(done.length === i + 1, () => `${where}: ran ${done.map(describe)}`);
  done.slice(0, i).forEach((step, j) => {
    check(step.ok && sameStep(step, recorded[j]), () => `${where}: step ${j} was ${describe(step)}`);
  });
  assert.ok(sameStep(done[i], recorded[i]) && !done[i].ok, `${where}: the failed step was another`);
  assert.equal(ran.at(-1), done[i], `${where}: a sleep ran after the failed step`);
}

function sweep(entry, beforeCall = () => {}) {
  const recorded = record(entry, beforeCall);
  assert.ok(recorded.length > 0, `${caseName(entry)} caused no traffic`);
  for (let i = 0; i < recorded.length; i += 1) {
    const ctx = pair();
    beforeCall(`step ${i}`);
    const error = callAfterSetup(entry, ctx, faultFor(recorded, i).fault);
    checkFailedAt(entry, recorded, i, error);
    roundTrip(ctx, `${caseName(entry)}, after step ${i}`);
  }
  return recorded.length;
}

module.exports = { pair, sweep, callAfterSetup, faultFor, roundTrip, steps, sameStep };
