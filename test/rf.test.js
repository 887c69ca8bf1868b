'use strict';
// The RF settings of a live chip, one at a time: what each setter writes,
// what each getter makes of the register it reads, and the caches they keep.

const test = require('node:test');
const assert = require('node:assert/strict');

const { PaLevel, DataRate, CrcLength } = require('..');
const { Kavra, RadioConfig } = require('..');
const {
  sim,
  hex,
  bytes,
  freshRadio,
  topologyWith,
  trafficOf,
  chip,
  throwsWith,
} = require('./helpers/driver-a-radio');

const reg = {
  CONFIG: 0x00,
  EN_AA: 0x01,
  SETUP_AW: 0x03,
  SETUP_RETR: 0x04,
  RF_CH: 0x05,
  RF_SETUP: 0x06,
  RX_PW_P0: 0x11,
  DYNPD: 0x1c,
  FEATURE: 0x1d,
};

const byte = (value) => hex([value]);
const read = (address, value) => `read ${byte(address)} -> ${byte(value)}`;
const write = (address, value) => `spi ${byte(0x20 | address)} ${byte(value)}`;

// A begun radio whose chip reads `value` from `address` (an impossible
// content included) until the override is lifted.
function radioReading(address, value) {
  const radio = freshRadio();
  chip().override(address, value);
  return radio;
}

test('channel', async (t) => {
  await t.test('the setter writes RF_CH, clamped to 125', () => {
    const radio = freshRadio();
    for (const [value, written] of [
      [0, 0],
      [76, 76],
      [125, 125],
      [126, 125],
      [255, 125],
      [3.9, 3],
    ]) {
      assert.deepEqual(trafficOf(() => (radio.channel = value)), [write(reg.RF_CH, written)]);
      assert.equal(chip().register(reg.RF_CH), written);
    }
  });

  await t.test('the getter returns RF_CH as it reads', () => {
    for (const value of [0, 42, 125, 0x7f]) {
      const radio = radioReading(reg.RF_CH, value);
      let channel;
      assert.deepEqual(trafficOf(() => (channel = radio.channel)), [read(reg.RF_CH, value)]);
      assert.equal(channel, value);
    }
  });

  await t.test('out-of-range numbers are refused before any traffic', () => {
    const radio = freshRadio();
    for (const [value, message, code] of [
      [256, 'Failed to convert u32 to u8', 'GenericFailure'],
      [-1, 'Failed to convert u32 to u8', 'GenericFailure'],
      ['7', /^Failed to convert napi value String/, 'NumberExpected'],
    ]) {
      assert.deepEqual(
        trafficOf(() => throwsWith(assert, () => (radio.channel = value), message, code)),
        [],
      );
    }
  });
});

test('dataRate', async (t) => {
  await t.test('the setter sets txDelay and only the data-rate bits', () => {
    // [RF_SETUP read, rate, RF_SETUP written, txDelay]
    for (const [before, rate, after, delay] of [
      [0x07, DataRate.Mbps2, 0x0f, 240],
      [0x07, DataRate.Kbps250, 0x27, 505],
      [0x0f, DataRate.Mbps1, 0x07, 280],
      [0x27, DataRate.Mbps2, 0x0f, 240],
      [0x28, DataRate.Mbps1, 0x00, 280],
      [0xd7, DataRate.Kbps250, 0xf7, 505], // CONT_WAVE, bit 6 and PLL_LOCK stay
      [0xf9, DataRate.Mbps2, 0xd9, 240], // so do the power and LNA bits
    ]) {
      const radio = radioReading(reg.RF_SETUP, before);
      assert.deepEqual(trafficOf(() => (radio.dataRate = rate)), [
        read(reg.RF_SETUP, before),
        write(reg.RF_SETUP, after),
      ]);
      assert.equal(radio.txDelay, delay);
    }
  });

  await t.test('the getter decodes RF_SETUP; both rate bits are BinaryCorruption', () => {
    for (const [value, rate] of [
      [0x07, DataRate.Mbps1],
      [0x0f, DataRate.Mbps2],
      [0x27, DataRate.Kbps250],
      [0xd0, DataRate.Mbps1],
      [0x28, 'BinaryCorruption'],
      [0xff, 'BinaryCorruption'],
    ]) {
      const radio = radioReading(reg.RF_SETUP, value);
      if (rate === 'BinaryCorruption') throwsWith(assert, () => radio.dataRate, rate);
      else assert.equal(radio.dataRate, rate);
    }
  });

  await t.test('txDelay is set even when the chip cannot be reached', () => {
    for (const nth of [0, 1]) {
      const radio = freshRadio();
      sim.inject({ fault: 'spiMessage', nth });
      throwsWith(assert, () => (radio.dataRate = DataRate.Kbps250), 'Spi(Other)');
      assert.equal(radio.txDelay, 505);
      assert.equal(chip().register(reg.RF_SETUP), 0x07);
    }
  });
});

test('paLevel and setLna change only their own RF_SETUP bits', async (t) => {
  await t.test('paLevel setter', () => {
    for (const [before, level, after] of [
      [0x07, PaLevel.Min, 0x01],
      [0x01, PaLevel.Low, 0x03],
      [0x01, PaLevel.High, 0x05],
      [0x28, PaLevel.Max, 0x2e],
      [0xff, PaLevel.Min, 0xf9],
    ]) {
      const radio = radioReading(reg.RF_SETUP, before);
      assert.deepEqual(trafficOf(() => (radio.paLevel = level)), [
        read(reg.RF_SETUP, before),
        write(reg.RF_SETUP, after),
      ]);
    }
  });

  await t.test('paLevel getter', () => {
    for (const [value, level] of [
      [0x01, PaLevel.Min],
      [0x02, PaLevel.Low],
      [0x25, PaLevel.High],
      [0xfe, PaLevel.Max],
    ]) {
      assert.equal(radioReading(reg.RF_SETUP, value).paLevel, level);
    }
  });

  await t.test('setLna', () => {
    for (const [before, enable, after] of [
      [0x06, true, 0x07],
      [0x07, false, 0x06],
      [0xfe, 'false', 0xff], // any truthy value enables
      [0xff, 0, 0xfe],
      [0x29, undefined, 0x28],
    ]) {
      const radio = radioReading(reg.RF_SETUP, before);
      assert.deepEqual(trafficOf(() => radio.setLna(enable)), [
        read(reg.RF_SETUP, before),
        write(reg.RF_SETUP, after),
      ]);
    }
  });

  await t.test('enumeration arguments are checked before any traffic', () => {
    const radio = freshRadio();
    assert.deepEqual(
      trafficOf(() => {
        throwsWith(
          assert,
          () => (radio.paLevel = 4),
          'value `4` does not match any variant of enum `PaLevel`',
          'InvalidArg',
        );
        throwsWith(
          assert,
          () => (radio.paLevel = 'Max'),
          /^Failed to convert napi value into enum `PaLevel`\. NumberExpected, /,
          'NumberExpected',
        );
        throwsWith(
          assert,
          () => (radio.dataRate = 3),
          'value `3` does not match any variant of enum `DataRate`',
          'InvalidArg',
        );
      }),
      [],
    );
  });
});

test('crcLength', async (t) => {
  await t.test('the setter writes the cached CONFIG with the new CRC field', () => {
    // begin() leaves CONFIG 0x0e cached: powered up, transmit role.
    for (const [length, written] of [
      [CrcLength.Disabled, 0x02],
      [CrcLength.Bit8, 0x0a],
      [CrcLength.Bit16, 0x0e],
    ]) {
      const radio = freshRadio();
      assert.deepEqual(trafficOf(() => (radio.crcLength = length)), [write(reg.CONFIG, written)]);
    }
  });

  await t.test('the setter keeps the other CONFIG bits as cached, not as the chip has them', () => {
    const radio = radioReading(reg.CONFIG, 0x7d);
    assert.deepEqual(trafficOf(() => (radio.crcLength = CrcLength.Bit8)), [
      write(reg.CONFIG, 0x0a),
    ]);
  });

  await t.test('the getter decodes CONFIG and takes it as the cached value', () => {
    for (const [value, length, power] of [
      [0x0e, CrcLength.Bit16, true],
      [0x0a, CrcLength.Bit8, true],
      [0x02, CrcLength.Disabled, true],
      [0x0c, CrcLength.Bit16, false],
      [0x79, CrcLength.Bit8, false],
    ]) {
      const radio = radioReading(reg.CONFIG, value);
      assert.equal(radio.crcLength, length);
      assert.equal(radio.power, power);
      // Later CONFIG writes start from what was read.
      const expected = power ? [] : [write(reg.CONFIG, value | 0x02)];
      assert.deepEqual(trafficOf(() => radio.powerUp(0)), expected);
    }
  });

  await t.test('CRCO without EN_CRC is BinaryCorruption and leaves the cache alone', () => {
    for (const value of [0x04, 0x05, 0x74]) {
      const radio = radioReading(reg.CONFIG, value);
      throwsWith(assert, () => radio.crcLength, 'BinaryCorruption');
      assert.equal(radio.power, true);
      assert.deepEqual(trafficOf(() => (radio.crcLength = CrcLength.Bit16)), [
        write(reg.CONFIG, 0x0e),
      ]);
    }
  });
});

test('addressLength', async (t) => {
  await t.test('the setter writes SETUP_AW, clamped to 2..5 bytes', () => {
    const radio = freshRadio();
    for (const [value, code] of [
      [0, 0],
      [1, 0],
      [2, 0],
      [3, 1],
      [4, 2],
      [5, 3],
      [7, 3],
      [255, 3],
    ]) {
      assert.deepEqual(trafficOf(() => (radio.addressLength = value)), [write(reg.SETUP_AW, code)]);
      assert.equal(radio.addressLength, code + 2);
    }
  });

  await t.test('the getter reads SETUP_AW; a code above 3 is BinaryCorruption', () => {
    for (const [value, length] of [
      [0, 2],
      [1, 3],
      [2, 4],
      [3, 5],
      [4, 'BinaryCorruption'],
      [0xff, 'BinaryCorruption'],
    ]) {
      const radio = radioReading(reg.SETUP_AW, value);
      if (length === 'BinaryCorruption') throwsWith(assert, () => radio.addressLength, length);
      else assert.equal(radio.addressLength, length);
    }
  });

  await t.test('a bus with nothing on it gives BinaryCorruption or the narrowest width', () => {
    for (const [floating, expected] of [
      [0xff, 'BinaryCorruption'],
      [0x00, 2],
    ]) {
      sim.reset(topologyWith((topology) => topology.buses.push({ spidev: '1.0', floating })));
      const radio = new Kavra(5, 0, { devSpiBus: 1 });
      if (expected === 'BinaryCorruption') throwsWith(assert, () => radio.addressLength, expected);
      else assert.equal(radio.addressLength, expected);
    }
  });
});

test('setAutoRetries writes SETUP_RETR with both fields clamped to 15', () => {
  const radio = freshRadio();
  for (const [delay, count, written] of [
    [15, 20, 0xff],
    [0, 0, 0x00],
    [5, 15, 0x5f],
    [20, 3, 0xf3],
    [1, 255, 0x1f],
  ]) {
    assert.deepEqual(trafficOf(() => radio.setAutoRetries(delay, count)), [
      write(reg.SETUP_RETR, written),
    ]);
  }
  throwsWith(
    assert,
    () => radio.setAutoRetries(1),
    /^Failed to convert napi value Undefined/,
    'NumberExpected',
  );
});

// A begun radio with acknowledgement payloads on (and so dynamic payloads).
function radioWithAckPayloads() {
  const radio = freshRadio();
  radio.ackPayloads = true;
  sim.clearLog();
  return radio;
}

test('setAutoAck writes EN_AA for all pipes', async (t) => {
  await t.test('without acknowledgement payloads', () => {
    for (const [enable, written] of [
      [true, 0x3f],
      [false, 0x00],
      [1, 0x3f],
      [null, 0x00],
    ]) {
      const radio = freshRadio();
      assert.deepEqual(trafficOf(() => radio.setAutoAck(enable)), [write(reg.EN_AA, written)]);
    }
  });

  await t.test('disabling also switches acknowledgement payloads off', () => {
    const radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAck(false)), [
      write(reg.EN_AA, 0x00),
      read(reg.FEATURE, 0x06),
      write(reg.FEATURE, 0x04),
    ]);
    assert.equal(radio.ackPayloads, false);
    assert.equal(radio.dynamicPayloads, true);
    // Enabling again does not bring them back.
    assert.deepEqual(trafficOf(() => radio.setAutoAck(true)), [write(reg.EN_AA, 0x3f)]);
    assert.equal(radio.ackPayloads, false);
  });

  await t.test('enabling leaves acknowledgement payloads on', () => {
    const radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAck(true)), [write(reg.EN_AA, 0x3f)]);
    assert.equal(radio.ackPayloads, true);
  });
});

test('setAutoAckPipe changes one bit of EN_AA', async (t) => {
  await t.test('table of pipe, enable, EN_AA before and after', () => {
    for (const [pipe, enable, before, after] of [
      [0, false, 0x3f, 0x3e],
      [5, false, 0x3f, 0x1f],
      [3, true, 0x00, 0x08],
      [3, true, 0x08, 0x08],
      [2, 'yes', 0x01, 0x05],
      [1, 0, 0x02, 0x00],
    ]) {
      const radio = radioReading(reg.EN_AA, before);
      assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(pipe, enable)), [
        read(reg.EN_AA, before),
        write(reg.EN_AA, after),
      ]);
    }
  });

  await t.test('pipes above 5 are ignored', () => {
    const radio = freshRadio();
    for (const pipe of [6, 7, 255]) {
      assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(pipe, true)), []);
    }
    throwsWith(assert, () => radio.setAutoAckPipe(256, true), 'Failed to convert u32 to u8');
  });

  await t.test('only disabling pipe 0 switches acknowledgement payloads off', () => {
    let radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(1, false)), [
      read(reg.EN_AA, 0x3f),
      write(reg.EN_AA, 0x3d),
    ]);
    assert.equal(radio.ackPayloads, true);

    radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(0, false)), [
      read(reg.EN_AA, 0x3f),
      read(reg.FEATURE, 0x06),
      write(reg.FEATURE, 0x04),
      write(reg.EN_AA, 0x3e), // from the EN_AA read before the FEATURE step
    ]);
    assert.equal(radio.ackPayloads, false);
    assert.equal(radio.dynamicPayloads, true);
  });
});

test('dynamicPayloads', async (t) => {
  await t.test('the setter rewrites FEATURE from the chip and DYNPD', () => {
    // [FEATURE read, enable, FEATURE written, DYNPD written]
    for (const [before, enable, after, dynpd] of [
      [0x00, true, 0x04, 0x3f],
      [0x01, true, 0x05, 0x3f],
      [0x07, false, 0x01, 0x00], // acknowledgement payloads go with it
      [0x04, 0, 0x00, 0x00],
      [0xf8, true, 0x04, 0x3f], // bits the chip does not have are not written back
    ]) {
      const radio = radioReading(reg.FEATURE, before);
      assert.deepEqual(trafficOf(() => (radio.dynamicPayloads = enable)), [
        read(reg.FEATURE, before),
        write(reg.FEATURE, after),
        write(reg.DYNPD, dynpd),
      ]);
      assert.equal(radio.dynamicPayloads, (after & 0x04) !== 0);
      assert.equal(radio.ackPayloads, (after & 0x02) !== 0);
    }
  });

  await t.test('the getters answer from the cache without traffic', () => {
    const radio = freshRadio();
    radio.dynamicPayloads = true;
    chip().override(reg.FEATURE, 0x00);
    assert.deepEqual(
      trafficOf(() => {
        assert.equal(radio.dynamicPayloads, true);
        assert.equal(radio.ackPayloads, false);
      }),
      [],
    );
  });
});

test('ackPayloads', async (t) => {
  await t.test('the setter rewrites FEATURE from the chip; enabling also writes DYNPD', () => {
    // [FEATURE read, enable, FEATURE written, DYNPD written or null]
    for (const [before, enable, after, dynpd] of [
      [0x00, true, 0x06, 0x3f],
      [0x01, true, 0x07, 0x3f],
      [0x06, false, 0x04, null], // dynamic payloads stay
      [0x07, false, 0x05, null],
      [0x00, false, 0x00, null],
    ]) {
      const radio = radioReading(reg.FEATURE, before);
      const expected = [read(reg.FEATURE, before), write(reg.FEATURE, after)];
      if (dynpd !== null) expected.push(write(reg.DYNPD, dynpd));
      assert.deepEqual(trafficOf(() => (radio.ackPayloads = enable)), expected);
      assert.equal(radio.ackPayloads, enable === true);
      assert.equal(radio.dynamicPayloads, (after & 0x04) !== 0);
    }
  });

  await t.test('EN_AA is not touched', () => {
    const radio = freshRadio();
    radio.setAutoAck(false);
    radio.ackPayloads = true;
    assert.equal(chip().register(reg.EN_AA), 0x00);
    assert.equal(chip().register(reg.FEATURE), 0x06);
    assert.equal(chip().register(reg.DYNPD), 0x3f);
  });
});

test('allowAskNoAck sets EN_DYN_ACK only', () => {
  for (const [before, enable, after] of [
    [0x00, true, 0x01],
    [0x06, true, 0x07],
    [0x07, false, 0x06],
    [0x01, '', 0x00],
  ]) {
    const radio = radioReading(reg.FEATURE, before);
    assert.deepEqual(trafficOf(() => radio.allowAskNoAck(enable)), [
      read(reg.FEATURE, before),
      write(reg.FEATURE, after),
    ]);
  }
});

test('payloadLength', async (t) => {
  await t.test('the setter writes all six pipes, clamped to 1..32', () => {
    const radio = freshRadio();
    for (const [value, width] of [
      [0, 1],
      [1, 1],
      [17, 17],
      [32, 32],
      [40, 32],
      [255, 32],
    ]) {
      const pipes = [0x11, 0x12, 0x13, 0x14, 0x15, 0x16];
      assert.deepEqual(
        trafficOf(() => (radio.payloadLength = value)),
        pipes.map((address) => write(address, width)),
      );
      assert.equal(radio.payloadLength, width);
    }
  });

  await t.test('the getter returns RX_PW_P0 as it reads', () => {
    for (const value of [1, 32, 0]) {
      const radio = radioReading(reg.RX_PW_P0, value);
      let length;
      assert.deepEqual(trafficOf(() => (length = radio.payloadLength)), [
        read(reg.RX_PW_P0, value),
      ]);
      assert.equal(length, value);
    }
  });

  await t.test('a failed pipe write stops the sequence', () => {
    const radio = freshRadio();
    sim.inject({ fault: 'spiMessage', nth: 2 });
    const messages = trafficOf(() =>
      throwsWith(assert, () => (radio.payloadLength = 8), 'Spi(Other)'),
    );
    assert.deepEqual(messages, [write(0x11, 8), write(0x12, 8), 'spi-failed 33 08']);
    assert.equal(chip().register(0x13), 32);
  });
});

test('every setter reports an SPI failure as Spi(Other) and stops', async (t) => {
  // [member, action, messages sent up to and including the failing one]
  const cases = [
    ['channel', (r) => (r.channel = 5), 1],
    ['paLevel (read)', (r) => (r.paLevel = PaLevel.Low), 1],
    ['paLevel (write)', (r) => (r.paLevel = PaLevel.Low), 2],
    ['setLna', (r) => r.setLna(false), 2],
    ['crcLength', (r) => (r.crcLength = CrcLength.Bit8), 1],
    ['addressLength', (r) => (r.addressLength = 3), 1],
    ['setAutoRetries', (r) => r.setAutoRetries(1, 2), 1],
    ['setAutoAck', (r) => r.setAutoAck(true), 1],
    ['setAutoAckPipe', (r) => r.setAutoAckPipe(2, false), 1],
    ['dynamicPayloads (FEATURE)', (r) => (r.dynamicPayloads = true), 2],
    ['dynamicPayloads (DYNPD)', (r) => (r.dynamicPayloads = true), 3],
    ['ackPayloads', (r) => (r.ackPayloads = true), 3],
    ['allowAskNoAck', (r) => r.allowAskNoAck(true), 2],
    ['channel getter', (r) => r.channel, 1],
    ['dataRate getter', (r) => r.dataRate, 1],
    ['crcLength getter', (r) => r.crcLength, 1],
    ['addressLength getter', (r) => r.addressLength, 1],
    ['payloadLength getter', (r) => r.payloadLength, 1],
  ];
  for (const [name, action, sent] of cases) {
    await t.test(name, () => {
      const radio = freshRadio();
      sim.inject({ fault: 'spiMessage', nth: sent - 1 });
      const messages = trafficOf(() => throwsWith(assert, () => action(radio), 'Spi(Other)'));
      assert.equal(messages.length, sent);
      assert.match(messages[sent - 1], /^spi-failed /);
    });
  }
});

test('caches changed before a failure keep their new values', async (t) => {
  await t.test('crcLength: the cached CONFIG value', () => {
    const radio = freshRadio();
    sim.inject({ fault: 'spiMessage', nth: 0 });
    throwsWith(assert, () => (radio.crcLength = CrcLength.Disabled), 'Spi(Other)');
    // The next CONFIG write starts from the new CRC field.
    assert.deepEqual(trafficOf(() => radio.powerDown()), ['ce low', write(reg.CONFIG, 0x00)]);
  });

  await t.test('dynamicPayloads: the FEATURE bits, cached before the write', () => {
    const radio = freshRadio();
    sim.inject({ fault: 'spiMessage', nth: 1 });
    throwsWith(assert, () => (radio.dynamicPayloads = true), 'Spi(Other)');
    assert.equal(radio.dynamicPayloads, true);
  });

});

// A begun radio whose configuration enables pipe 0 at 01 02 03 04 05, so that
// asRx() writes RX_ADDR_P0 with as many bytes as the cached address length.
function radioWithPipe0() {
  const radio = freshRadio();
  const config = new RadioConfig();
  config.setRxAddress(0, bytes('01 02 03 04 05'));
  radio.withConfig(config);
  return radio;
}

const pipe0WrittenByAsRx = (radio) =>
  trafficOf(() => radio.asRx()).find((line) => line.startsWith('spi 2a'));

test('the cached address length follows SETUP_AW only when it is a width', async (t) => {
  await t.test('a getter that reads a width takes it', () => {
    const radio = radioWithPipe0();
    chip().setRegister(reg.SETUP_AW, 0);
    assert.equal(radio.addressLength, 2);
    assert.equal(pipe0WrittenByAsRx(radio), 'spi 2a 01 02');
  });

  await t.test('a getter that reads no width leaves it alone', () => {
    const radio = radioWithPipe0();
    radio.addressLength = 3;
    chip().override(reg.SETUP_AW, 0xff);
    throwsWith(assert, () => radio.addressLength, 'BinaryCorruption');
    assert.equal(pipe0WrittenByAsRx(radio), 'spi 2a 01 02 03');
  });

  await t.test('a setter whose write fails leaves it alone', () => {
    const radio = radioWithPipe0();
    radio.addressLength = 3;
    sim.inject({ fault: 'spiMessage', nth: 0 });
    throwsWith(assert, () => (radio.addressLength = 5), 'Spi(Other)');
    assert.equal(pipe0WrittenByAsRx(radio), 'spi 2a 01 02 03');
  });
});
