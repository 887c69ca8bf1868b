'use strict';
// The capture file (`kavra-sim --pcap FILE`, `pcap(path)`): pcapng with BLE
// advertisements as Bluetooth LE link-layer packets (link type 256) and every
// other packet as its on-air bits (link type 147). The file is taken apart
// here block by block, and checked with tshark when it is installed.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const kavra = require('..');
const { sim, openPair } = require('./helpers/radios');
const { ACCESS_ADDRESS, crc24, toAir, pdu } = require('./helpers/ble-air');
const { run, tempDir } = require('./helpers/process');

const LINKTYPE_BLE_LL_WITH_PHDR = 256;
const LINKTYPE_USER0 = 147;
const BLE_ACCESS_ADDRESS = Buffer.from([0xd6, 0xbe, 0x89, 0x8e]); // 0x8E89BED6, on-air order
const LE_DEWHITENED = 0x0001;
const LE_REFERENCE_AA_VALID = 0x0010;
const LE_CRC_CHECKED = 0x0400;
const LE_CRC_VALID = 0x0800;
// RF_CH of the transceiver -> RF channel of the pseudo-header, (MHz - 2402) / 2.
const PHDR_CHANNEL = { 2: 0, 26: 12, 80: 39 };

const dir = tempDir('capture');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// pcapng in little-endian order: the section header, the interfaces and the
// enhanced packet blocks with their options.
function parsePcapng(file) {
  const buf = fs.readFileSync(file);
  const blocks = [];
  for (let at = 0; at < buf.length; ) {
    const type = buf.readUInt32LE(at);
    const length = buf.readUInt32LE(at + 4);
    assert.ok(length >= 12 && length % 4 === 0 && at + length <= buf.length, `block at ${at}`);
    assert.equal(buf.readUInt32LE(at + length - 4), length, 'the trailing length repeats the leading one');
    blocks.push({ type, body: buf.subarray(at + 8, at + length - 4) });
    at += length;
  }
  const options = (body) => {
    const found = new Map();
    for (let at = 0; at + 4 <= body.length; ) {
      const code = body.readUInt16LE(at);
      const length = body.readUInt16LE(at + 2);
      if (code === 0) break;
      found.set(code, body.subarray(at + 4, at + 4 + length));
      at += 4 + Math.ceil(length / 4) * 4;
    }
    return found;
  };
  const [section, ...rest] = blocks;
  assert.equal(section.type, 0x0a0d0d0a);
  assert.equal(section.body.readUInt32LE(0), 0x1a2b3c4d, 'byte-order magic');
  assert.deepEqual([section.body.readUInt16LE(4), section.body.readUInt16LE(6)], [1, 0]);
  const interfaces = [];
  const packets = [];
  for (const { type, body } of rest) {
    if (type === 1) {
      const opts = options(body.subarray(8));
      interfaces.push({ linkType: body.readUInt16LE(0), name: String(opts.get(2)), tsresol: opts.get(9)?.[0] });
    } else if (type === 6) {
      const captured = body.readUInt32LE(12);
      assert.equal(body.readUInt32LE(16), captured, 'nothing was cut');
      const time = body.readUInt32LE(4) * 2 ** 32 + body.readUInt32LE(8);
      const comment = options(body.subarray(20 + Math.ceil(captured / 4) * 4)).get(1);
      packets.push({ interface: body.readUInt32LE(0), time, data: body.subarray(20, 20 + captured), comment: comment && String(comment) });
    } else {
      assert.fail(`unexpected block type ${type}`);
    }
  }
  return { interfaces, packets };
}

// A BLE link-layer record: pseudo-header, access address, PDU, CRC.
function parseBle(data) {
  const length = data[10 + 4 + 1];
  return {
    channel: data[0],
    referenceAccessAddress: data.readUInt32LE(4),
    flags: data.readUInt16LE(8),
    accessAddress: data.subarray(10, 14),
    pdu: data.subarray(14, 14 + 2 + length),
    crc: data.subarray(14 + 2 + length),
  };
}

// One capture of everything the tests below look at: a link exchange with
// acknowledgements, an advertising event on the three channels, and two
// foreign packets in BLE form, one damaged in the air and one with a bad CRC.
function record(file) {
  const { a, b } = openPair();
  sim.pcap(file);
  sim.clearCapture();

  b.openRxPipe(1, Buffer.from('1Node'));
  b.asRx();
  sim.advance(200_000);
  a.asTx(Buffer.from('1Node'));
  assert.equal(a.send(Buffer.from('hello')), true);

  a.withConfig(kavra.bleConfig());
  a.asTx();
  const ble = new kavra.FakeBle(a);
  ble.name = 'kavra';
  const battery = new kavra.BatteryService();
  battery.data = 77;
  for (let hop = 0; hop < 3; hop++) {
    assert.equal(ble.send(battery.buffer), true);
    ble.hopChannel();
  }

  const foreign = (payload) =>
    sim.transmit({ channel: 26, dataRate: 0, address: ACCESS_ADDRESS, payload, crcLength: 0, shockburst: true });
  // The longest advertisement there is room for: every payload bit is covered by the CRC.
  const good = pdu({ ad: [0x02, 0x01, 0x06, 17, 0x09, ...Buffer.from('a complete name!')] });
  assert.equal(good.length, 32);
  sim.setLoss({ corrupt: 1, seed: 3 });
  foreign(toAir(good, 26));
  sim.advance(1_000_000);
  sim.setLoss({});
  const badCrc = Buffer.from(good);
  badCrc[badCrc.length - 1] ^= 0x01;
  foreign(toAir(badCrc, 26));
  sim.advance(1_000_000);
  sim.pcap(null);
  return { capture: sim.capture(), mac: Buffer.from(ble.macAddress), battery: battery.buffer, good };
}

const file = path.join(dir, 'air.pcapng');
const { capture, mac, battery, good } = record(file);
const { interfaces, packets } = parsePcapng(file);
const blePackets = packets.filter((p) => p.interface === 0).map((p) => ({ ...p, ...parseBle(p.data) }));
const airPackets = packets.filter((p) => p.interface === 1);

test('the file declares a BLE and a raw interface with nanosecond time stamps', () => {
  assert.deepEqual(interfaces, [
    { linkType: LINKTYPE_BLE_LL_WITH_PHDR, name: 'ble', tsresol: 9 },
    { linkType: LINKTYPE_USER0, name: 'air', tsresol: 9 },
  ]);
  assert.equal(packets.length, capture.length, 'every packet on air is in the file');
  assert.deepEqual(packets.map((p) => p.time), capture.map((p) => p.start));
});

test('the exchange goes to the raw interface as its on-air bits, with a comment', () => {
  const link = capture.filter((p) => !p.shockburst);
  assert.equal(link.length, 2, 'the payload and its acknowledgement');
  assert.deepEqual(airPackets.slice(0, 2).map((p) => p.data), link.map((p) => p.raw));
  assert.match(airPackets[0].comment, /^channel 76, 1 Mbps, from 0\.0, address 0x65646f4e31$/);
  assert.match(airPackets[1].comment, /^channel 76, 1 Mbps, from 0\.1, address 0x65646f4e31, acknowledgement$/);
});

test('advertisements become BLE link-layer packets with channel, access address and a valid CRC', () => {
  const sent = blePackets.slice(0, 3);
  assert.deepEqual(sent.map((p) => p.channel), [PHDR_CHANNEL[2], PHDR_CHANNEL[26], PHDR_CHANNEL[80]]);
  for (const p of sent) {
    assert.equal(p.referenceAccessAddress, 0x8e89bed6);
    assert.deepEqual(p.accessAddress, BLE_ACCESS_ADDRESS);
    assert.equal(p.flags, LE_DEWHITENED | LE_REFERENCE_AA_VALID | LE_CRC_CHECKED | LE_CRC_VALID);
    assert.equal(p.pdu[0], 0x42, 'ADV_NONCONN_IND with a random address');
    assert.deepEqual(p.pdu.subarray(2, 8), mac);
    // Flags, the name "kavra" and the battery level, as the module built them.
    const ad = Buffer.concat([Buffer.from([2, 1, 5, 6, 8]), Buffer.from('kavra'), battery]);
    assert.deepEqual(p.pdu.subarray(8), ad);
    assert.deepEqual(p.crc, crc24(p.pdu), 'the CRC of an independent model');
    assert.equal(p.comment, 'from 0.0');
  }
});

test('a damaged advertisement is recorded with its CRC checked and found wrong', () => {
  const [corrupted, badCrc] = blePackets.slice(3);
  assert.equal(corrupted.channel, 12);
  assert.equal(corrupted.flags & (LE_CRC_CHECKED | LE_CRC_VALID), LE_CRC_CHECKED);
  assert.equal(corrupted.comment, 'from foreign, corrupted');
  assert.deepEqual(badCrc.pdu, good.subarray(0, good.length - 3));
  assert.equal(badCrc.flags & (LE_CRC_CHECKED | LE_CRC_VALID), LE_CRC_CHECKED);
  assert.equal(blePackets.length, 5);
});

test('a packet at the access address that is no advertisement stays raw', () => {
  const p = path.join(dir, 'other.pcapng');
  sim.pcap(p);
  sim.clearCapture();
  // The enhanced format, and the old format on a channel BLE does not advertise on.
  sim.transmit({ channel: 2, dataRate: 0, address: ACCESS_ADDRESS, payload: Buffer.alloc(32) });
  sim.advance(1_000_000);
  sim.transmit({ channel: 40, dataRate: 0, address: ACCESS_ADDRESS, payload: Buffer.alloc(32), crcLength: 0, shockburst: true });
  sim.advance(1_000_000);
  sim.pcap(null);
  const parsed = parsePcapng(p);
  assert.deepEqual(parsed.packets.map((x) => x.interface), [1, 1]);
  assert.deepEqual(parsed.packets.map((x) => x.data), sim.capture().map((x) => x.raw));
  assert.match(parsed.packets[1].comment, /^channel 40, 1 Mbps, from foreign, address 0x6b7d9171, old format$/);
});

const tshark = run('tshark', ['--version']);
test('tshark reads the file and decodes the advertisements', { skip: tshark.status !== 0 && 'tshark is not installed' }, () => {
  const r = run('tshark', ['-r', file, '-T', 'fields', '-e', 'frame.interface_id', '-e', 'btle.advertising_header.pdu_type', '-e', 'btcommon.eir_ad.entry.device_name', '-e', 'btle.crc.incorrect', '-e', '_ws.malformed']);
  assert.equal(r.status, 0, r.stderr);
  const rows = r.stdout.trim().split('\n').map((line) => line.split('\t'));
  const ble = rows.filter(([iface]) => iface === '0');
  assert.equal(ble.length, 5);
  for (const [, type, name, crcIncorrect, malformed] of ble.slice(0, 3)) {
    assert.equal(Number(type), 2, 'ADV_NONCONN_IND');
    assert.equal(name, 'kavra');
    assert.equal(crcIncorrect ?? '', '');
    assert.equal(malformed ?? '', '');
  }
});
