'use strict';
// The RF settings of a live chip, one at a time: what each setter writes,
// what each getter makes of the register it reads, and the caches they keep.

const test = require('node:test');
const assert = require('node:assert/strict');

const { PaLevel, DataRate, CrcLength, RadioConfig } = require('..');
const { sim, openRadio, radioOnEmptyBus, olderVariant } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { trafficOf, registerRead: read, registerWrite: write } = require('./helpers/trace');
const { throwsWith } = require('./helpers/assert');
const { bytes } = require('./helpers/bytes');

// A begun radio whose chip reads `value` from `address` (an impossible
// content included) until the override is lifted.
function radioReading(address, value) {
  const radio = openRadio();
  chip().override(address, value);
  return radio;
}

test('channel', async (t) => {
  await t.test('the setter writes RF_CH, clamped to 125', () => {
    const radio = openRadio();
    for (const [value, written] of [
      [0, 0],
      [76, 76],
      [125, 125],
      [126, 125],
      [255, 125],
      [3.9, 3],
    ]) {
      assert.deepEqual(trafficOf(() => (radio.channel = value)), [write(REG.RF_CH, written)]);
      assert.equal(chip().register(REG.RF_CH), written);
    }
  });

  await t.test('the getter returns RF_CH as it reads', () => {
    for (const value of [0, 42, 125, 0x7f]) {
      const radio = radioReading(REG.RF_CH, value);
      let channel;
      assert.deepEqual(trafficOf(() => (channel = radio.channel)), [read(REG.RF_CH, value)]);
      assert.equal(channel, value);
    }
  });

  await t.test('out-of-range numbers are refused before any traffic', () => {
    const radio = openRadio();
    for (const [value, message, code] of [
      [256, 'Failed to convert u32 to u8', 'GenericFailure'],
      [-1, 'Failed to convert u32 to u8', 'GenericFailure'],
      ['7', /^Failed to convert napi value String/, 'NumberExpected'],
    ]) {
      assert.deepEqual(
        trafficOf(() => throwsWith(() => (radio.channel = value), message, code)),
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
      const radio = radioReading(REG.RF_SETUP, before);
      assert.deepEqual(trafficOf(() => (radio.dataRate = rate)), [
        read(REG.RF_SETUP, before),
        write(REG.RF_SETUP, after),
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
      const radio = radioReading(REG.RF_SETUP, value);
      if (rate === 'BinaryCorruption') throwsWith(() => radio.dataRate, rate);
      else assert.equal(radio.dataRate, rate);
    }
  });

  await t.test('txDelay is set even when the chip cannot be reached', () => {
    for (const nth of [0, 1]) {
      const radio = openRadio();
      sim.inject({ fault: 'spiMessage', nth });
      throwsWith(() => (radio.dataRate = DataRate.Kbps250), 'Spi(Other)');
      assert.equal(radio.txDelay, 505);
      assert.equal(chip().register(REG.RF_SETUP), 0x07);
    }
  });

  await t.test('the older variant refuses 250 kbps and changes nothing; its other rates are taken', () => {
    for (const [rate, refused, after, delay] of [
      [DataRate.Kbps250, true],
      [DataRate.Mbps2, false, 0x0f, 240],
      [DataRate.Mbps1, false, 0x07, 280],
    ]) {
      const radio = openRadio({ topology: olderVariant() });
      assert.equal(radio.isPlusVariant, false);
      radio.txDelay = 123;
      const lines = trafficOf(() => {
        if (refused) {
          throwsWith(() => (radio.dataRate = rate),
            'The nKavraL01 has no 250 kbps data rate (the nKavraL01+ has): the data rate is unchanged',
            'InvalidArg');
        } else {
          radio.dataRate = rate;
        }
      });
      if (refused) {
        assert.deepEqual(lines, []);
        assert.equal(radio.txDelay, 123);
        assert.equal(chip().register(REG.RF_SETUP), 0x07);
      } else {
        assert.deepEqual(lines, [read(REG.RF_SETUP, 0x07), write(REG.RF_SETUP, after)]);
        assert.equal(radio.txDelay, delay);
      }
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
      const radio = radioReading(REG.RF_SETUP, before);
      assert.deepEqual(trafficOf(() => (radio.paLevel = level)), [
        read(REG.RF_SETUP, before),
        write(REG.RF_SETUP, after),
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
      assert.equal(radioReading(REG.RF_SETUP, value).paLevel, level);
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
      const radio = radioReading(REG.RF_SETUP, before);
      assert.deepEqual(trafficOf(() => radio.setLna(enable)), [
        read(REG.RF_SETUP, before),
        write(REG.RF_SETUP, after),
      ]);
    }
  });

  await t.test('enumeration arguments are checked before any traffic', () => {
    const radio = openRadio();
    assert.deepEqual(
      trafficOf(() => {
        throwsWith(
          () => (radio.paLevel = 4),
          'value `4` does not match any variant of enum `PaLevel`',
          'InvalidArg',
        );
        throwsWith(
          () => (radio.paLevel = 'Max'),
          /^Failed to convert napi value into enum `PaLevel`\. NumberExpected, /,
          'NumberExpected',
        );
        throwsWith(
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
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => (radio.crcLength = length)), [write(REG.CONFIG, written)]);
    }
  });

  await t.test('the setter keeps the other CONFIG bits as cached, not as the chip has them', () => {
    const radio = radioReading(REG.CONFIG, 0x7d);
    assert.deepEqual(trafficOf(() => (radio.crcLength = CrcLength.Bit8)), [
      write(REG.CONFIG, 0x0a),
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
      const radio = radioReading(REG.CONFIG, value);
      assert.equal(radio.crcLength, length);
      assert.equal(radio.power, power);
      // Later CONFIG writes start from what was read.
      const expected = power ? [] : [write(REG.CONFIG, value | 0x02)];
      assert.deepEqual(trafficOf(() => radio.powerUp(0)), expected);
    }
  });

  await t.test('CRCO without EN_CRC is BinaryCorruption and leaves the cache alone', () => {
    for (const value of [0x04, 0x05, 0x74]) {
      const radio = radioReading(REG.CONFIG, value);
      throwsWith(() => radio.crcLength, 'BinaryCorruption');
      assert.equal(radio.power, true);
      assert.deepEqual(trafficOf(() => (radio.crcLength = CrcLength.Bit16)), [
        write(REG.CONFIG, 0x0e),
      ]);
    }
  });
});

test('addressLength', async (t) => {
  await t.test('the setter writes SETUP_AW, clamped to 2..5 bytes', () => {
    const radio = openRadio();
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
      assert.deepEqual(trafficOf(() => (radio.addressLength = value)), [write(REG.SETUP_AW, code)]);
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
      const radio = radioReading(REG.SETUP_AW, value);
      if (length === 'BinaryCorruption') throwsWith(() => radio.addressLength, length);
      else assert.equal(radio.addressLength, length);
    }
  });

  await t.test('a bus with nothing on it gives BinaryCorruption or the narrowest width', () => {
    for (const [floating, expected] of [
      [0xff, 'BinaryCorruption'],
      [0x00, 2],
    ]) {
      const radio = radioOnEmptyBus(floating);
      if (expected === 'BinaryCorruption') throwsWith(() => radio.addressLength, expected);
      else assert.equal(radio.addressLength, expected);
    }
  });
});

test('setAutoRetries writes SETUP_RETR with both fields clamped to 15', () => {
  const radio = openRadio();
  for (const [delay, count, written] of [
    [15, 20, 0xff],
    [0, 0, 0x00],
    [5, 15, 0x5f],
    [20, 3, 0xf3],
    [1, 255, 0x1f],
  ]) {
    assert.deepEqual(trafficOf(() => radio.setAutoRetries(delay, count)), [
      write(REG.SETUP_RETR, written),
    ]);
  }
  throwsWith(
    () => radio.setAutoRetries(1),
    /^Failed to convert napi value Undefined/,
    'NumberExpected',
  );
});

// A begun radio with acknowledgement payloads on (and so dynamic payloads).
function radioWithAckPayloads() {
  const radio = openRadio();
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
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => radio.setAutoAck(enable)), [write(REG.EN_AA, written)]);
    }
  });

  await t.test('disabling also switches acknowledgement payloads off', () => {
    const radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAck(false)), [
      write(REG.EN_AA, 0x00),
      read(REG.FEATURE, 0x06),
      write(REG.FEATURE, 0x04),
    ]);
    assert.equal(radio.ackPayloads, false);
    assert.equal(radio.dynamicPayloads, true);
    // Enabling again does not bring them back.
    assert.deepEqual(trafficOf(() => radio.setAutoAck(true)), [write(REG.EN_AA, 0x3f)]);
    assert.equal(radio.ackPayloads, false);
  });

  await t.test('enabling leaves acknowledgement payloads on', () => {
    const radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAck(true)), [write(REG.EN_AA, 0x3f)]);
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
      const radio = radioReading(REG.EN_AA, before);
      assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(pipe, enable)), [
        read(REG.EN_AA, before),
        write(REG.EN_AA, after),
      ]);
    }
  });

  await t.test('pipes above 5 are ignored', () => {
    const radio = openRadio();
    for (const pipe of [6, 7, 255]) {
      assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(pipe, true)), []);
    }
    throwsWith(() => radio.setAutoAckPipe(256, true), 'Failed to convert u32 to u8');
  });

  await t.test('only disabling pipe 0 switches acknowledgement payloads off', () => {
    let radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(1, false)), [
      read(REG.EN_AA, 0x3f),
      write(REG.EN_AA, 0x3d),
    ]);
    assert.equal(radio.ackPayloads, true);

    radio = radioWithAckPayloads();
    assert.deepEqual(trafficOf(() => radio.setAutoAckPipe(0, false)), [
      read(REG.EN_AA, 0x3f),
      read(REG.FEATURE, 0x06),
      write(REG.FEATURE, 0x04),
      write(REG.EN_AA, 0x3e), // from the EN_AA read before the FEATURE step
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
      const radio = radioReading(REG.FEATURE, before);
      assert.deepEqual(trafficOf(() => (radio.dynamicPayloads = enable)), [
        read(REG.FEATURE, before),
        write(REG.FEATURE, after),
        write(REG.DYNPD, dynpd),
      ]);
      assert.equal(radio.dynamicPayloads, (after & 0x04) !== 0);
      assert.equal(radio.ackPayloads, (after & 0x02) !== 0);
    }
  });

  await t.test('the getters answer from the cache without traffic', () => {
    const radio = openRadio();
    radio.dynamicPayloads = true;
    chip().override(REG.FEATURE, 0x00);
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
      const radio = radioReading(REG.FEATURE, before);
      const expected = [read(REG.FEATURE, before), write(REG.FEATURE, after)];
      if (dynpd !== null) expected.push(write(REG.DYNPD, dynpd));
      assert.deepEqual(trafficOf(() => (radio.ackPayloads = enable)), expected);
      assert.equal(radio.ackPayloads, enable === true);
      assert.equal(radio.dynamicPayloads, (after & 0x04) !== 0);
    }
  });

  await t.test('EN_AA is not touched', () => {
    const radio = openRadio();
    radio.setAutoAck(false);
    radio.ackPayloads = true;
    assert.equal(chip().register(REG.EN_AA), 0x00);
    assert.equal(chip().register(REG.FEATURE), 0x06);
    assert.equal(chip().register(REG.DYNPD), 0x3f);
  });
});

test('allowAskNoAck sets EN_DYN_ACK only', () => {
  for (const [before, enable, after] of [
    [0x00, true, 0x01],
    [0x06, true, 0x07],
    [0x07, false, 0x06],
    [0x01, '', 0x00],
  ]) {
    const radio = radioReading(REG.FEATURE, before);
    assert.deepEqual(trafficOf(() => radio.allowAskNoAck(enable)), [
      read(REG.FEATURE, before),
      write(REG.FEATURE, after),
    ]);
  }
});

test('payloadLength', async (t) => {
  await t.test('the setter writes all six pipes, clamped to 1..32', () => {
    const radio = openRadio();
    for (const [value, width] of [
      [0, 1],
      [1, 1],
      [17, 17],
      [32, 32],
      [40, 32],
      [255, 32],
    ]) {
      const pipes = [REG.RX_PW_P0, REG.RX_PW_P1, REG.RX_PW_P2, REG.RX_PW_P3, REG.RX_PW_P4, REG.RX_PW_P5];
      assert.deepEqual(
        trafficOf(() => (radio.payloadLength = value)),
        pipes.map((address) => write(address, width)),
      );
      assert.equal(radio.payloadLength, width);
    }
  });

  await t.test('the getter returns RX_PW_P0 as it reads', () => {
    for (const value of [1, 32, 0]) {
      const radio = radioReading(REG.RX_PW_P0, value);
      let length;
      assert.deepEqual(trafficOf(() => (length = radio.payloadLength)), [
        read(REG.RX_PW_P0, value),
      ]);
      assert.equal(length, value);
    }
  });

  await t.test('a failed pipe write stops the sequence', () => {
    const radio = openRadio();
    sim.inject({ fault: 'spiMessage', nth: 2 });
    const messages = trafficOf(() =>
      throwsWith(() => (radio.payloadLength = 8), 'Spi(Other)'),
    );
    assert.deepEqual(messages, [write(REG.RX_PW_P0, 8), write(REG.RX_PW_P1, 8), 'spi-failed 33 08']);
    assert.equal(chip().register(REG.RX_PW_P2), 32);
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
      const radio = openRadio();
      sim.inject({ fault: 'spiMessage', nth: sent - 1 });
      const messages = trafficOf(() => throwsWith(() => action(radio), 'Spi(Other)'));
      assert.equal(messages.length, sent);
      assert.match(messages[sent - 1], /^spi-failed /);
    });
  }
});

test('caches changed before a failure keep their new values', async (t) => {
  await t.test('crcLength: the cached CONFIG value', () => {
    const radio = openRadio();
    sim.inject({ fault: 'spiMessage', nth: 0 });
    throwsWith(() => (radio.crcLength = CrcLength.Disabled), 'Spi(Other)');
    // The next CONFIG write starts from the new CRC field.
    assert.deepEqual(trafficOf(() => radio.powerDown()), ['ce low', write(REG.CONFIG, 0x00)]);
  });

  await t.test('dynamicPayloads: the FEATURE bits, cached before the write', () => {
    const radio = openRadio();
    sim.inject({ fault: 'spiMessage', nth: 1 });
    throwsWith(() => (radio.dynamicPayloads = true), 'Spi(Other)');
    assert.equal(radio.dynamicPayloads, true);
  });

});

// A begun radio whose configuration enables pipe 0 at 01 02 03 04 05, so that
// asRx() writes RX_ADDR_P0 with as many bytes as the cached address length.
function radioWithPipe0() {
  const radio = openRadio();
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
    chip().setRegister(REG.SETUP_AW, 0);
    assert.equal(radio.addressLength, 2);
    assert.equal(pipe0WrittenByAsRx(radio), 'spi 2a 01 02');
  });

  await t.test('a getter that reads no width leaves it alone', () => {
    const radio = radioWithPipe0();
    radio.addressLength = 3;
    chip().override(REG.SETUP_AW, 0xff);
    throwsWith(() => radio.addressLength, 'BinaryCorruption');
    assert.equal(pipe0WrittenByAsRx(radio), 'spi 2a 01 02 03');
  });

  await t.test('a setter whose write fails leaves it alone', () => {
    const radio = radioWithPipe0();
    radio.addressLength = 3;
    sim.inject({ fault: 'spiMessage', nth: 0 });
    throwsWith(() => (radio.addressLength = 5), 'Spi(Other)');
    assert.equal(pipe0WrittenByAsRx(radio), 'spi 2a 01 02 03');
  });
});
