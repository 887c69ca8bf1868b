'use strict';
// The rules by which arguments become native values, and how errors come
// back: conversion failures, field suffixes, pending exceptions and driver
// errors.

const test = require('node:test');
const assert = require('node:assert/strict');

const kavra = require('..');
const { sim, openRadio } = require('./helpers/radios');
const { trace } = require('./helpers/trace');
const { throwsWith } = require('./helpers/assert');

const { Kavra, RadioConfig, FakeBle } = kavra;
const U8_REFUSED = 'Failed to convert u32 to u8';

// The spidev device a construction tried to open tells the chip select it
// was given, so the constructor shows the unsigned 8-bit rule by itself.
test('unsigned 8-bit arguments: truncated, outside 0 to 255 refused, non-finite named', async (t) => {
  const cases = [
    [3.9, 'SPI bus 0 with CS pin option 3 is not available in this system', 'InvalidArg'],
    [255, 'SPI bus 0 with CS pin option 255 is not available in this system', 'InvalidArg'],
    [256, U8_REFUSED, 'GenericFailure'],
    [300, U8_REFUSED, 'GenericFailure'],
    [-1, U8_REFUSED, 'GenericFailure'],
    [-255, U8_REFUSED, 'GenericFailure'],
    [2 ** 32 + 1, U8_REFUSED, 'GenericFailure'],
    [NaN, 'Failed to convert NaN to u8: expected an integer from 0 to 255', 'InvalidArg'],
    [Infinity, 'Failed to convert Infinity to u8: expected an integer from 0 to 255', 'InvalidArg'],
    [-Infinity, 'Failed to convert -Infinity to u8: expected an integer from 0 to 255', 'InvalidArg'],
    ['1', /^Failed to convert napi value String /, 'NumberExpected'],
    [true, /^Failed to convert napi value Boolean /, 'NumberExpected'],
  ];
  for (const [chipSelect, message, code] of cases) {
    await t.test(String(chipSelect), () => {
      sim.reset();
      throwsWith(() => new Kavra(22, chipSelect), message, code);
    });
  }
  await t.test('0.5 is chip select 0', () => {
    sim.reset();
    assert.ok(new Kavra(22, 0.5) instanceof Kavra);
  });
});

// Each unsigned 32-bit argument and field, with what it reads back (or
// undefined) and its suffix in messages.
const U32_TAKERS = [
  { name: 'the CE pin', apply: (v) => new Kavra(v, 0), suffix: '' },
  { name: 'HardwareConfig.spiSpeed', apply: (v) => new Kavra(22, 0, { spiSpeed: v }), suffix: ' on HardwareConfig.spiSpeed' },
  { name: 'txDelay', apply: (v, radio) => { radio.txDelay = v; }, suffix: '' },
  { name: "powerUp's wait", apply: (v, radio) => { radio.powerDown(); sim.clearLog(); radio.powerUp(v); }, suffix: '' },
];

test('unsigned 32-bit arguments refuse what the conversion would wrap, and do nothing then', async (t) => {
  const refused = [
    [-1, '-1'],
    [-4294967296, '-4294967296'],
    [2 ** 32, '4294967296'],
    [2 ** 32 + 24, '4294967320'],
    [NaN, 'NaN'],
    [Infinity, 'Infinity'],
    [-Infinity, '-Infinity'],
  ];
  for (const taker of U32_TAKERS) {
    for (const [value, shown] of refused) {
      await t.test(`${taker.name} = ${shown}`, () => {
        const radio = openRadio();
        radio.txDelay = 123;
        sim.clearLog();
        throwsWith(() => taker.apply(value, radio),
          `Failed to convert ${shown} to u32: expected an integer from 0 to 4294967295${taker.suffix}`,
          'InvalidArg');
        assert.deepEqual(trace(sim.log(), ['spi', 'ce', 'sleep', 'open', 'gpio']), []);
        assert.equal(radio.txDelay, 123);
      });
    }
  }
  await t.test('the largest value and fractions are taken, truncated', () => {
    const radio = openRadio();
    for (const [value, taken] of [[4294967295, 4294967295], [4294967295.5, 4294967295], [3.9, 3], [-0.5, 0]]) {
      radio.txDelay = value;
      assert.equal(radio.txDelay, taken, String(value));
    }
  });
});

test('txDelay = -1 is refused: asTx() then waits the delay it had', () => {
  const radio = openRadio();
  radio.asRx();
  assert.throws(() => { radio.txDelay = -1; }, { code: 'InvalidArg' });
  sim.clearLog();
  radio.asTx();
  const sleeps = trace(sim.log(), ['sleep']);
  assert.deepEqual(sleeps, [`sleep ${radio.txDelay * 1000}`]);
});

test('field errors of a plain object end with " on Type.field" and keep their code', async (t) => {
  const cases = [
    [{ devGpioChip: 300 }, `${U8_REFUSED} on HardwareConfig.devGpioChip`, 'GenericFailure'],
    [{ devSpiBus: -1 }, `${U8_REFUSED} on HardwareConfig.devSpiBus`, 'GenericFailure'],
    [{ spiSpeed: null }, /^Failed to convert napi value Null .* on HardwareConfig\.spiSpeed$/,
      'NumberExpected'],
    [{ spiSpeed: '1e6' }, /^Failed to convert napi value String .* on HardwareConfig\.spiSpeed$/,
      'NumberExpected'],
    [{ devGpioChip: {} }, /^Failed to convert napi value Object .* on HardwareConfig\.devGpioChip$/,
      'NumberExpected'],
  ];
  for (const [config, message, code] of cases) {
    await t.test(JSON.stringify(config), () => {
      sim.reset();
      throwsWith(() => new Kavra(22, 0, config), message, code);
    });
  }
});

test('fields are read in their order and reading stops at the first error', () => {
  sim.reset();
  const read = [];
  const config = {};
  for (const [name, value] of [['devGpioChip', 0], ['devSpiBus', 999], ['spiSpeed', 1]]) {
    Object.defineProperty(config, name, { get() { read.push(name); return value; } });
  }
  throwsWith(() => new Kavra(22, 0, config), `${U8_REFUSED} on HardwareConfig.devSpiBus`,
    'GenericFailure');
  assert.deepEqual(read, ['devGpioChip', 'devSpiBus']);
});

test('an exception thrown while reading a field propagates unchanged', async (t) => {
  const thrown = new RangeError('from the getter');
  const configs = [
    ['a throwing getter', { get devSpiBus() { throw thrown; } }],
    ['a throwing proxy', new Proxy({}, { get() { throw thrown; } })],
    ['a throwing getter of the last field', { get spiSpeed() { throw thrown; } }],
  ];
  for (const [label, config] of configs) {
    await t.test(label, () => {
      sim.reset();
      const before = sim.openDescriptors();
      assert.throws(() => new Kavra(22, 0, config), (error) => error === thrown);
      assert.deepEqual(sim.openDescriptors(), before);
    });
  }
  await t.test('a primitive thrown stays that primitive', () => {
    sim.reset();
    assert.throws(() => new Kavra(22, 0, { get devGpioChip() { throw 42; } }), (e) => e === 42);
  });
});

test('a driver error is thrown as its debug form with code "GenericFailure"', () => {
  const radio = openRadio({ begin: false });
  sim.inject({ fault: 'spiMessage', device: '0.0' });
  throwsWith(() => radio.flushRx(), 'Spi(Other)', 'GenericFailure');
  // Only that message failed: the next command goes through.
  sim.clearLog();
  assert.equal(radio.flushRx(), undefined);
  assert.deepEqual(trace(sim.log(), ['spi']), ['spi e2']);
});

test('a one-byte command sends its command byte alone and returns nothing', () => {
  const radio = openRadio({ begin: false });
  sim.clearLog();
  assert.equal(radio.flushRx(), undefined);
  const [message] = sim.log().filter((e) => e.kind === 'spi');
  assert.equal(message.tx.length, 1);
  assert.equal(message.tx[0], 0xe2);
});

// Enumerations, booleans and byte arrays, shown on members that take them
// without touching a chip.
const hasConfigMembers = typeof RadioConfig === 'function' &&
  ['paLevel', 'dynamicPayloads', 'channel'].every((name) => name in RadioConfig.prototype);

test('enumeration arguments', { skip: !hasConfigMembers && 'no RadioConfig yet' }, () => {
  const config = new RadioConfig();
  config.paLevel = kavra.PaLevel.Low;
  assert.equal(config.paLevel, kavra.PaLevel.Low);
  throwsWith(() => { config.paLevel = 4; },
    'value `4` does not match any variant of enum `PaLevel`', 'InvalidArg');
  throwsWith(() => { config.paLevel = -1; },
    'value `-1` does not match any variant of enum `PaLevel`', 'InvalidArg');
  throwsWith(() => { config.paLevel = 'Max'; },
    /^Failed to convert napi value into enum `PaLevel`\. NumberExpected, Failed to convert napi value String /,
    'NumberExpected');
  throwsWith(() => { config.dataRate = 3; },
    'value `3` does not match any variant of enum `DataRate`', 'InvalidArg');
  // A refused value changes nothing.
  assert.equal(config.paLevel, kavra.PaLevel.Low);
});

test('required booleans take JavaScript truthiness', { skip: !hasConfigMembers && 'no RadioConfig yet' }, () => {
  const config = new RadioConfig();
  const cases = [
    ['false', true], [0, false], ['', false], [null, false], [undefined, false], [NaN, false],
    [{}, true], [[], true], [1, true], [-0, false],
  ];
  for (const [value, expected] of cases) {
    config.dynamicPayloads = !expected;
    config.dynamicPayloads = value;
    assert.equal(config.dynamicPayloads, expected, `${String(value)} gives ${expected}`);
  }
});

test('unsigned 8-bit setters refuse what does not fit', { skip: !hasConfigMembers && 'no RadioConfig yet' }, () => {
  const config = new RadioConfig();
  config.channel = 3.9;
  assert.equal(config.channel, 3);
  for (const value of [300, -1, 256, 2 ** 32 + 7]) {
    throwsWith(() => { config.channel = value; }, U8_REFUSED, 'GenericFailure');
  }
  assert.equal(config.channel, 3);
});

test('Buffer arguments', { skip: !hasConfigMembers && 'no RadioConfig yet' }, () => {
  const config = new RadioConfig();
  const cases = [
    [42, 'Failed to create reference from Buffer'],
    ['e7e7e7e7e7', 'Failed to create reference from Buffer'],
    [{}, 'Failed to get Buffer pointer and length'],
    // Views whose bytes are no payload.
    [new Float64Array(1), 'Failed to get Buffer pointer and length'],
    [new Uint16Array(3), 'Failed to get Buffer pointer and length'],
    [new Int8Array(5), 'Failed to get Buffer pointer and length'],
    [new Uint8ClampedArray(5), 'Failed to get Buffer pointer and length'],
    [new DataView(new ArrayBuffer(5)), 'Failed to get Buffer pointer and length'],
    [new ArrayBuffer(5), 'Failed to get Buffer pointer and length'],
  ];
  for (const [value, message] of cases) {
    throwsWith(() => { config.txAddress = value; }, message, 'InvalidArg');
  }
  config.txAddress = Buffer.from([1, 2, 3, 4, 5]);
  assert.deepEqual([...config.txAddress], [1, 2, 3, 4, 5]);
  // A Buffer is a Uint8Array, and a plain Uint8Array is taken as one.
  config.txAddress = new Uint8Array([6, 7, 8, 9, 10]);
  assert.deepEqual([...config.txAddress], [6, 7, 8, 9, 10]);
});

test('an object of another class of this module is refused as `this`', { skip: !hasConfigMembers && 'no RadioConfig yet' }, () => {
  const radio = openRadio({ begin: false });
  const getter = Object.getOwnPropertyDescriptor(RadioConfig.prototype, 'channel').get;
  throwsWith(() => getter.call(radio),
    'Failed to unwrap exclusive reference of `RadioConfig` type from napi value', 'InvalidArg');
});

test('byte-array arguments must be Uint8Array', { skip: typeof FakeBle !== 'function' && 'no FakeBle yet' }, async (t) => {
  const ble = new FakeBle(openRadio({ begin: false }));
  const setMac = Object.getOwnPropertyDescriptor(FakeBle.prototype, 'macAddress').set;
  const cases = [
    [new Int8Array(6), 'Expected Uint8Array, got 0', 'InvalidArg'],
    [new Uint8ClampedArray(6), 'Expected Uint8Array, got 2', 'InvalidArg'],
    [new Uint16Array(6), 'Expected Uint8Array, got 4', 'InvalidArg'],
    [[1, 2, 3, 4, 5, 6], 'Get TypedArray info failed', 'InvalidArg'],
    [42, 'Get TypedArray info failed', 'InvalidArg'],
  ];
  for (const [value, message, code] of cases) {
    await t.test(Object.prototype.toString.call(value), () => {
      throwsWith(() => setMac.call(ble, value), message, code);
    });
  }
});
