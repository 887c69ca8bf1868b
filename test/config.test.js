'use strict';
// RadioConfig, the record of every setting, and withConfig, which writes one
// to the chip in a fixed order.

const test = require('node:test');
const assert = require('node:assert/strict');

const { RadioConfig, PaLevel, DataRate, CrcLength } = require('..');
const { sim, openRadio, olderVariant } = require('./helpers/radios');
const { REG, chip, registersOf, DEFAULT_REGISTERS } = require('./helpers/chip');
const { traffic, trafficOf, DEFAULT_CONFIG_TRAFFIC } = require('./helpers/trace');
const { throwsWith, ANY_CODE } = require('./helpers/assert');
const { bytes } = require('./helpers/bytes');

const UNWRAP = 'Failed to unwrap exclusive reference of `RadioConfig` type from napi value';
const RECOVER = 'Failed to recover `RadioConfig` type from napi value';

function settingsOf(config) {
  return {
    channel: config.channel,
    payloadLength: config.payloadLength,
    addressLength: config.addressLength,
    autoAck: config.autoAck,
    autoRetryDelay: config.autoRetryDelay,
    autoRetryCount: config.autoRetryCount,
    paLevel: config.paLevel,
    dataRate: config.dataRate,
    crcLength: config.crcLength,
    lnaEnable: config.lnaEnable,
    dynamicPayloads: config.dynamicPayloads,
    ackPayloads: config.ackPayloads,
    askNoAck: config.askNoAck,
    rxDr: config.rxDr,
    txDs: config.txDs,
    txDf: config.txDf,
    txAddress: config.txAddress.toString('hex'),
    rxAddresses: [0, 1, 2, 3, 4, 5, 6, 7].map((p) => config.getRxAddress(p).toString('hex')),
    enabledPipes: [0, 1, 2, 3, 4, 5, 6, 7].filter((p) => config.isRxPipeEnabled(p)),
  };
}

const DEFAULTS = {
  channel: 76,
  payloadLength: 32,
  addressLength: 5,
  autoAck: 63,
  autoRetryDelay: 5,
  autoRetryCount: 15,
  paLevel: PaLevel.Max,
  dataRate: DataRate.Mbps1,
  crcLength: CrcLength.Bit16,
  lnaEnable: true,
  dynamicPayloads: false,
  ackPayloads: false,
  askNoAck: false,
  rxDr: true,
  txDs: true,
  txDf: true,
  txAddress: 'e7e7e7e7e7',
  rxAddresses: [
    'e7e7e7e7e7',
    'c2c2c2c2c2',
    'c3c2c2c2c2',
    'c4c2c2c2c2',
    'c5c2c2c2c2',
    'c6c2c2c2c2',
    'c7c2c2c2c2',
    'c8c2c2c2c2',
  ],
  enabledPipes: [1],
};

test('a new RadioConfig holds the defaults', () => {
  const config = new RadioConfig();
  assert.ok(config instanceof RadioConfig);
  assert.deepEqual(settingsOf(config), DEFAULTS);
});

// The default addresses of pipes 0 to 7 with one of them replaced.
const withPipe = (pipe, address) => DEFAULTS.rxAddresses.map((a, p) => (p === pipe ? address : a));

test('RadioConfig setters clamp, store and keep dependent settings consistent', async (t) => {
  // Each case edits a default record; `changes` are the settings that differ
  // from the defaults afterwards.
  const cases = [
    ['channel = 200', (c) => (c.channel = 200), { channel: 125 }],
    ['channel = 125', (c) => (c.channel = 125), { channel: 125 }],
    ['channel = 3.9', (c) => (c.channel = 3.9), { channel: 3 }],
    ['addressLength = 0', (c) => (c.addressLength = 0), { addressLength: 2 }],
    ['addressLength = 3', (c) => (c.addressLength = 3), { addressLength: 3 }],
    ['addressLength = 9', (c) => (c.addressLength = 9), { addressLength: 5 }],
    [
      'setAutoRetries(20, 3)',
      (c) => c.setAutoRetries(20, 3),
      { autoRetryDelay: 15, autoRetryCount: 3 },
    ],
    [
      'setAutoRetries(0, 255)',
      (c) => c.setAutoRetries(0, 255),
      { autoRetryDelay: 0, autoRetryCount: 15 },
    ],
    ['autoAck = 0xAA, no masking', (c) => (c.autoAck = 0xaa), { autoAck: 0xaa }],
    ['payloadLength = 0, stored as given', (c) => (c.payloadLength = 0), { payloadLength: 0 }],
    ['payloadLength = 100', (c) => (c.payloadLength = 100), { payloadLength: 100 }],
    ['paLevel = Low', (c) => (c.paLevel = PaLevel.Low), { paLevel: PaLevel.Low }],
    ['dataRate = Kbps250', (c) => (c.dataRate = DataRate.Kbps250), { dataRate: DataRate.Kbps250 }],
    ['dataRate = Mbps2', (c) => (c.dataRate = DataRate.Mbps2), { dataRate: DataRate.Mbps2 }],
    [
      'crcLength = Disabled',
      (c) => (c.crcLength = CrcLength.Disabled),
      { crcLength: CrcLength.Disabled },
    ],
    ['crcLength = Bit8', (c) => (c.crcLength = CrcLength.Bit8), { crcLength: CrcLength.Bit8 }],
    ['lnaEnable = 0', (c) => (c.lnaEnable = 0), { lnaEnable: false }],
    ['rxDr = "" (falsy)', (c) => (c.rxDr = ''), { rxDr: false }],
    ['txDs = null', (c) => (c.txDs = null), { txDs: false }],
    ['txDf = false', (c) => (c.txDf = false), { txDf: false }],
    ['askNoAck = "false" (truthy)', (c) => (c.askNoAck = 'false'), { askNoAck: true }],
    ['dynamicPayloads = true', (c) => (c.dynamicPayloads = true), { dynamicPayloads: true }],
    [
      'ackPayloads = true needs dynamic payloads and acknowledgement on pipe 0',
      (c) => (c.ackPayloads = true),
      { ackPayloads: true, dynamicPayloads: true, autoAck: 255 },
    ],
    [
      'ackPayloads = false afterwards keeps what it enabled',
      (c) => {
        c.ackPayloads = true;
        c.ackPayloads = false;
      },
      { dynamicPayloads: true, autoAck: 255 },
    ],
    [
      'dynamicPayloads = false also clears ackPayloads',
      (c) => {
        c.ackPayloads = true;
        c.dynamicPayloads = false;
      },
      { autoAck: 255 },
    ],
    [
      'txAddress takes the first bytes and keeps the rest',
      (c) => (c.txAddress = bytes('01 02')),
      { txAddress: '0102e7e7e7' },
    ],
    [
      'txAddress takes at most five bytes',
      (c) => (c.txAddress = bytes('01 02 03 04 05 06 07')),
      { txAddress: '0102030405' },
    ],
    ['an empty txAddress changes nothing', (c) => (c.txAddress = Buffer.alloc(0)), {}],
    [
      'setRxAddress(3, AA BB) enables pipe 3 and stores 0xAA only',
      (c) => c.setRxAddress(3, bytes('aa bb')),
      { rxAddresses: withPipe(3, 'aac2c2c2c2'), enabledPipes: [1, 3] },
    ],
    ['setRxAddress(3, empty) changes nothing', (c) => c.setRxAddress(3, Buffer.alloc(0)), {}],
    ['setRxAddress(8, ...) changes nothing', (c) => c.setRxAddress(8, bytes('aa')), {}],
    [
      'setRxAddress(0, 01 02) enables pipe 0 over the stored address',
      (c) => c.setRxAddress(0, bytes('01 02')),
      { rxAddresses: withPipe(0, '0102e7e7e7'), enabledPipes: [0, 1] },
    ],
    [
      'pipe 1 shares its upper bytes with pipes 2 to 7',
      (c) => c.setRxAddress(1, bytes('11 22 33 44 55 66')),
      {
        rxAddresses: [
          'e7e7e7e7e7',
          '1122334455',
          'c322334455',
          'c422334455',
          'c522334455',
          'c622334455',
          'c722334455',
          'c822334455',
        ],
      },
    ],
    [
      'setRxAddress(7, ...) keeps pipe 7, which only the record has',
      (c) => c.setRxAddress(7, bytes('77')),
      { rxAddresses: withPipe(7, '77c2c2c2c2'), enabledPipes: [1, 7] },
    ],
    ['closeRxPipe(1) keeps the address', (c) => c.closeRxPipe(1), { enabledPipes: [] }],
    ['closeRxPipe(8) changes nothing', (c) => c.closeRxPipe(8), {}],
  ];
  for (const [name, edit, changes] of cases) {
    await t.test(name, () => {
      const config = new RadioConfig();
      edit(config);
      assert.deepEqual(settingsOf(config), { ...DEFAULTS, ...changes });
    });
  }
});

test('RadioConfig pipe queries above 7 answer without a pipe', () => {
  const config = new RadioConfig();
  config.setRxAddress(1, bytes('11 22 33 44 55'));
  assert.equal(config.isRxPipeEnabled(8), false);
  assert.equal(config.isRxPipeEnabled(255), false);
  // No byte of its own: 0, then the bytes pipe 1 shares.
  assert.deepEqual(config.getRxAddress(8), bytes('00 22 33 44 55'));
});

test('RadioConfig buffers handed out are copies', () => {
  const config = new RadioConfig();
  config.txAddress.fill(0);
  config.getRxAddress(1).fill(0);
  const address = bytes('01 02 03 04 05');
  config.txAddress = address;
  address.fill(0xff);
  assert.deepEqual(config.txAddress, bytes('01 02 03 04 05'));
  assert.deepEqual(config.getRxAddress(1), bytes('c2 c2 c2 c2 c2'));
});

test('RadioConfig refuses bad input and keeps the record', async (t) => {
  const TOO_BIG = 'Failed to convert u32 to u8';
  const notANumber = (type) => new RegExp(`^Failed to convert napi value ${type}`);
  const noVariant = (value, name) =>
    `value \`${value}\` does not match any variant of enum \`${name}\``;
  const cases = [
    ['channel = 256', (c) => (c.channel = 256), TOO_BIG, 'GenericFailure'],
    ['channel = -1', (c) => (c.channel = -1), TOO_BIG, 'GenericFailure'],
    ['channel = "7"', (c) => (c.channel = '7'), notANumber('String'), 'NumberExpected'],
    ['payloadLength = 300', (c) => (c.payloadLength = 300), TOO_BIG, 'GenericFailure'],
    ['setAutoRetries(1, 256)', (c) => c.setAutoRetries(1, 256), TOO_BIG, 'GenericFailure'],
    ['setAutoRetries(1)', (c) => c.setAutoRetries(1), notANumber('Undefined'), 'NumberExpected'],
    ['paLevel = 4', (c) => (c.paLevel = 4), noVariant(4, 'PaLevel'), 'InvalidArg'],
    [
      'dataRate = "Mbps2"',
      (c) => (c.dataRate = 'Mbps2'),
      /^Failed to convert napi value into enum `DataRate`\. NumberExpected, /,
      'NumberExpected',
    ],
    ['crcLength = 3', (c) => (c.crcLength = 3), noVariant(3, 'CrcLength'), 'InvalidArg'],
    ['txAddress = [1, 2]', (c) => (c.txAddress = [1, 2]), /Buffer/, ANY_CODE],
    ['setRxAddress(1, "ab")', (c) => c.setRxAddress(1, 'ab'), /Buffer/, ANY_CODE],
  ];
  for (const [name, edit, message, code] of cases) {
    await t.test(name, () => {
      const config = new RadioConfig();
      throwsWith(() => edit(config), message, code);
      assert.deepEqual(settingsOf(config), DEFAULTS);
    });
  }
});

test('RadioConfig members refuse a `this` of another kind', () => {
  const radio = openRadio({ begin: false });
  const channel = Object.getOwnPropertyDescriptor(RadioConfig.prototype, 'channel');
  for (const self of [{}, radio, Object.create(RadioConfig.prototype)]) {
    throwsWith(() => channel.get.call(self), UNWRAP, 'InvalidArg');
    throwsWith(() => channel.set.call(self, 5), UNWRAP, 'InvalidArg');
    throwsWith(() => RadioConfig.prototype.closeRxPipe.call(self, 1), UNWRAP, 'InvalidArg');
  }
});

test('withConfig with the default record sends the default sequence', () => {
  const radio = openRadio({ begin: false });
  const messages = trafficOf(() => radio.withConfig(new RadioConfig()));
  assert.deepEqual(messages, DEFAULT_CONFIG_TRAFFIC);
  // STATUS: no flag set, receive FIFO empty.
  const expected = { ...DEFAULT_REGISTERS, [REG.STATUS]: 0x0e };
  assert.deepEqual(registersOf(expected), expected);
  assert.equal(radio.power, true);
  assert.equal(radio.txDelay, 280);
  assert.equal(radio.dynamicPayloads, false);
  assert.equal(radio.ackPayloads, false);
  assert.equal(chip().ce, false);
});

// A record with every setting away from its default.
function unusualConfig() {
  const config = new RadioConfig();
  config.channel = 200;
  config.addressLength = 3;
  config.setAutoRetries(2, 7);
  config.autoAck = 0x15;
  config.dataRate = DataRate.Kbps250;
  config.paLevel = PaLevel.Low;
  config.lnaEnable = false;
  config.crcLength = CrcLength.Bit8;
  config.rxDr = false;
  config.txDf = false;
  config.dynamicPayloads = true;
  config.askNoAck = true;
  config.txAddress = bytes('01 02 03');
  config.setRxAddress(1, bytes('11 22 33 44 55'));
  config.setRxAddress(3, bytes('99'));
  config.setRxAddress(0, bytes('a0 a1'));
  config.closeRxPipe(1);
  config.payloadLength = 0;
  return config;
}

test('withConfig with a non-default record writes every setting', () => {
  const radio = openRadio();
  const messages = trafficOf(() => radio.withConfig(unusualConfig()));
  assert.deepEqual(messages, [
    'ce low',
    'spi 27 70',
    'spi e2',
    'spi e1',
    'spi 23 01', // 3-byte addresses
    'spi 24 27',
    'spi 21 15',
    'spi 3c 3f', // dynamic payloads on every pipe
    'spi 3d 05', // EN_DPL, EN_DYN_ACK
    'spi 26 22', // 250 kbps, power Low, no LNA
    'spi 2b 11 22 33 44 55', // all five bytes whatever the width
    'spi 2c c3',
    'spi 2d 99',
    'spi 2e c5',
    'spi 2f c6',
    'spi 30 01 02 03', // the address width's first bytes
    'spi 2a 01 02 03',
    'spi 22 09', // pipes 0 and 3; pipe 1 was closed
    'spi 31 01', // payload length 0 is applied as 1
    'spi 32 01',
    'spi 33 01',
    'spi 34 01',
    'spi 35 01',
    'spi 36 01',
    'spi 25 7d', // channel 125
    'spi 20 5a', // RX_DR and MAX_RT masked, 8-bit CRC, powered up
  ]);
  const expected = {
    [REG.CONFIG]: 0x5a,
    [REG.EN_AA]: 0x15,
    [REG.EN_RXADDR]: 0x09,
    [REG.SETUP_AW]: 0x01,
    [REG.SETUP_RETR]: 0x27,
    [REG.RF_CH]: 125,
    [REG.RF_SETUP]: 0x22,
    [REG.RX_ADDR_P0]: '010203e7e7', // the last two bytes are left from before
    [REG.RX_ADDR_P1]: '1122334455',
    [REG.RX_ADDR_P3]: 0x99,
    [REG.TX_ADDR]: '010203e7e7',
    [REG.RX_PW_P5]: 1,
    [REG.DYNPD]: 0x3f,
    [REG.FEATURE]: 0x05,
  };
  assert.deepEqual(registersOf(expected), expected);
  assert.equal(radio.txDelay, 505);
  assert.equal(radio.dynamicPayloads, true);
  assert.equal(radio.ackPayloads, false);
  assert.equal(radio.power, true);
});

test('withConfig applies the data rate\'s transmit delay', async (t) => {
  for (const [rate, delay, rfSetup] of [
    [DataRate.Mbps1, 280, 0x07],
    [DataRate.Mbps2, 240, 0x0f],
    [DataRate.Kbps250, 505, 0x27],
  ]) {
    await t.test(`rate ${rate}`, () => {
      const radio = openRadio();
      const config = new RadioConfig();
      config.dataRate = rate;
      radio.withConfig(config);
      assert.equal(radio.txDelay, delay);
      assert.equal(chip().register(REG.RF_SETUP), rfSetup);
      assert.equal(radio.dataRate, rate);
    });
  }
});

// A record the older variant cannot take is refused as the dataRate setter
// refuses it: nothing sent, nothing cached; the other rates are taken.
test('withConfig on the older variant refuses a 250 kbps record and changes nothing', () => {
  for (const [rate, refused] of [
    [DataRate.Kbps250, true],
    [DataRate.Mbps2, false],
    [DataRate.Mbps1, false],
  ]) {
    const radio = openRadio({ topology: olderVariant() });
    radio.powerDown();
    radio.txDelay = 123;
    const before = registersOf(DEFAULT_REGISTERS);
    const config = new RadioConfig();
    config.dataRate = rate;
    config.channel = 5;
    config.dynamicPayloads = true;
    sim.clearLog();
    if (!refused) {
      radio.withConfig(config);
      assert.equal(radio.dataRate, rate);
      assert.equal(radio.channel, 5);
      continue;
    }
    throwsWith(
      () => radio.withConfig(config),
      'The nKavraL01 has no 250 kbps data rate (the nKavraL01+ has): the data rate is unchanged',
      'InvalidArg',
    );
    assert.deepEqual(traffic(), []);
    assert.deepEqual(registersOf(DEFAULT_REGISTERS), before);
    assert.deepEqual(
      { power: radio.power, txDelay: radio.txDelay, dynamicPayloads: radio.dynamicPayloads },
      { power: false, txDelay: 123, dynamicPayloads: false },
    );
  }
});

test('withConfig applies a 2-byte address width as SETUP_AW 0', () => {
  const radio = openRadio();
  const config = new RadioConfig();
  config.addressLength = 2;
  config.txAddress = bytes('a1 a2 a3 a4 a5');
  const messages = trafficOf(() => radio.withConfig(config));
  assert.ok(messages.includes('spi 23 00'));
  assert.ok(messages.includes('spi 30 a1 a2'));
  assert.ok(messages.includes('spi 2a a1 a2'));
  assert.equal(radio.addressLength, 2);
});

test('a failed withConfig step stops the sequence; earlier caches keep their values', async (t) => {
  // The record changes every cache that can be seen from JavaScript. The
  // radio starts powered down, at 1 Mbps and without dynamic payloads.
  function record() {
    const config = new RadioConfig();
    config.dataRate = DataRate.Kbps250;
    config.dynamicPayloads = true;
    config.addressLength = 3;
    return config;
  }
  // [failing message (index into the default sequence's SPI messages),
  //  step name, caches afterwards]
  const cases = [
    [0, 'STATUS', { power: true, dynamicPayloads: false, txDelay: 280 }],
    [3, 'SETUP_AW', { power: true, dynamicPayloads: false, txDelay: 280 }],
    [6, 'DYNPD', { power: true, dynamicPayloads: true, txDelay: 280 }],
    [8, 'RF_SETUP', { power: true, dynamicPayloads: true, txDelay: 280 }],
    [9, 'RX_ADDR_P1', { power: true, dynamicPayloads: true, txDelay: 505 }],
    [17, 'RX_PW_P0', { power: true, dynamicPayloads: true, txDelay: 505 }],
    [24, 'CONFIG', { power: true, dynamicPayloads: true, txDelay: 505 }],
  ];
  for (const [nth, step, caches] of cases) {
    await t.test(`failing at ${step}`, () => {
      const radio = openRadio();
      radio.powerDown();
      const config = record();
      sim.clearLog();
      sim.inject({ fault: 'spiMessage', nth });
      throwsWith(() => radio.withConfig(config), 'Spi(Other)');
      const messages = traffic();
      const spi = messages.filter((m) => m.startsWith('spi'));
      assert.equal(spi.length, nth + 1, 'nothing is sent after the failing step');
      assert.match(spi[nth], /^spi-failed /);
      assert.deepEqual(
        { power: radio.power, dynamicPayloads: radio.dynamicPayloads, txDelay: radio.txDelay },
        caches,
      );
      // The chip keeps what was written before the failure and its old
      // values after it: SETUP_AW is message 3, CONFIG the last.
      assert.equal(chip().register(REG.SETUP_AW), nth > 3 ? 0x01 : 0x03);
      assert.equal(chip().register(REG.CONFIG), 0x0c);

      // Calling again repeats the whole sequence.
      sim.clearFaults();
      const again = trafficOf(() => radio.withConfig(config));
      assert.equal(again.length, DEFAULT_CONFIG_TRAFFIC.length);
      assert.equal(chip().register(REG.CONFIG), 0x0e);
    });
  }
});

test('withConfig whose CE write fails sends nothing but has set the CONFIG cache', () => {
  const radio = openRadio();
  radio.powerDown();
  sim.clearLog();
  sim.inject({ fault: 'ceWrite', nth: 0 });
  throwsWith(() => radio.withConfig(new RadioConfig()), 'Gpo(Other)');
  assert.deepEqual(traffic(), ['ce-failed']);
  assert.equal(radio.power, true);
});

test('withConfig refuses anything but a RadioConfig and leaves the chip alone', () => {
  const radio = openRadio();
  for (const notConfig of [{}, radio, Object.create(RadioConfig.prototype), 5, undefined]) {
    assert.throws(
      () => radio.withConfig(notConfig),
      (error) => error instanceof Error && error.message === RECOVER,
    );
  }
  assert.deepEqual(traffic(), []);
});

test('later edits of an applied record change nothing on the chip', () => {
  const radio = openRadio();
  const config = new RadioConfig();
  radio.withConfig(config);
  sim.clearLog();
  config.channel = 5;
  assert.deepEqual(traffic(), []);
  assert.equal(radio.channel, 76);
});

test('withConfig keeps the pipe 0 address for the receive role if pipe 0 is on', async (t) => {
  await t.test('enabled: asRx() restores it, as many bytes as the address width', () => {
    const radio = openRadio();
    const config = new RadioConfig();
    config.addressLength = 4;
    config.setRxAddress(0, bytes('01 02 03 04 05'));
    radio.withConfig(config);
    assert.ok(trafficOf(() => radio.asRx()).includes('spi 2a 01 02 03 04'));
  });

  await t.test('disabled: the earlier address is dropped and asRx() disables pipe 0', () => {
    const radio = openRadio();
    const config = new RadioConfig();
    config.setRxAddress(0, bytes('01 02 03 04 05'));
    radio.withConfig(config);
    config.closeRxPipe(0);
    radio.withConfig(config);
    const messages = trafficOf(() => radio.asRx());
    assert.ok(!messages.some((line) => line.startsWith('spi 2a')));
    assert.equal(chip().register(REG.EN_RXADDR) & 0x01, 0);
  });
});
