'use strict';
// An independent model of what BLE hardware does to an advertising PDU, used to check the
// module's packets from the outside: CRC-24, data whitening and the transceiver's bit order.

const SEED_BY_RF_CHANNEL = new Map([
  [2, 0x65], // BLE channel 37
  [26, 0x66], // BLE channel 38
  [80, 0x67], // BLE channel 39
]);

// The BLE advertising access address 0x8E89BED6, least significant byte first, each byte
// bit-reversed: the transceiver's 4-byte address for BLE packets.
const ACCESS_ADDRESS = Buffer.from([0x71, 0x91, 0x7d, 0x6b]);

function reverseBits(byte) {
  let out = 0;
  for (let i = 0; i < 8; i++) out = (out << 1) | ((byte >> i) & 1);
  return out;
}

// BLE CRC-24 over an LSB-first byte stream, computed bit by bit in the LFSR form of the
// Core Specification (Vol 6, Part B, 3.1.1); bit k of `state` is register position k.
function crc24(bytes) {
  let state = 0x555555; // position 0 holds the least significant bit of the preset
  for (const byte of bytes) {
    for (let i = 0; i < 8; i++) {
      const inBit = (byte >> i) & 1;
      const feedback = ((state >> 23) & 1) ^ inBit;
      state = (state << 1) & 0xffffff;
      if (feedback) state ^= 0x00065b;
    }
  }
  // Position 23 of the register goes out first: bit-reverse each output byte.
  return Buffer.from([
    reverseBits((state >> 16) & 0xff),
    reverseBits((state >> 8) & 0xff),
    reverseBits(state & 0xff),
  ]);
}

// BLE data whitening, x^7 + x^4 + 1, one 7-bit register seeded with 0x40 | channel index.
function whiten(bytes, rfChannel) {
  const out = Buffer.from(bytes);
  let lfsr = SEED_BY_RF_CHANNEL.get(rfChannel) ?? 0x65;
  for (let i = 0; i < out.length; i++) {
    for (let bit = 0; bit < 8; bit++) {
      if (lfsr & 1) {
        lfsr ^= 0x88;
        out[i] ^= 1 << bit;
      }
      lfsr >>= 1;
    }
  }
  return out;
}

// Plain PDU (header, payload, CRC) -> the 32 bytes the transceiver sends on rfChannel.
function toAir(plain, rfChannel) {
  const air = Buffer.alloc(32);
  whiten(plain, rfChannel).forEach((b, i) => {
    air[i] = reverseBits(b);
  });
  return air;
}

// The inverse over all 32 bytes.
function fromAir(air, rfChannel) {
  return whiten(Buffer.from(air, 0, 32).map(reverseBits), rfChannel);
}

// An advertising PDU followed by its CRC: header (ADV_NONCONN_IND with a random address unless
// told), length, advertiser address, then the AD bytes. `length` overrides the length byte
// (for malformed packets); the CRC then covers header + that many payload bytes.
function pdu({ header = 0x42, mac = [0x6e, 0x52, 0x46, 0x32, 0x34, 0x4c], ad = [], length } = {}) {
  const body = Buffer.from([...mac, ...ad]);
  const n = length ?? body.length;
  const head = Buffer.concat([Buffer.from([header, n]), body]);
  const covered = head.subarray(0, Math.min(head.length, 2 + n));
  return Buffer.concat([head, crc24(covered)]).subarray(0, 32);
}

module.exports = { ACCESS_ADDRESS, reverseBits, crc24, whiten, toAir, fromAir, pdu };
