'use strict';
// FakeBle on emulated radios: the packets it hands to the radio, its settings, and
// advertisements going from one radio to another on the three advertising channels.

const test = require('node:test');
const assert = require('node:assert/strict');

const kavra = require('..');
const { sim, RADIO_B, blePair, bleAdvertiser, receive } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { payloadsWritten, registerWrites } = require('./helpers/trace');
const { throwsWith } = require('./helpers/assert');
const { bytes } = require('./helpers/bytes');
const { collectGarbage } = require('./helpers/gc');
const air = require('./helpers/ble-air');

const { FakeBle, RadioConfig, BatteryService, TemperatureService, UrlService, BlePayload } = kavra;
const { PaLevel, CrcLength, DataRate, bleConfig } = kavra;

const padded = (data) => Buffer.concat([data, Buffer.alloc(32 - data.length)]);
const scannerChip = () => chip(RADIO_B.spidev);
const DEFAULT_MAC = [0x6e, 0x52, 0x46, 0x32, 0x34, 0x4c];
const FLAGS = [0x02, 0x01, 0x05];

// The plain advertisement (header, payload, CRC) of the last payload written on a channel.
function lastPlain(channel) {
  const written = payloadsWritten();
  assert.ok(written.length > 0, 'a payload was written to the radio');
  return air.fromAir(written.at(-1), channel);
}

test('bleConfig holds the BLE advertising settings', async (t) => {
  await t.test('as a RadioConfig record', () => {
    const config = bleConfig();
    assert.ok(config instanceof RadioConfig);
    assert.notEqual(bleConfig(), config, 'a new record on every call');
    const fields = {
      crcLength: CrcLength.Disabled,
      rxDr: true,
      txDs: true,
      txDf: true,
      autoRetryCount: 0,
      autoRetryDelay: 0,
      addressLength: 4,
      dataRate: DataRate.Mbps1,
      paLevel: PaLevel.Max,
      lnaEnable: true,
      channel: 2,
      payloadLength: 32,
      autoAck: 0,
      ackPayloads: false,
      dynamicPayloads: false,
      askNoAck: false,
    };
    for (const [field, value] of Object.entries(fields)) assert.equal(config[field], value, field);
    assert.deepEqual(config.txAddress, bytes('71 91 7D 6B E7'));
    const pipes = [
      [0, 'E7 E7 E7 E7 E7', false],
      [1, '71 91 7D 6B C2', true],
      [2, 'C3 91 7D 6B C2', false],
      [5, 'C6 91 7D 6B C2', false],
    ];
    for (const [pipe, address, enabled] of pipes) {
      assert.deepEqual(config.getRxAddress(pipe), bytes(address), `pipe ${pipe}`);
      assert.equal(config.isRxPipeEnabled(pipe), enabled, `pipe ${pipe}`);
    }
  });

  await t.test('as written to the chip', () => {
    blePair();
    const registers = [
      ['EN_AA', 0x00],
      ['EN_RXADDR', 0x03],
      ['SETUP_AW', 0x02],
      ['SETUP_RETR', 0x00],
      ['RF_CH', 0x02],
      ['RF_SETUP', 0x07],
      ['RX_PW_P1', 32],
      ['DYNPD', 0x00],
      ['FEATURE', 0x00],
    ];
    for (const [name, value] of registers) assert.equal(chip().register(REG[name]), value, name);
    assert.equal(chip().register(REG.CONFIG) & 0x0c, 0, 'CONFIG: no CRC');
    assert.deepEqual(chip().register(REG.TX_ADDR).subarray(0, 4), air.ACCESS_ADDRESS, 'TX_ADDR');
    assert.deepEqual(chip().register(REG.RX_ADDR_P1).subarray(0, 4), air.ACCESS_ADDRESS, 'RX_ADDR_P1');
  });
});

// The examples' advertisements: before whitening, and as handed to the radio on each channel
// (the zero bytes after them are left out here).
const VECTORS = [
  {
    what: 'no name, no TX power, no service data',
    setup() {},
    data: '',
    plain: '42 09 6E 52 46 32 34 4C 02 01 05 E7 E3 92',
    onRadio: {
      2: 'F3 DB 9C CF DE A9 4A 3F EE 0C 28 F5 AE A7',
      26: '29 33 54 4E F8 37 AB C3 98 25 55 A5 19 3B',
      80: 'BA 7C 24 B0 C3 23 15 6B C3 EB 03 C5 C3 D3',
    },
  },
  {
    what: 'name abc, TX power at Max, a battery level',
    setup(ble) {
      ble.name = 'abc';
      ble.showPaLevel = true;
    },
    data: '04 16 0F 18 55',
    plain: '42 16 6E 52 46 32 34 4C 02 01 05 02 0A 00 04 08 61 62 63 04 16 0F 18 55 72 99 F0',
    onRadio: {
      2: 'F3 23 9C CF DE A9 4A 3F EE 0C 28 52 39 EE 3F D7 E4 D1 13 2B 11 3A D4 B1 13 80 1F',
      26: '29 CB 54 4E F8 37 AB C3 98 25 55 02 8E 72 93 16 51 00 82 29 5C 07 17 49 FF D2 E5',
      80: 'BA 84 24 B0 C3 23 15 6B C3 EB 03 62 54 9A 5B 97 77 9E 63 D5 2A 2E 6A 19 48 4E 49',
    },
  },
];

test('advertisements as handed to the radio on channels 2, 26 and 80', async (t) => {
  for (const vector of VECTORS) {
    await t.test(vector.what, () => {
      const { advertiser } = blePair();
      vector.setup(advertiser);
      for (const channel of [2, 26, 80]) {
        assert.equal(chip().register(REG.RF_CH), channel);
        sim.clearLog();
        sim.clearCapture();
        assert.equal(advertiser.send(bytes(vector.data)), true);

        const written = payloadsWritten();
        assert.equal(written.length, 1);
        assert.deepEqual(written[0], padded(bytes(vector.onRadio[channel])), `channel ${channel}`);
        const plain = bytes(vector.plain);
        assert.deepEqual(air.fromAir(written[0], channel).subarray(0, plain.length), plain);
        const [packet] = sim.capture();
        assert.equal(packet.channel, channel);
        assert.deepEqual(packet.payload, written[0]);

        advertiser.hopChannel();
      }
    });
  }
});

test('the TX Power Level structure follows the PA level', () => {
  const { tx, advertiser } = blePair();
  advertiser.showPaLevel = true;
  for (const [level, power] of [
    [PaLevel.Min, 0xee],
    [PaLevel.Low, 0xf4],
    [PaLevel.High, 0xfa],
    [PaLevel.Max, 0x00],
  ]) {
    tx.paLevel = level;
    assert.equal(advertiser.send(Buffer.alloc(0)), true);
    const plain = lastPlain(2);
    assert.equal(plain[1], 12);
    assert.deepEqual([...plain.subarray(11, 14)], [0x02, 0x0a, power]);
  }
});

test('name', async (t) => {
  // [name set, name read back, name AD structure on air]
  const cases = [
    ['abc', 'abc', '04 08 61 62 63'],
    ['kavra-radio1', 'kavra-radi', '0B 08 6B 61 76 72 61 2D 72 61 64 69'],
    // Cut at byte 10 inside the two bytes of é.
    ['123456789\u00e9', '123456789\ufffd', '0B 08 31 32 33 34 35 36 37 38 39 C3'],
    ['\u20acuro', '\u20acuro', '07 08 E2 82 AC 75 72 6F'],
    ['', null, ''],
  ];
  for (const [name, readBack, structure] of cases) {
    await t.test(JSON.stringify(name), () => {
      const { advertiser } = blePair();
      advertiser.name = 'old name';
      advertiser.name = name;
      assert.equal(advertiser.name, readBack);
      assert.equal(advertiser.send(Buffer.alloc(0)), true);
      const ad = bytes(structure);
      const plain = lastPlain(2);
      assert.equal(plain[1], 9 + ad.length);
      assert.deepEqual(plain.subarray(11, 11 + ad.length), ad);
    });
  }

  await t.test('a name that is not a string is refused', () => {
    const { advertiser } = blePair();
    advertiser.name = 'abc';
    throwsWith(() => {
      advertiser.name = 42;
    }, /^Failed to convert napi value Number/, 'StringExpected');
    assert.equal(advertiser.name, 'abc');
  });
});

test('macAddress', async (t) => {
  await t.test('default, and what goes on air', () => {
    const { advertiser } = blePair();
    assert.deepEqual(advertiser.macAddress, DEFAULT_MAC);
    for (const address of [
      Buffer.from([1, 2, 3, 4, 5, 6]),
      new Uint8Array([0xc0, 0xff, 0xee, 0x00, 0x11, 0x22]),
    ]) {
      advertiser.macAddress = address;
      assert.deepEqual(advertiser.macAddress, [...address]);
      advertiser.send(Buffer.alloc(0));
      assert.deepEqual(lastPlain(2).subarray(2, 8), Buffer.from(address));
    }
  });

  await t.test('bytes after the sixth are ignored', () => {
    const { advertiser } = blePair();
    advertiser.macAddress = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]);
    assert.deepEqual(advertiser.macAddress, [1, 2, 3, 4, 5, 6]);
  });

  await t.test('refused values keep the address', () => {
    const { advertiser } = blePair();
    const refusals = [
      [Buffer.from([1, 2, 3, 4, 5]), 'A MAC address needs 6 bytes, got 5', 'InvalidArg'],
      [Buffer.alloc(0), 'A MAC address needs 6 bytes, got 0', 'InvalidArg'],
      [new Int8Array(6), 'Expected Uint8Array, got 0', 'InvalidArg'],
      [[1, 2, 3, 4, 5, 6], 'Get TypedArray info failed', 'InvalidArg'],
    ];
    for (const [value, message, code] of refusals) {
      throwsWith(() => {
        advertiser.macAddress = value;
      }, message, code);
      assert.deepEqual(advertiser.macAddress, DEFAULT_MAC);
    }
  });
});

test('showPaLevel takes the truthiness of its value', () => {
  const { advertiser } = blePair();
  assert.equal(advertiser.showPaLevel, false);
  const values = [['false', true], [0, false], [1, true], [null, false], [{}, true]];
  for (const [value, shown] of values) {
    advertiser.showPaLevel = value;
    assert.equal(advertiser.showPaLevel, shown, String(value));
  }
});

test('lenAvailable and advertisements that do not fit', async (t) => {
  // [settings, hint length, room left]
  const cases = [
    [{}, 0, 18],
    [{ showPaLevel: true }, 0, 15],
    [{ name: 'abc' }, 0, 13],
    [{ name: '0123456789', showPaLevel: true }, 0, 3],
    [{ name: '0123456789', showPaLevel: true }, 4, -1],
    [{}, 18, 0],
    [{}, 20, -2],
    [{}, 146, -128],
    [{}, 147, -128], // saturated
    [{}, 1000, -128],
  ];
  for (const [settings, length, room] of cases) {
    await t.test(`${JSON.stringify(settings)} with ${length} bytes: ${room}`, () => {
      const { advertiser } = blePair();
      Object.assign(advertiser, settings);
      const data = Buffer.alloc(length, 0xab);
      assert.equal(advertiser.lenAvailable(data), room);

      sim.clearLog();
      assert.equal(advertiser.send(data), room >= 0);
      if (room >= 0) {
        assert.equal(lastPlain(2)[1], 27 - room);
      } else {
        assert.deepEqual(payloadsWritten(), []);
        const commands = sim.log().filter((e) => e.kind === 'spi').map((e) => e.tx[0]);
        const reads = settings.showPaLevel ? [REG.RF_SETUP, REG.RF_CH] : [REG.RF_CH];
        assert.deepEqual(commands, reads, 'only RF_SETUP and RF_CH were read');
      }
    });
  }

  await t.test('a hint that is not a Uint8Array is refused', () => {
    const { advertiser } = blePair();
    throwsWith(() => advertiser.lenAvailable('abc'), 'Get TypedArray info failed', 'InvalidArg');
    throwsWith(() => advertiser.lenAvailable(), 'Get TypedArray info failed', 'InvalidArg');
    throwsWith(
      () => advertiser.send(new Uint16Array(2)),
      'Expected Uint8Array, got 4',
      'InvalidArg',
    );
  });
});

test('hopChannel', async (t) => {
  await t.test('goes round the advertising channels', () => {
    const { advertiser } = blePair();
    const seen = [chip().register(REG.RF_CH)];
    for (let i = 0; i < 4; i++) {
      advertiser.hopChannel();
      seen.push(chip().register(REG.RF_CH));
    }
    assert.deepEqual(seen, [2, 26, 80, 2, 26]);
  });

  await t.test('leaves any other channel as it is', () => {
    const { tx, advertiser } = blePair();
    tx.channel = 76;
    sim.clearLog();
    assert.equal(advertiser.hopChannel(), undefined);
    assert.equal(chip().register(REG.RF_CH), 76);
    assert.deepEqual(registerWrites(REG.RF_CH), []);
  });

  await t.test('a failed read writes nothing', () => {
    const { advertiser } = blePair();
    sim.inject({ fault: 'spiMessage', nth: 0, device: '0.0' });
    throwsWith(() => advertiser.hopChannel(), 'Spi(Other)', 'GenericFailure');
    assert.deepEqual(registerWrites(REG.RF_CH), []);
    assert.equal(chip().register(REG.RF_CH), 2);
  });
});

test('FakeBle refuses what is not a Kavra', async (t) => {
  await t.test('in the constructor', () => {
    blePair();
    const message =
      'Unwrap value [kavra_node::radio::interface::Kavra] from class Reference failed';
    for (const value of [undefined, {}, 42, bleConfig(), new BatteryService()]) {
      throwsWith(() => new FakeBle(value), message, 'InvalidArg');
    }
  });

  await t.test('as `this` of its members', () => {
    const { tx, advertiser } = blePair();
    const message = 'Failed to unwrap exclusive reference of `FakeBle` type from napi value';
    for (const other of [{}, tx, new UrlService()]) {
      throwsWith(() => FakeBle.prototype.hopChannel.call(other), message, 'InvalidArg');
      throwsWith(() => FakeBle.prototype.send.call(other, Buffer.alloc(0)), message, 'InvalidArg');
    }
    assert.equal(FakeBle.prototype.lenAvailable.call(advertiser, Buffer.alloc(0)), 18);
  });

  await t.test('construction touches no hardware', () => {
    const { tx } = blePair();
    const before = sim.log().length;
    const ble = new FakeBle(tx);
    const again = new FakeBle(tx); // several may share one radio
    assert.equal(sim.log().length, before);
    assert.ok(ble instanceof FakeBle && again instanceof FakeBle);
  });
});

test('a FakeBle keeps its Kavra alive, and only as long as it lives', async () => {
  const collect = () => collectGarbage(5);
  const spidevOpen = () => sim.openDescriptors().some((d) => d.path === '/dev/spidev0.0');

  let { advertiser } = bleAdvertiser();
  await collect();
  assert.ok(spidevOpen(), 'the Kavra only the FakeBle refers to is still there');
  assert.equal(advertiser.send(Buffer.alloc(0)), true);

  advertiser = null;
  await collect();
  assert.ok(!spidevOpen(), 'with the FakeBle gone, the Kavra is collected and its devices closed');
});

test('send fails in the receive role and on a failing bus', () => {
  const { scanner, advertiser } = blePair();
  throwsWith(() => scanner.send(Buffer.alloc(0)), 'NotAsTxError', 'GenericFailure');
  sim.clearLog();
  sim.inject({ fault: 'spiMessage', nth: 0, device: '0.0' });
  throwsWith(() => advertiser.send(Buffer.alloc(0)), 'Spi(Other)', 'GenericFailure');
  assert.deepEqual(payloadsWritten(), []);
});

function battery(level) {
  const service = new BatteryService();
  service.data = level;
  return service;
}

function temperature(degrees) {
  const service = new TemperatureService();
  service.data = degrees;
  return service;
}

function url(text) {
  const service = new UrlService();
  service.data = text;
  return service;
}

// One advertisement per channel, between them every service kind, names and TX power.
const ON_AIR = [
  {
    channel: 2,
    name: 'ab',
    showPaLevel: false,
    services: () => [battery(85), temperature(-5)],
    expect: { shortName: 'ab', txPower: null, battery: 85, temperature: -5, url: null },
  },
  {
    channel: 26,
    name: '',
    showPaLevel: true,
    services: () => [url('https://www.example.com/')],
    expect: {
      shortName: null,
      txPower: 0,
      battery: null,
      temperature: null,
      url: 'https://www.example.com/',
    },
  },
  {
    channel: 80,
    name: 'kavra',
    showPaLevel: true,
    services: () => [temperature(36.6)],
    expect: {
      shortName: 'kavra',
      txPower: 0,
      battery: null,
      temperature: 36.59000015258789,
      url: null,
    },
  },
];

test('advertisements go from one radio to another on the three channels', () => {
  const link = blePair();
  const { advertiser, scanner } = link;
  const mac = [0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6];
  advertiser.macAddress = Buffer.from(mac);

  for (const { channel, name, showPaLevel, services, expect } of ON_AIR) {
    assert.equal(chip().register(REG.RF_CH), channel);
    assert.equal(scannerChip().register(REG.RF_CH), channel);
    advertiser.name = name;
    advertiser.showPaLevel = showPaLevel;
    const data = Buffer.concat(services().map((s) => s.buffer));
    assert.ok(advertiser.lenAvailable(data) >= 0);
    assert.equal(advertiser.send(data), true);

    const payload = receive(link);
    assert.ok(payload instanceof BlePayload, `an advertisement arrived on channel ${channel}`);
    assert.deepEqual(payload.macAddress, Buffer.from(mac));
    assert.equal(payload.shortName, expect.shortName);
    assert.equal(payload.txPower, expect.txPower);
    assert.equal(payload.batteryCharge?.data ?? null, expect.battery);
    assert.equal(payload.temperature?.data ?? null, expect.temperature);
    assert.equal(payload.url?.data ?? null, expect.url);
    if (expect.battery !== null) assert.ok(payload.batteryCharge instanceof BatteryService);
    if (expect.temperature !== null) assert.ok(payload.temperature instanceof TemperatureService);
    if (expect.url !== null) assert.ok(payload.url instanceof UrlService);

    advertiser.hopChannel();
    scanner.hopChannel();
  }
});

// Where the simulator flipped a bit of a packet's 32 bytes, or -1 when it hit the address.
function flippedByte(packet) {
  const onAir = packet.raw.subarray(packet.raw.length - 32);
  return onAir.findIndex((byte, i) => byte !== packet.payload[i]);
}

test('a corrupted advertisement reads as null', () => {
  const link = blePair();
  sim.setLoss({ corrupt: 1, seed: 3 });
  const packetLength = 2 + 14 + 3; // header, address, flags, battery level, CRC
  let corruptedReads = 0;
  for (let level = 0; level < 20; level++) {
    sim.clearCapture();
    link.advertiser.send(battery(level).buffer);
    const payload = receive(link);
    const [packet] = sim.capture();
    assert.ok(packet.corrupted);
    const flipped = flippedByte(packet);
    if (flipped < 0) {
      assert.equal(payload, undefined, 'a damaged address keeps the packet from the scanner');
    } else if (flipped < packetLength) {
      assert.equal(payload, null, `bit flipped in byte ${flipped}`);
      corruptedReads++;
    } else {
      // The zero bytes after the CRC are no part of the advertisement.
      assert.equal(payload.batteryCharge.data, level, `bit flipped in byte ${flipped}`);
    }
  }
  assert.ok(corruptedReads > 0, 'some damaged advertisements reached the scanner');
});

test('an advertisement whitened for another channel reads as null', () => {
  const link = blePair();
  link.advertiser.hopChannel(); // to 26
  link.advertiser.send(Buffer.alloc(0));
  const [forChannel26] = payloadsWritten();
  // De-whitened with the seed of channel 2, the length byte is 30.
  assert.equal(air.fromAir(forChannel26, 2)[1], 30);

  const transmit = (channel) =>
    sim.transmit({
      channel,
      dataRate: 0,
      address: air.ACCESS_ADDRESS,
      payload: forChannel26,
      crcLength: 0,
    });
  transmit(2);
  assert.equal(receive(link), null);

  link.scanner.hopChannel(); // to 26: now it fits
  transmit(26);
  assert.deepEqual(receive(link).macAddress, Buffer.from(DEFAULT_MAC));
});

// Received advertisements, built outside the module, put into the scanner's receive FIFO.
function deliver(link, plain, channel = 2) {
  scannerChip().pushRx(1, air.toAir(plain, channel));
  return link.scanner.read();
}

function fields(payload) {
  return {
    shortName: payload.shortName,
    txPower: payload.txPower,
    battery: payload.batteryCharge?.buffer ?? null,
    temperature: payload.temperature?.buffer ?? null,
    url: payload.url?.buffer ?? null,
  };
}

const NOTHING = { shortName: null, txPower: null, battery: null, temperature: null, url: null };

test('decoding received advertisements', async (t) => {
  const cases = [
    {
      what: 'TX power, a name and a battery level',
      ad: [...FLAGS, 0x02, 0x0a, 0xee, 0x04, 0x08, 0x61, 0x62, 0x63, 0x04, 0x16, 0x0f, 0x18, 0x55],
      expect: { txPower: -18, shortName: 'abc', battery: bytes('04 16 0F 18 55') },
    },
    { what: 'the address alone', ad: [], expect: {} },
    { what: 'the flags alone', ad: FLAGS, expect: {} },
    {
      what: 'two names: the later one counts, Complete Local Name too',
      ad: [0x04, 0x08, 0x61, 0x62, 0x63, 0x03, 0x09, 0x78, 0x79],
      expect: { shortName: 'xy' },
    },
    {
      what: 'a long name is cut at 10 bytes, malformed UTF-8 replaced',
      ad: [0x0c, 0x09, 0x61, 0xff, ...Buffer.from('bcdefghijk')],
      expect: { shortName: 'a\ufffdbcdefghi' },
    },
    {
      what: 'two battery levels: the later one counts',
      ad: [0x04, 0x16, 0x0f, 0x18, 0x10, 0x04, 0x16, 0x0f, 0x18, 0x20],
      expect: { battery: bytes('04 16 0F 18 20') },
    },
    {
      what: 'a negative temperature',
      ad: [0x07, 0x16, 0x09, 0x18, 0x0c, 0xfe, 0xff, 0xfe],
      expect: { temperature: bytes('07 16 09 18 0C FE FF FE') },
    },
    {
      what: 'an Eddystone URL',
      ad: [...bytes('0A 16 AA FE 10 E7 02 61 62 63 08')],
      expect: { url: bytes('0A 16 AA FE 10 E7 02 61 62 63 08') },
    },
    {
      what: 'unknown UUIDs and AD types are ignored',
      ad: [0x04, 0x16, 0x0d, 0x18, 0x55, 0x03, 0xff, 0x01, 0x02],
      expect: {},
    },
    {
      what: 'structures too short for their fields are ignored',
      ad: [0x03, 0x16, 0x0f, 0x18, 0x06, 0x16, 0x09, 0x18, 0, 0, 0, 0x01, 0x0a, 0x02, 0x16, 0x0f],
      expect: {},
    },
    {
      what: 'a length byte of 0 ends the walk, keeping what came before',
      ad: [0x04, 0x08, 0x61, 0x62, 0x63, 0x00, 0x02, 0x0a, 0xee],
      expect: { shortName: 'abc' },
    },
    {
      what: 'a structure reaching past the 32 bytes ends the walk',
      ad: [0x04, 0x08, 0x61, 0x62, 0x63, 0x13, 0x0a, 0xee],
      expect: { shortName: 'abc' },
    },
    {
      what: 'a structure may reach into the CRC',
      ad: [0x04, 0x0a, 0xee],
      expect: { txPower: -18 },
    },
  ];
  for (const { what, ad, expect } of cases) {
    await t.test(what, () => {
      const link = blePair();
      const mac = [9, 8, 7, 6, 5, 4];
      const payload = deliver(link, air.pdu({ mac, ad }));
      assert.ok(payload instanceof BlePayload);
      assert.deepEqual(payload.macAddress, Buffer.from(mac));
      assert.deepEqual(fields(payload), { ...NOTHING, ...expect });
    });
  }

  await t.test('decoded values of the services', () => {
    const link = blePair();
    const ad = [
      ...bytes('04 16 0F 18 55'),
      ...bytes('07 16 09 18 0C FE FF FE'),
      ...bytes('0A 16 AA FE 10 F4 02 61 62 63 08'),
    ].slice(0, 21); // the URL structure runs into the CRC and the zeros after it
    const payload = deliver(link, air.pdu({ ad }));
    assert.equal(payload.batteryCharge.data, 85);
    assert.equal(payload.temperature.data, -5);
    assert.equal(payload.url.paLevel, -12);
    assert.equal(payload.url.buffer.length, 11);
  });

  await t.test('URL structures of unusual length', () => {
    const link = blePair();
    const short = deliver(link, air.pdu({ ad: [0x03, 0x16, 0xaa, 0xfe] }));
    assert.deepEqual(short.url.buffer, bytes('03 16 AA FE'));
    assert.equal(short.url.data, '');

    const long = [0x14, 0x16, 0xaa, 0xfe, 0x10, 0xe7, ...Buffer.alloc(15, 0x61)];
    const payload = deliver(link, air.pdu({ ad: long }));
    assert.deepEqual(payload.url.buffer, Buffer.from(long.slice(0, 18)));
    assert.equal(payload.url.data, '');
  });

  await t.test('service objects are new and independent on every call', () => {
    const link = blePair();
    const payload = deliver(link, air.pdu({ ad: [0x04, 0x16, 0x0f, 0x18, 0x55] }));
    const first = payload.batteryCharge;
    first.data = 1;
    assert.notEqual(payload.batteryCharge, first);
    assert.equal(payload.batteryCharge.data, 85);
  });

  await t.test('the PDU type is not examined', () => {
    const link = blePair();
    const payload = deliver(link, air.pdu({ header: 0x40, ad: [0x04, 0x08, 0x61, 0x62, 0x63] }));
    assert.equal(payload.shortName, 'abc');
  });
});

test('received payloads that do not check out read as null', async (t) => {
  const good = air.pdu({ ad: [...FLAGS, 0x04, 0x08, 0x61, 0x62, 0x63] });
  const flipped = Buffer.from(good);
  flipped[12] ^= 0x10;
  const badCrc = Buffer.from(good);
  badCrc[good.length - 1] ^= 0x01;
  const cases = [
    ['a flipped bit in the payload', flipped],
    ['a wrong CRC', badCrc],
    ['a length byte of 28', Buffer.concat([Buffer.from([0x42, 28]), Buffer.alloc(30)])],
    ['a length byte of 255', Buffer.concat([Buffer.from([0x42, 255]), Buffer.alloc(30)])],
    ['an empty FIFO (all zero bytes)', null],
  ];
  for (const [what, plain] of cases) {
    await t.test(what, () => {
      const link = blePair();
      if (plain === null) assert.equal(link.scanner.read(), null);
      else assert.equal(deliver(link, plain), null);
    });
  }

  await t.test('the same packet unchanged decodes', () => {
    assert.equal(deliver(blePair(), good).shortName, 'abc');
  });
});
