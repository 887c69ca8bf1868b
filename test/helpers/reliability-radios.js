'use strict';
// Two emulated radios for the reliability tests, a round trip between them
// that proves a radio works, and the steps of what the module did as the
// simulator logged them.
//
//   pair()              the two radios of the default board, begun, and a
//                       FakeBle on the one under test; made once per process
//   roundTrip(ctx, tag) begins both radios and exchanges one payload each
//                       way; throws an AssertionError when either is lost
//   steps(log)          the SPI messages and CE writes of a log, in order
//   sleepsAndSteps(log) the same with the radio thread's sleeps
//   faultFor(steps, i)  the fault that makes the i-th recorded step fail
//   underAddressSanitizer()
//                       whether the process runs with the ASan runtime,
//                       which keeps freed memory in quarantine

const assert = require('node:assert/strict');
const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');

const sim = require('../../sim');
const kavra = require('../..');

const UNDER_TEST = { ce: 22, chipSelect: 0, spidev: '0.0', gpiochip: 0 };
const PARTNER = { ce: 24, chipSelect: 1, spidev: '0.1' };

// Addresses of the round trip, one for each direction.
const TO_PARTNER = Buffer.from([0x5a, 0x17, 0x2b, 0x8c, 0x41]);
const TO_RADIO = Buffer.from([0xa5, 0x71, 0xb2, 0xc8, 0x14]);

let shared = null;

function pair() {
  if (shared === null) {
    sim.reset();
    const radio = new kavra.Kavra(UNDER_TEST.ce, UNDER_TEST.chipSelect);
    const partner = new kavra.Kavra(PARTNER.ce, PARTNER.chipSelect);
    shared = { radio, partner, ble: new kavra.FakeBle(radio) };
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

function describeStep(step) {
  if (step.kind === 'spi') return `spi ${step.tx.toString('hex')}`;
  if (step.kind === 'ce') return `ce ${step.value}`;
  return `sleep ${step.ns}`;
}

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

// Commands whose bytes after the command byte are data for the chip; the
// others clock out whatever the transfer buffer held, which the chip ignores.
const W_REGISTER = 0x20;
const W_REGISTER_END = 0x40;
const DATA_COMMANDS = new Set([0x50, 0xa0, 0xb0, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad]);
const carriesData = (command) =>
  (command >= W_REGISTER && command < W_REGISTER_END) || DATA_COMMANDS.has(command);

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

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// A full collection, with turns of the event loop for deferred finalisers.
async function collectGarbage(rounds = 4) {
  for (let round = 0; round < rounds; round += 1) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const underAddressSanitizer = () => /libasan/.test(fs.readFileSync('/proc/self/maps', 'utf8'));

module.exports = {
  underAddressSanitizer,
  sim,
  kavra,
  UNDER_TEST,
  PARTNER,
  pair,
  roundTrip,
  steps,
  sleepsAndSteps,
  describeStep,
  faultFor,
  sameStep,
  gc,
  collectGarbage,
};
