'use strict';
// A bus or CE-line failure at every step of every member that talks to the
// chip: the member throws the step's error with code GenericFailure, nothing
// after the failed step runs, and begin() brings the radio back, as a round
// trip between two radios shows. The sweep is generated from the member
// table in helpers/reliability-members.js. Each member's steps must be the
// same in every run (how often send() polls STATUS while the chip works),
// so the file and its programs run in the deterministic time model.

require('./helpers/time').deterministic();

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const kavra = require('..');
const { sim, RADIO_A, openPair, newRadio } = require('./helpers/radios');
const { trace } = require('./helpers/trace');
const {
  CHIP_MEMBERS, CACHE_MEMBERS, RELEASE_MEMBERS, ASYNC_MEMBERS, membersOf, caseName,
} = require('./helpers/reliability-members');
const { pair, sweep, callAfterSetup } = require('./helpers/reliability-sweep');
const { nodeOnSimulator, outcomeOf } = require('./helpers/process');

const CHILD = path.join(__dirname, 'helpers', 'reliability-sweep-child.js');

test('the member table names every member of Kavra and FakeBle, and only those', () => {
  const exported = [...membersOf('Kavra', kavra.Kavra), ...membersOf('FakeBle', kavra.FakeBle)];
  const tabled = new Set(
    [...CHIP_MEMBERS, ...CACHE_MEMBERS, ...RELEASE_MEMBERS, ...ASYNC_MEMBERS].map((entry) => entry.member),
  );
  assert.deepEqual(exported.filter((name) => !tabled.has(name)), [], 'members missing from the table');
  assert.deepEqual([...tabled].filter((name) => !exported.includes(name)), [], 'no such members');
});

test('members answered from the driver cause no SPI message and no CE write', () => {
  for (const entry of CACHE_MEMBERS) {
    const error = callAfterSetup(entry, pair(), null);
    assert.equal(error, null, caseName(entry));
    assert.deepEqual(trace(sim.log(), ['spi', 'ce']), [], caseName(entry));
  }
});

for (const entry of CHIP_MEMBERS.filter((e) => !e.printsReport)) {
  test(`a failure at each step of ${caseName(entry)}`, () => {
    sweep(entry);
  });
}

// The report goes to standard output line by line, so a failure must also
// end it: what was printed is a run of whole lines from the start of the
// full report.
function reportsByCall(stdout) {
  const reports = new Map();
  for (const section of stdout.split(/^@@ /m).slice(1)) {
    const newline = section.indexOf('\n');
    reports.set(section.slice(0, newline), section.slice(newline + 1));
  }
  return reports;
}

for (const entry of CHIP_MEMBERS.filter((e) => e.printsReport)) {
  test(`a failure at each step of ${caseName(entry)} also ends its report`, () => {
    const child = nodeOnSimulator([CHILD, caseName(entry)]);
    const outcome = outcomeOf(child.stderr);
    assert.ok(outcome, `the child ended without an outcome:\n${child.stderr}`);
    assert.equal(outcome.error, undefined, outcome.error);
    assert.equal(child.status, 0);

    const reports = reportsByCall(child.stdout);
    const full = reports.get('recorded');
    assert.ok(full.length > 0, 'the report without a fault is empty');
    assert.equal(reports.size, outcome.swept + 1);
    for (const [name, printed] of reports) {
      if (name === 'recorded') continue;
      assert.ok(full.startsWith(printed), `${name}: printed lines that are not the report's start`);
      assert.ok(printed === '' || printed.endsWith('\n'), `${name}: a line was cut`);
      assert.ok(printed.length < full.length, `${name}: the whole report was printed`);
    }
  });
}

// close() runs on radios of its own, as it ends the radio it is called on.
function openForRelease() {
  const { a: radio, b: partner } = openPair();
  return { radio, partner, ble: new kavra.FakeBle(radio) };
}

for (const entry of RELEASE_MEMBERS) {
  test(`a failure at each step of ${caseName(entry)} stops neither the later steps nor the release`, () => {
    const recorded = (() => {
      const ctx = openForRelease();
      entry.setup(ctx);
      sim.clearLog();
      entry.call(ctx);
      return trace(sim.log(), ['spi', 'ce']);
    })();
    assert.deepEqual(recorded.length, 2, `${recorded}`);
    for (let i = 0; i < recorded.length; i += 1) {
      const ctx = openForRelease();
      entry.setup(ctx);
      sim.clearLog();
      sim.inject(
        recorded[i].startsWith('ce')
          ? { fault: 'ceWrite', nth: 0, chip: RADIO_A.gpiochip, line: RADIO_A.ce }
          : { fault: 'spiMessage', nth: 0, device: RADIO_A.spidev },
      );
      assert.doesNotThrow(() => entry.call(ctx), `step ${i}`);
      sim.clearFaults();
      const ran = trace(sim.log(), ['spi', 'ce']);
      assert.equal(ran.length, recorded.length, `step ${i}: ${ran}`);
      assert.ok(ran[i].includes('failed'), `step ${i} did not fail: ${ran}`);
      // Released all the same: only the partner's bus is open, and radio A's
      // line and bus open again at once.
      const buses = sim.openDescriptors().filter((d) => !d.stale && d.kind === 'spidev');
      assert.deepEqual(buses.map((d) => d.path), ['/dev/spidev0.1'], `step ${i}`);
      newRadio(RADIO_A).close();
    }
  });
}

test('after close(), every member of Kavra and of a FakeBle on it throws Closing and sends nothing', () => {
  const ctx = openForRelease();
  ctx.radio.close();
  sim.clearLog();
  for (const entry of [...CHIP_MEMBERS, ...CACHE_MEMBERS]) {
    const error = callAfterSetup({ ...entry, setup: undefined }, ctx, null);
    assert.ok(error instanceof Error, `${caseName(entry)} did not throw`);
    assert.deepEqual(
      { code: error.code, message: error.message },
      {
        code: 'Closing',
        message: 'The radio is closed: close() released its devices, open a new Kavra to use it again',
      },
      caseName(entry),
    );
  }
  assert.throws(() => new kavra.FakeBle(ctx.radio), { code: 'Closing' });
  assert.doesNotThrow(() => ctx.radio.close(), 'close() again');
  assert.deepEqual(trace(sim.log(), ['spi', 'ce', 'sleep']), []);
});
