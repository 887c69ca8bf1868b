'use strict';
// new Kavra(cePin, chipSelect, hardwareConfig?): the devices it opens, with
// which requests, every way it can fail, and what it leaves open.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Kavra } = require('..');
const { sim, topologyWith, openRadio } = require('./helpers/radios');
const { trace, DEVICE_WORK } = require('./helpers/trace');
const { throwsWith } = require('./helpers/assert');
const { collectGarbageUntil } = require('./helpers/gc');

// The device work of one construction, as short lines.
const deviceLog = () => trace(sim.log(), DEVICE_WORK);

const OPENED_DEFAULTS = [
  'opendir /dev',
  'open /dev/gpiochip0',
  'gpio CHIPINFO chip 0',
  'gpio LINEHANDLE chip 0',
  'gpio LINEINFO chip 0',
  'open /dev/spidev0.0',
  'spi-config WR_BITS_PER_WORD 8',
  'spi-config WR_MAX_SPEED_HZ 10000000',
  'spi-config WR_MODE 0',
];

test('the devices are opened in order with the default settings', async (t) => {
  const calls = [
    ['two arguments', () => new Kavra(22, 0)],
    ['an empty HardwareConfig', () => new Kavra(22, 0, {})],
    ['a null HardwareConfig', () => new Kavra(22, 0, null)],
    ['an undefined HardwareConfig', () => new Kavra(22, 0, undefined)],
    ['undefined fields', () => new Kavra(22, 0, { devGpioChip: undefined, spiSpeed: undefined })],
    ['extra arguments', () => new Kavra(22, 0, {}, 'ignored')],
  ];
  for (const [label, construct] of calls) {
    await t.test(label, () => {
      sim.reset();
      assert.ok(construct() instanceof Kavra);
      // Neither the chip nor CE is touched: CE stays at the requested low.
      assert.deepEqual(deviceLog(), OPENED_DEFAULTS);
    });
  }
});

test('the CE line is requested as one output line, low, for "kavra"', () => {
  sim.reset();
  new Kavra(22, 0);
  const handle = sim.log().find((e) => e.kind === 'gpio' && e.request === 'LINEHANDLE');
  assert.deepEqual([...handle.offsets], [22]);
  assert.equal(handle.flags, 2);
  assert.deepEqual([...handle.defaults], [0]);
  assert.equal(handle.consumer, 'kavra');
  const info = sim.log().find((e) => e.kind === 'gpio' && e.request === 'LINEINFO');
  assert.equal(info.offset, 22);
});

test('HardwareConfig chooses the chip, the bus and the clock', () => {
  const topology = topologyWith((t) => {
    t.gpiochips.push({ number: 2, label: 'expander', lines: 16 });
    t.radios.push({ spidev: '1.2', variant: 'plus', ce: { chip: 2, line: 5, activeLow: false } });
  });
  sim.reset(topology);
  new Kavra(5, 2, { devGpioChip: 2, devSpiBus: 1, spiSpeed: 4000000 });
  assert.deepEqual(deviceLog(), [
    'opendir /dev',
    'open /dev/gpiochip2',
    'gpio CHIPINFO chip 2',
    'gpio LINEHANDLE chip 2',
    'gpio LINEINFO chip 2',
    'open /dev/spidev1.2',
    'spi-config WR_BITS_PER_WORD 8',
    'spi-config WR_MAX_SPEED_HZ 4000000',
    'spi-config WR_MODE 0',
  ]);
});

test('devGpioChip 1 takes gpiochip1, never gpiochip11 listed before it', () => {
  const topology = topologyWith((t) => {
    t.gpiochips = [
      { number: 11, label: 'many-a', lines: 32 },
      { number: 10, label: 'many-b', lines: 32 },
      { number: 1, label: 'wanted', lines: 32 },
      { number: 0, label: 'base', lines: 58 },
    ];
    t.radios[0].ce = { chip: 1, line: 22, activeLow: false };
  });
  sim.reset(topology);
  new Kavra(22, 0, { devGpioChip: 1 });
  const handle = sim.log().find((e) => e.kind === 'gpio' && e.request === 'LINEHANDLE');
  assert.equal(handle.chip, 1);

  // With only gpiochip11 and gpiochip10 there is no chip 1 (nor 0).
  sim.reset(topologyWith((t) => {
    t.gpiochips = [{ number: 11, lines: 32 }, { number: 10, lines: 32 }];
    t.radios = [];
  }));
  for (const chip of [0, 1]) {
    throwsWith(() => new Kavra(22, 0, { devGpioChip: chip }),
      `Could not find specified dev/gpiochip${chip} for this system.`, 'InvalidArg');
  }
});

// Every failure of the constructor: its message and code, and nothing of
// the module left open afterwards.
const FAILURES = [
  {
    name: 'a CE pin that is not a number',
    call: () => new Kavra('22', 0),
    message: /^Failed to convert napi value String /,
    code: 'NumberExpected',
  },
  {
    name: 'a chip select that is not a number',
    call: () => new Kavra(22),
    message: /^Failed to convert napi value Undefined /,
    code: 'NumberExpected',
  },
  {
    name: 'a chip select of 256',
    call: () => new Kavra(22, 256),
    message: 'Failed to convert u32 to u8',
    code: 'GenericFailure',
  },
  {
    name: 'a null spiSpeed',
    call: () => new Kavra(22, 0, { spiSpeed: null }),
    message: /^Failed to convert napi value Null .* on HardwareConfig\.spiSpeed$/,
    code: 'NumberExpected',
  },
  {
    name: 'a devSpiBus of 256',
    call: () => new Kavra(22, 0, { devSpiBus: 256 }),
    message: 'Failed to convert u32 to u8 on HardwareConfig.devSpiBus',
    code: 'GenericFailure',
  },
  {
    name: '/dev that cannot be listed',
    fault: { fault: 'listDev' },
    message: 'Failed to get list of GPIO chips for the system',
    code: 'GenericFailure',
  },
  {
    name: 'no such GPIO chip',
    call: () => new Kavra(22, 0, { devGpioChip: 7 }),
    message: 'Could not find specified dev/gpiochip7 for this system.',
    code: 'InvalidArg',
  },
  {
    name: 'a GPIO chip that cannot be opened',
    fault: { fault: 'chipOpen', chip: 0 },
    message: 'Could not find specified dev/gpiochip0 for this system.',
    code: 'InvalidArg',
  },
  {
    name: 'a GPIO chip that does not answer',
    fault: { fault: 'chipInfo', chip: 0 },
    message: 'Could not find specified dev/gpiochip0 for this system.',
    code: 'InvalidArg',
  },
  {
    name: 'a CE pin equal to the number of lines',
    call: () => new Kavra(58, 0),
    message: /^GPIO58 is unavailable: .*\b58\b/,
    code: 'InvalidArg',
  },
  {
    name: 'a CE line held by another consumer',
    fault: { fault: 'lineBusy', chip: 0, line: 22 },
    message: /^GPIO22 is already in use: .*GPIO_GET_LINEHANDLE_IOCTL.*EBUSY/,
    code: 'InvalidArg',
  },
  {
    name: 'line information that cannot be read',
    fault: { fault: 'lineInfo', chip: 0 },
    message: /GPIO_GET_LINEINFO_IOCTL.*EIO/,
    code: 'GenericFailure',
  },
  {
    name: 'a spidev device that is missing',
    fault: { fault: 'missingSpidev', device: '0.0' },
    message: 'SPI bus 0 with CS pin option 0 is not available in this system',
    code: 'InvalidArg',
  },
  {
    name: 'a bus and chip select the system does not have',
    call: () => new Kavra(22, 1, { devSpiBus: 1 }),
    message: 'SPI bus 1 with CS pin option 1 is not available in this system',
    code: 'InvalidArg',
  },
  ...['WR_BITS_PER_WORD', 'WR_MAX_SPEED_HZ', 'WR_MODE'].map((request) => ({
    name: `a failing ${request}`,
    fault: { fault: 'spiConfig', device: '0.0', request },
    message: new RegExp(`SPI_IOC_${request}.*EINVAL \\(22\\)`),
    code: 'GenericFailure',
  })),
];

test('every failure of the constructor has its message and code, and closes all', async (t) => {
  for (const failure of FAILURES) {
    await t.test(failure.name, () => {
      sim.reset();
      if (failure.fault) sim.inject(failure.fault);
      const before = sim.openDescriptors();
      throwsWith(failure.call ?? (() => new Kavra(22, 0)), failure.message, failure.code);
      assert.deepEqual(sim.openDescriptors(), before);
    });
  }
});

test('argument errors are found before any device is opened', () => {
  sim.reset();
  throwsWith(() => new Kavra(22, 256, { devGpioChip: 7 }), 'Failed to convert u32 to u8',
    'GenericFailure');
  throwsWith(() => new Kavra(22, 0, { devGpioChip: 7, spiSpeed: 'fast' }),
    /on HardwareConfig\.spiSpeed$/, 'NumberExpected');
  assert.deepEqual(deviceLog(), []);
});

test('Kavra cannot be called without new, and opens nothing then', () => {
  sim.reset();
  const before = sim.openDescriptors();
  throwsWith(() => Kavra(22, 0), "Class constructor Kavra cannot be invoked without 'new'",
    'FunctionExpected');
  throwsWith(() => Kavra.call({}, 22, 0), /without 'new'/, 'FunctionExpected');
  assert.deepEqual(sim.openDescriptors(), before);
});

// The descriptors that fn's construction opened.
function opened(fn) {
  const before = new Set(sim.openDescriptors().map((d) => d.fd));
  const result = fn();
  return { result, added: sim.openDescriptors().filter((d) => !before.has(d.fd)) };
}

test('a garbage-collected Kavra releases its line and its spidev device', async () => {
  sim.reset();
  const { added } = opened(() => {
    new Kavra(22, 0);
  });
  assert.deepEqual(added.map((d) => d.kind).sort(), ['gpiochip', 'linehandle', 'spidev']);
  const fds = new Set(added.map((d) => d.fd));
  const stillOpen = () => sim.openDescriptors().filter((d) => fds.has(d.fd));
  assert.ok(await collectGarbageUntil(() => stillOpen().length === 0), JSON.stringify(stillOpen()));
  // Releasing quiets the chip first: CE low, then CONFIG (0x20 | 0x00) as
  // remembered (EN_CRC, CRCO) with PWR_UP clear.
  assert.deepEqual(trace(sim.log(), ['spi', 'ce']), ['ce low', 'spi 20 0c']);
  // The line is free again.
  assert.ok(new Kavra(22, 0) instanceof Kavra);
});

test('two radios open their own devices side by side', () => {
  sim.reset();
  const { result: [a, b], added } = opened(() => [new Kavra(22, 0), new Kavra(24, 1)]);
  assert.notEqual(a, b);
  assert.deepEqual(added.map((d) => d.path).filter((p) => p.includes('spidev')).sort(),
    ['/dev/spidev0.0', '/dev/spidev0.1']);
  assert.deepEqual(added.map((d) => d.kind).sort(),
    ['gpiochip', 'gpiochip', 'linehandle', 'linehandle', 'spidev', 'spidev']);
});

test('CE is driven through the line the constructor requested', { skip: !('cePin' in Kavra.prototype) && 'no cePin yet' }, async (t) => {
  for (const activeLow of [false, true]) {
    await t.test(activeLow ? 'an active-low line is written inverted' : 'an active-high line', () => {
      const radio = openRadio({
        topology: topologyWith((topology) => { topology.radios[0].ce.activeLow = activeLow; }),
        begin: false,
      });
      radio.cePin(true);
      radio.cePin(false);
      const writes = sim.log().filter((e) => e.kind === 'ce').map((e) => [e.value, Boolean(e.ce)]);
      assert.deepEqual(writes, activeLow ? [[0, true], [1, false]] : [[1, true], [0, false]]);
    });
  }
  await t.test('a failed write names the request and the system error', () => {
    const radio = openRadio({ begin: false });
    sim.inject({ fault: 'ceWrite' });
    throwsWith(() => radio.cePin(true), /GPIOHANDLE_SET_LINE_VALUES_IOCTL.*EIO \(5\)/,
      'GenericFailure');
  });
});

test('long delays sleep in steps of 4294967 us, each one clock_nanosleep on CLOCK_REALTIME', {
  skip: !['begin', 'asTx', 'txDelay'].every((m) => m in Kavra.prototype) && 'no asTx yet',
}, () => {
  const radio = openRadio();
  const sleepsOf = (txDelay) => {
    radio.txDelay = txDelay;
    sim.clearLog();
    radio.asTx(); // waits txDelay us before the role changes
    return sim.log().filter((e) => e.kind === 'sleep');
  };
  for (const entry of sleepsOf(4294968)) {
    assert.equal(entry.call, 'clock_nanosleep');
    assert.equal(entry.clock, 'CLOCK_REALTIME');
  }
  const table = [
    [4294968, [4294967000, 1000]],
    [4294967, [4294967000]],
    [4294967 * 2 + 5, [4294967000, 4294967000, 5000]],
    [4294967295, [...Array(1000).fill(4294967000), 295000]],
  ];
  for (const [us, expected] of table) {
    assert.deepEqual(sleepsOf(us).map((e) => e.ns), expected, `${us} us`);
  }
});
