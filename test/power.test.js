'use strict';
// Bring-up, power states and the CE pin.

const test = require('node:test');
const assert = require('node:assert/strict');

const { RadioConfig } = require('..');
const {
  sim, openRadio, newRadio, topologyWith, olderVariant, radioOnEmptyBus,
} = require('./helpers/radios');
const { REG, chip, registersOf, DEFAULT_REGISTERS } = require('./helpers/chip');
const { traffic, trafficOf, DEFAULT_CONFIG_TRAFFIC } = require('./helpers/trace');
const { throwsWith } = require('./helpers/assert');

// The FEATURE access probe of bring-up: a probe bit written, then read back.
const probe = (readBack) => ['spi 3d 01', `read 1d -> ${readBack}`];
const ACTIVATE = 'spi 50 73';
const BRING_UP_START = ['sleep 5000000', 'ce low', 'spi 20 0c', 'read 00 -> 0c'];

test('before begin() the driver holds its initial state', () => {
  const radio = openRadio({ begin: false });
  assert.equal(radio.isPlusVariant, true);
  assert.equal(radio.power, false);
  assert.equal(radio.txDelay, 250);
  assert.deepEqual(traffic(), []);
});

test('begin() on the newer chip', () => {
  const radio = openRadio({ begin: false });
  assert.deepEqual(trafficOf(() => radio.begin()), [
    ...BRING_UP_START,
    // ACTIVATE changes nothing on this chip: FEATURE keeps what is written
    // on both sides of it.
    ...probe('01'),
    ACTIVATE,
    ...probe('01'),
    ...DEFAULT_CONFIG_TRAFFIC, // no wait follows the power-up
  ]);
  assert.equal(radio.isPlusVariant, true);
  assert.equal(radio.power, true);
  assert.equal(radio.txDelay, 280);
  assert.deepEqual(registersOf(DEFAULT_REGISTERS), DEFAULT_REGISTERS);
  assert.equal(chip().ce, false);
});

test('begin() on the older chip unlocks its FEATURE register', async (t) => {
  await t.test('from reset, where FEATURE is locked', () => {
    const radio = openRadio({ topology: olderVariant(), begin: false });
    assert.deepEqual(trafficOf(() => radio.begin()), [
      ...BRING_UP_START,
      ...probe('00'), // the locked register ignores the write
      ACTIVATE,
      ...probe('01'),
      ...DEFAULT_CONFIG_TRAFFIC,
    ]);
    assert.equal(radio.isPlusVariant, false);
    const registers = { ...DEFAULT_REGISTERS, [REG.RF_SETUP]: 0x07 };
    assert.deepEqual(registersOf(registers), registers);
  });

  await t.test('again, with FEATURE already unlocked: ACTIVATE twice', () => {
    const radio = openRadio({ topology: olderVariant() });
    assert.deepEqual(trafficOf(() => radio.begin()), [
      ...BRING_UP_START,
      ...probe('01'),
      ACTIVATE, // this locks it...
      ...probe('00'),
      ACTIVATE, // ...and this unlocks it again
      ...DEFAULT_CONFIG_TRAFFIC,
    ]);
    assert.equal(radio.isPlusVariant, false);
  });

  await t.test('the features work afterwards, however often begin() ran', () => {
    for (const runs of [1, 2, 3]) {
      const radio = openRadio({ topology: olderVariant(), begin: false });
      for (let i = 0; i < runs; i++) radio.begin();
      radio.ackPayloads = true;
      assert.equal(chip().register(REG.FEATURE), 0x06, `after ${runs} runs`);
      assert.equal(chip().register(REG.DYNPD), 0x3f);
      assert.equal(radio.isPlusVariant, false);
    }
  });
});

test('begin() decides the variant whatever FEATURE holds', () => {
  for (const [variant, feature, plus] of [
    ['plus', 0x07, true],
    ['plus', 0x00, true],
    ['older', 0x07, false],
    ['older', 0x04, false],
  ]) {
    sim.reset(topologyWith((topology) => (topology.radios[0].variant = variant)));
    chip().setRegister(REG.FEATURE, feature);
    const radio = newRadio();
    radio.begin();
    assert.equal(radio.isPlusVariant, plus, `${variant} with FEATURE ${feature}`);
    assert.equal(chip().register(REG.FEATURE), 0x00);
  }
});

test('begin() on a bus with no chip throws BinaryCorruption', async (t) => {
  for (const [floating, readBack] of [
    [0x00, '00'],
    [0xff, 'ff'],
  ]) {
    await t.test(`MISO reading ${readBack}`, () => {
      const radio = radioOnEmptyBus(floating);
      const messages = trafficOf(() => throwsWith(() => radio.begin(), 'BinaryCorruption'));
      assert.deepEqual(messages, [
        'sleep 5000000',
        'ce low',
        'spi 20 0c',
        `read 00 -> ${readBack}`, // nothing further is tried
      ]);
      assert.equal(radio.power, false);
      assert.equal(radio.isPlusVariant, true);
    });
  }
});

test('a failed begin() keeps the variant found before', () => {
  const radio = openRadio({ topology: olderVariant() });
  chip().override(REG.CONFIG, 0x08); // CONFIG no longer reads back as written
  throwsWith(() => radio.begin(), 'BinaryCorruption');
  assert.equal(radio.isPlusVariant, false);
  assert.equal(radio.power, false);
});

test('begin() stops at a failing SPI message or CE write', async (t) => {
  await t.test('SPI', () => {
    for (const nth of [0, 1, 2, 4, 5, 7]) {
      const radio = openRadio({ begin: false });
      sim.inject({ fault: 'spiMessage', nth });
      const messages = trafficOf(() => throwsWith(() => radio.begin(), 'Spi(Other)'));
      const spi = messages.filter((line) => /^(spi|read)/.test(line));
      assert.equal(spi.length, nth + 1);
      assert.match(spi[nth], /^spi-failed/);
    }
  });

  await t.test('CE', () => {
    const radio = openRadio({ begin: false });
    sim.inject({ fault: 'ceWrite', nth: 0 });
    assert.deepEqual(
      trafficOf(() => throwsWith(() => radio.begin(), 'Gpo(Other)')),
      ['sleep 5000000', 'ce-failed'],
    );
  });
});

// A begun radio, powered down, with the log cleared.
function poweredDown() {
  const radio = openRadio();
  radio.powerDown();
  sim.clearLog();
  return radio;
}

test('powerUp sets PWR_UP and waits as asked', async (t) => {
  const cases = [
    ['no argument: 5000 us', [], ['sleep 5000000']],
    ['undefined', [undefined], ['sleep 5000000']],
    ['null', [null], ['sleep 5000000']],
    ['0: no wait', [0], []],
    ['20000', [20000], ['sleep 20000000']],
    ['3.7 truncated', [3.7], ['sleep 3000']],
    ['4294968: two sleeps', [4294968], ['sleep 4294967000', 'sleep 1000']],
  ];
  for (const [name, args, sleeps] of cases) {
    await t.test(name, () => {
      const radio = poweredDown();
      assert.deepEqual(trafficOf(() => radio.powerUp(...args)), ['spi 20 0e', ...sleeps]);
      assert.equal(radio.power, true);
      // Already up: nothing is sent and nothing waited, whatever the argument.
      assert.deepEqual(trafficOf(() => radio.powerUp(...args)), []);
    });
  }
});

test('powerUp refuses a wait that is not a number before doing anything', () => {
  const radio = poweredDown();
  for (const wait of ['5', {}, true]) {
    assert.deepEqual(
      trafficOf(() =>
        throwsWith(
          () => radio.powerUp(wait),
          /^Failed to convert napi value /,
          'NumberExpected',
        ),
      ),
      [],
    );
  }
  assert.equal(radio.power, false);
});

test('powerDown drops CE and clears PWR_UP on every call', () => {
  const radio = openRadio();
  assert.deepEqual(
    trafficOf(() => {
      radio.powerDown();
      radio.powerDown();
    }),
    ['ce low', 'spi 20 0c', 'ce low', 'spi 20 0c'],
  );
  assert.equal(radio.power, false);
  assert.equal(chip().register(REG.CONFIG), 0x0c);
});

test('power: getter from the cache, setter by truthiness', async (t) => {
  await t.test('true powers up and waits 5 ms; again does nothing', () => {
    const radio = poweredDown();
    assert.deepEqual(trafficOf(() => (radio.power = true)), ['spi 20 0e', 'sleep 5000000']);
    assert.deepEqual(trafficOf(() => (radio.power = 'yes')), []);
    assert.equal(radio.power, true);
  });

  await t.test('falsy values power down', () => {
    for (const off of [false, 0, '', null, undefined, NaN]) {
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => (radio.power = off)), ['ce low', 'spi 20 0c']);
      assert.equal(radio.power, false);
    }
  });

  await t.test('the getter sends nothing', () => {
    const radio = openRadio();
    assert.deepEqual(trafficOf(() => radio.power), []);
  });
});

test('the power members keep the role and the other CONFIG bits', () => {
  const radio = openRadio();
  // The crcLength getter takes CONFIG as the chip has it into the cache:
  // receive role, RX_DR masked, powered up.
  chip().setRegister(REG.CONFIG, 0x4f);
  radio.crcLength;
  assert.deepEqual(
    trafficOf(() => {
      radio.powerDown();
      radio.powerUp(0);
      radio.power = false;
      radio.power = true;
    }),
    ['ce low', 'spi 20 4d', 'spi 20 4f', 'ce low', 'spi 20 4d', 'spi 20 4f', 'sleep 5000000'],
  );
});

test('power failures keep the cached CONFIG value changed before them', async (t) => {
  await t.test('a failed CONFIG write in powerUp', () => {
    const radio = poweredDown();
    sim.inject({ fault: 'spiMessage', nth: 0 });
    assert.deepEqual(
      trafficOf(() => throwsWith(() => radio.powerUp(), 'Spi(Other)')),
      ['spi-failed 20 0e'], // and no wait
    );
    assert.equal(radio.power, true);
    assert.deepEqual(trafficOf(() => radio.powerUp()), []);
  });

  await t.test('a failed CE write in powerDown', () => {
    const radio = openRadio();
    sim.inject({ fault: 'ceWrite', nth: 0 });
    assert.deepEqual(
      trafficOf(() => throwsWith(() => radio.powerDown(), 'Gpo(Other)')),
      ['ce-failed'],
    );
    assert.equal(radio.power, true);
  });

  await t.test('a failed CONFIG write of power = true', () => {
    const radio = poweredDown();
    sim.inject({ fault: 'spiMessage', nth: 0 });
    assert.deepEqual(
      trafficOf(() => throwsWith(() => (radio.power = true), 'Spi(Other)')),
      ['spi-failed 20 0e'],
    );
    assert.equal(radio.power, true);
  });
});

test('cePin drives CE directly by truthiness', async (t) => {
  await t.test('levels', () => {
    const radio = openRadio();
    for (const [args, level] of [
      [[], 'low'],
      [[1], 'high'],
      [[0], 'low'],
      [['false'], 'high'],
      [[NaN], 'low'],
      [[{}], 'high'],
      [[undefined], 'low'],
    ]) {
      assert.deepEqual(trafficOf(() => radio.cePin(...args)), [`ce ${level}`]);
      assert.equal(chip().ce, level === 'high');
    }
    assert.equal(radio.power, true);
  });

  await t.test('an active-low line is written inverted', () => {
    const radio = openRadio({
      topology: topologyWith((topology) => (topology.radios[0].ce.activeLow = true)),
      begin: false,
    });
    radio.cePin(true);
    const [write] = sim.log().filter((entry) => entry.kind === 'ce');
    assert.equal(write.level, 0);
    assert.equal(chip().ce, true);
  });

  await t.test('a failed write throws the line\'s own error', () => {
    const radio = openRadio();
    sim.inject({ fault: 'ceWrite', nth: 0 });
    throwsWith(() => radio.cePin(true), /GPIOHANDLE_SET_LINE_VALUES_IOCTL.*EIO/);
  });
});

test('txDelay is stored as given, within 0 to 4294967295', () => {
  const radio = openRadio({ begin: false });
  assert.deepEqual(
    trafficOf(() => {
      for (const [value, stored] of [
        [0, 0],
        [4294967295, 4294967295],
        [1e6, 1e6],
        [12.9, 12],
      ]) {
        radio.txDelay = value;
        assert.equal(radio.txDelay, stored);
      }
      throwsWith(
        () => (radio.txDelay = '1'),
        /^Failed to convert napi value String/,
        'NumberExpected',
      );
      throwsWith(() => (radio.txDelay = -1), /to u32: expected an integer from 0 to 4294967295$/, 'InvalidArg');
    }),
    [],
  );
  assert.equal(radio.txDelay, 12);
});

test('begin() overwrites every setting with the defaults', () => {
  const radio = openRadio();
  const config = new RadioConfig();
  config.channel = 3;
  config.dynamicPayloads = true;
  config.addressLength = 3;
  radio.withConfig(config);
  radio.txDelay = 7;
  radio.begin();
  assert.equal(radio.dynamicPayloads, false);
  assert.equal(radio.txDelay, 280);
  assert.deepEqual(registersOf(DEFAULT_REGISTERS), DEFAULT_REGISTERS);
});
