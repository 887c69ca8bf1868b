'use strict';
// What the module exports, and how every member call checks its `this`.

const test = require('node:test');
const assert = require('node:assert/strict');

const kavra = require('..');
const { openRadio } = require('./helpers/radios');
const { throwsWith } = require('./helpers/assert');

const { Kavra, PaLevel, DataRate, CrcLength, FifoState } = kavra;

test('the enumerations are plain objects of numbers in their order', () => {
  const expected = [
    [PaLevel, { Min: 0, Low: 1, High: 2, Max: 3 }],
    [DataRate, { Mbps1: 0, Mbps2: 1, Kbps250: 2 }],
    [CrcLength, { Disabled: 0, Bit8: 1, Bit16: 2 }],
    [FifoState, { Full: 0, Empty: 1, Occupied: 2 }],
  ];
  for (const [enumeration, members] of expected) {
    assert.deepEqual(Object.entries(enumeration), Object.entries(members));
  }
});

// Members written in JavaScript (lib/), defined after the add-on's.
const SCRIPT_MEMBERS = [
  'receive', 'receiving', 'ref', 'resendAsync', 'sendAsync', 'startReceiving', 'stopReceiving', 'stream',
  'unref', 'writeAsync',
];

test('Kavra is a class whose members are defined in alphabetical order', () => {
  assert.equal(typeof Kavra, 'function');
  assert.equal(Kavra.name, 'Kavra');
  const members = Object.getOwnPropertyNames(Kavra.prototype).filter((n) => n !== 'constructor');
  assert.ok(members.includes('flushRx'));
  const native = members.filter((name) => !SCRIPT_MEMBERS.includes(name));
  assert.deepEqual(native, [...native].sort());
  assert.deepEqual(members.slice(native.length), SCRIPT_MEMBERS);
  for (const name of members) {
    const descriptor = Object.getOwnPropertyDescriptor(Kavra.prototype, name);
    assert.equal(descriptor.enumerable, true, name);
    assert.equal(descriptor.configurable, true, name);
  }
});

test('every exported class is a constructor kept under its own name', () => {
  const classes = Object.entries(kavra).filter(([, value]) => typeof value === 'function' &&
    /^[A-Z]/.test(value.name));
  assert.ok(classes.length >= 1);
  for (const [name, value] of classes) assert.equal(value.name, name);
});

test('a constructed Kavra is an instance of its class', () => {
  const radio = openRadio({ begin: false });
  assert.ok(radio instanceof Kavra);
});

test('a member refuses a `this` that is not a Kavra', async (t) => {
  const refusal = 'Failed to unwrap exclusive reference of `Kavra` type from napi value';
  const others = [
    ['a plain object', {}],
    ['a number', 5],
    ['undefined', undefined],
    ['an object inheriting from the prototype', Object.create(Kavra.prototype)],
  ];
  // An object of another class of this module is wrapped too; only the
  // class check can tell it apart.
  if (typeof kavra.RadioConfig === 'function') {
    others.push(['a RadioConfig', new kavra.RadioConfig()]);
  }
  for (const [label, self] of others) {
    await t.test(label, () => {
      throwsWith(() => Kavra.prototype.flushRx.call(self), refusal, 'InvalidArg');
    });
  }
});

test('a refused call leaves the process and the real object working', () => {
  const radio = openRadio({ begin: false });
  throwsWith(() => Kavra.prototype.flushRx.call({}), /^Failed to unwrap/, 'InvalidArg');
  assert.equal(radio.flushRx(), undefined);
});

test('instances made by native code belong to their class', {
  skip: typeof kavra.bleConfig !== 'function' && 'no bleConfig yet',
}, () => {
  const { RadioConfig } = kavra;
  const made = kavra.bleConfig();
  assert.ok(made instanceof RadioConfig);
  assert.equal(typeof made.channel, 'number');
  // Made while the per-thread flag was set; a constructor call afterwards
  // makes its own record again, independent of the first.
  const fresh = new RadioConfig();
  fresh.channel = 5;
  made.channel = 7;
  assert.equal(fresh.channel, 5);
  throwsWith(() => Kavra.prototype.flushRx.call(made),
    'Failed to unwrap exclusive reference of `Kavra` type from napi value', 'InvalidArg');
});

test('the module loads in a worker thread with its own classes', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const kavra = require(${JSON.stringify(require.resolve('..'))});
    const report = { enums: kavra.PaLevel.Max + kavra.DataRate.Kbps250 };
    try { kavra.Kavra.prototype.flushRx.call({}); } catch (e) { report.refused = e.code; }
    if (kavra.RadioConfig) {
      const config = new kavra.RadioConfig();
      config.channel = 9;
      report.channel = config.channel;
    }
    parentPort.postMessage(report);
  `;
  const report = await new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(report.enums, 5);
  assert.equal(report.refused, 'InvalidArg');
  if (typeof kavra.RadioConfig === 'function') assert.equal(report.channel, 9);
});
