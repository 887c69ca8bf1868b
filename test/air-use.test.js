'use strict';
// Air use in virtual time: how much of the air a transmitter fills with
// 32-byte payloads under automatic acknowledgement, at each data rate,
// against the limit the chip's timing allows. Virtual time makes these
// figures exact and the same on every machine.
//
// The expected timing is written here from the chip's documentation, not
// taken from the simulator:
//   - a packet on air is the preamble (1 byte), the address (5 bytes here),
//     the 9-bit packet control field (6-bit payload length, 2-bit packet
//     id, no-ack flag), the payload and the CRC (2 bytes here), sent at
//     1 Mbps, 2 Mbps or 250 kbps;
//   - the transmitter's PLL settles for 130 us before every packet;
//   - the receiver turns round for 130 us, then sends the acknowledgement:
//     the same packet with no payload.
// One payload therefore takes at least settling + packet + turnaround +
// acknowledgement; its inverse is the limit in payloads per second.
//
// The figures are exact in the deterministic time model only: in real time
// a loaded machine leaves the transmit FIFO empty between writes.

require('./helpers/time').deterministic();

const test = require('node:test');
const assert = require('node:assert/strict');
const kavra = require('..');
const { sim, RADIO_A, RADIO_B, openPair, pipeLink } = require('./helpers/radios');

const PREAMBLE_BITS = 8;
const ADDRESS_BYTES = 5;
const PACKET_CONTROL_BITS = 9;
const CRC_BYTES = 2;
const PAYLOAD_BYTES = 32;
const SETTLE_NS = 130_000;
const TURNAROUND_NS = 130_000;

const RATES = [
  { name: '1 Mbps', dataRate: kavra.DataRate.Mbps1, bitNs: 1000 },
  { name: '2 Mbps', dataRate: kavra.DataRate.Mbps2, bitNs: 500 },
  { name: '250 kbps', dataRate: kavra.DataRate.Kbps250, bitNs: 4000 },
];

// The write stream keeps the transmit FIFO full: it must fill at least this
// share of the limit.
const STREAM_SHARE = 0.95;

const ADDRESS = Buffer.from('air01');
const PAYLOAD = Buffer.from(Array.from({ length: PAYLOAD_BYTES }, (_, i) => i));

function airNs(rate, payloadBytes) {
  const bits = PREAMBLE_BITS + 8 * ADDRESS_BYTES + PACKET_CONTROL_BITS + 8 * payloadBytes + 8 * CRC_BYTES;
  return bits * rate.bitNs;
}

const periodNs = (rate) => SETTLE_NS + airNs(rate, PAYLOAD_BYTES) + TURNAROUND_NS + airNs(rate, 0);
const limitPerSecond = (rate) => 1e9 / periodNs(rate);

// Radio A transmits to radio B at `rate` with automatic acknowledgement
// (16-bit CRC, 5-byte addresses, 32-byte payloads: the defaults), both
// settled; the capture starts empty. Nothing reads the log, which the
// streams would fill.
function link(rate) {
  const { a: tx, b: rx } = openPair();
  sim.setLogging(false);
  for (const radio of [tx, rx]) {
    radio.dataRate = rate.dataRate;
    radio.setAutoAck(true);
  }
  pipeLink(tx, rx, ADDRESS);
  sim.clearCapture();
  return { tx, rx };
}

// The data packets and acknowledgements on air since `link`.
function onAir() {
  const packets = sim.capture();
  return {
    data: packets.filter((p) => p.source === RADIO_A.spidev && !p.ack),
    acks: packets.filter((p) => p.source === RADIO_B.spidev && p.ack),
  };
}

const payloadsFor = (rate) => (rate.bitNs === 4000 ? 500 : 1000);

test('a packet and its acknowledgement take the documented time on air', async (t) => {
  for (const rate of RATES) {
    await t.test(rate.name, () => {
      const { tx } = link(rate);
      assert.equal(tx.send(PAYLOAD), true);
      const { data, acks } = onAir();
      assert.equal(data.length, 1);
      assert.equal(acks.length, 1);
      assert.equal(data[0].end - data[0].start, airNs(rate, PAYLOAD_BYTES), 'the data packet');
      assert.equal(acks[0].end - acks[0].start, airNs(rate, 0), 'the acknowledgement');
      assert.equal(acks[0].start - data[0].end, TURNAROUND_NS, "the receiver's turnaround");
    });
  }
});

test('a write stream fills the air to the limit', async (t) => {
  for (const rate of RATES) {
    await t.test(rate.name, (tt) => {
      const { tx, rx } = link(rate);
      const payloads = payloadsFor(rate);
      const t0 = sim.now();
      let queued = 0;
      while (queued < payloads) {
        if (tx.write(PAYLOAD)) queued++;
        else rx.flushRx();
      }
      while (tx.getFifoState(true) !== kavra.FifoState.Empty) rx.flushRx();
      const seconds = (sim.now() - t0) / 1e9;
      const { data, acks } = onAir();
      assert.equal(acks.length, payloads, 'every payload acknowledged');
      assert.equal(data.length, payloads, 'none sent twice');
      const share = acks.length / seconds / limitPerSecond(rate);
      tt.diagnostic(`${(acks.length / seconds).toFixed(1)} payloads a second of ${limitPerSecond(rate).toFixed(1)}`);
      assert.ok(share >= STREAM_SHARE, `${(share * 100).toFixed(1)} % of the limit, at least ${STREAM_SHARE * 100} % expected`);
      assert.ok(share <= 1, `${(share * 100).toFixed(1)} % of the limit: faster than the air allows`);
    });
  }
});

test('a send loop delivers every payload within the limit', async (t) => {
  for (const rate of RATES) {
    await t.test(rate.name, (tt) => {
      const { tx, rx } = link(rate);
      const payloads = payloadsFor(rate);
      const t0 = sim.now();
      for (let i = 0; i < payloads; i++) {
        assert.equal(tx.send(PAYLOAD), true, `payload ${i} acknowledged`);
        rx.flushRx();
      }
      const seconds = (sim.now() - t0) / 1e9;
      const { data, acks } = onAir();
      assert.equal(data.length, payloads, 'none sent twice');
      assert.equal(acks.length, payloads);
      // Each packet after the first waits for its settling after the last
      // acknowledgement ended.
      for (let i = 1; i < data.length; i++) {
        assert.ok(data[i].start - acks[i - 1].end >= SETTLE_NS, `packet ${i} starts before the PLL settled`);
      }
      const share = payloads / seconds / limitPerSecond(rate);
      tt.diagnostic(`${(payloads / seconds).toFixed(1)} payloads a second of ${limitPerSecond(rate).toFixed(1)}`);
      assert.ok(share <= 1, `${(share * 100).toFixed(1)} % of the limit: faster than the air allows`);
    });
  }
});
