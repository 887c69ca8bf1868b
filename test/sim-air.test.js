'use strict';
// The emulated chips and the air between them, driven only by raw register
// traffic: a C program (sim/test-programs/air_radios.c) opens /dev/spidev0.0,
// /dev/spidev0.1 and the CE lines on /dev/gpiochip0 itself, with no module in
// between, and prints what it saw and the capture of the air as JSON.

// Packet times are stated exactly, the same every run: the programs run in
// the deterministic time model.
require('./helpers/time').deterministicPrograms();

const test = require('node:test');
const assert = require('node:assert/strict');
const { compileTestProgram, onSimulator } = require('./helpers/process');
const { STATUS_BITS } = require('./helpers/chip');
const { bytes } = require('./helpers/bytes');
const { reverseBits } = require('./helpers/ble-air');

const { TX_DS, MAX_RT, RX_DR } = STATUS_BITS;
const US = 1000;
// The program's address register holds 11 22 33 44 55, least significant byte first.
const ON_AIR_ADDRESS = Buffer.from([0x55, 0x44, 0x33, 0x22, 0x11]);

let program;

test.before(() => {
  program = compileTestProgram('air_radios', { flags: ['-Werror'] });
});

// Each run is a fresh process, so a fresh virtual world with the default
// topology: radio 0.0 on CE line 22, radio 0.1 on CE line 24.
function run(...args) {
  const r = onSimulator(program, args);
  assert.equal(r.status, 0, `air_radios ${args.join(' ')} failed:\n${r.stderr}`);
  return JSON.parse(r.stdout);
}

// TX_DS or MAX_RT, the outcome of a transmission.
const outcome = (status) => status & (TX_DS | MAX_RT);
const fromA = (capture) => capture.filter((p) => p.source === '0.0');
const fromB = (capture) => capture.filter((p) => p.source === '0.1');

// The raw on-air bits of an enhanced packet taken apart, most significant bit first.
function bitsOf(raw) {
  const bits = [];
  for (const byte of bytes(raw)) for (let i = 7; i >= 0; i--) bits.push((byte >> i) & 1);
  return bits;
}

function take(bits, at, count) {
  let value = 0;
  for (let i = 0; i < count; i++) value = value * 2 + bits[at + i];
  return value;
}

function crc16(bits) {
  let crc = 0xffff;
  for (const bit of bits) {
    const feedback = ((crc >> 15) & 1) ^ bit;
    crc = (crc << 1) & 0xffff;
    if (feedback) crc ^= 0x1021;
  }
  return crc;
}

function parseEnhanced(raw, width) {
  const bits = bitsOf(raw);
  const address = [];
  for (let i = 0; i < width; i++) address.push(take(bits, 8 + 8 * i, 8));
  const control = 8 + 8 * width;
  const length = take(bits, control, 6);
  const payload = [];
  for (let i = 0; i < length; i++) payload.push(take(bits, control + 9 + 8 * i, 8));
  const crcAt = control + 9 + 8 * length;
  return {
    preamble: take(bits, 0, 8),
    address: Buffer.from(address),
    length,
    pid: take(bits, control + 6, 2),
    noAck: take(bits, control + 8, 1) === 1,
    payload: Buffer.from(payload),
    crc: take(bits, crcAt, 16),
    computed: crc16(bits.slice(8, crcAt)),
  };
}

test('two radios exchange payloads with automatic acknowledgement and an ack payload', () => {
  const { first, second, capture } = run('exchange');

  assert.deepEqual(first.b, [{ pipe: 1, payload: Buffer.from('hello').toString('hex') }]);
  assert.equal(first.aStatus & (TX_DS | RX_DR | MAX_RT), TX_DS | RX_DR,
    'acknowledged, ack payload arrived');
  assert.equal((first.aStatus >> 1) & 7, 0, 'the ack payload is on pipe 0');
  assert.deepEqual(first.a, [{ pipe: 0, payload: Buffer.from('ack-1').toString('hex') }]);
  assert.equal(first.aObserve, 0, 'no retransmission, nothing lost');
  assert.equal(first.bStatus & (TX_DS | RX_DR), TX_DS | RX_DR, 'the receiver\'s ack payload left');
  assert.equal(first.bFifo & 0x10, 0x10, 'the receiver\'s transmit FIFO is empty again');

  // Without a queued ack payload the acknowledgement is empty.
  assert.equal(second.aStatus & (TX_DS | RX_DR | MAX_RT), TX_DS);
  assert.deepEqual(second.a, []);
  assert.equal(second.bStatus & TX_DS, 0);
  assert.deepEqual(second.b, [{ pipe: 1, payload: Buffer.from('again').toString('hex') }]);

  assert.deepEqual(capture.map((p) => [p.source, p.ack]),
    [['0.0', false], ['0.1', true], ['0.0', false], ['0.1', true]]);
  const [packet, ack, next] = capture;
  assert.equal(ack.pid, packet.pid, 'the acknowledgement carries the packet id');
  assert.equal(next.pid, (packet.pid + 1) % 4, 'a new payload gets the next packet id');
  assert.equal(ack.start - packet.end, 130 * US, 'the receiver answers 130 us after the packet');
  assert.deepEqual(bytes(ack.payload), Buffer.from('ack-1'));
});

test('packets on air: address most significant byte first, control field, CRC-16 CCITT', () => {
  const { capture } = run('exchange');
  for (const p of capture) {
    const air = parseEnhanced(p.raw, 5);
    assert.deepEqual(air.address, ON_AIR_ADDRESS);
    assert.equal(air.preamble, 0x55, 'alternating into the first address bit (0)');
    assert.equal(air.length, bytes(p.payload).length);
    assert.deepEqual(air.payload, bytes(p.payload), 'payload bytes in buffer order');
    assert.equal(air.pid, p.pid);
    assert.equal(air.noAck, false);
    assert.equal(air.crc, air.computed, 'CRC over address, control field and payload');
    assert.equal(air.crc, p.crc);
    // 1 Mbps: one microsecond a bit.
    assert.equal(p.end - p.start, (8 + 40 + 9 + 8 * air.length + 16) * US);
  }
});

test('no receiver: MAX_RT after ARC retransmissions spaced (ARD + 1) x 250 us', () => {
  const result = run('max-rt'); // ARD 3, ARC 4
  assert.equal(outcome(result.first.status), MAX_RT);
  assert.equal(result.first.observe, 0x14, 'PLOS_CNT 1, ARC_CNT 4');
  assert.equal(result.first.fifo & 0x10, 0, 'the payload stays in the transmit FIFO');

  const sent = fromA(result.capture);
  assert.equal(sent.length, 5, 'the packet and four retransmissions, nothing while MAX_RT is set');
  assert.ok(sent.every((p) => p.pid === sent[0].pid && p.payload === '01020304' && !p.ack));
  for (let i = 1; i < sent.length; i++) {
    assert.equal(sent[i].start - sent[i - 1].end, 1000 * US, `gap before retransmission ${i}`);
  }

  assert.equal(result.second.status & MAX_RT, MAX_RT);
  assert.equal(result.second.observe, 0x24, 'PLOS_CNT 2; ARC_CNT counts the new attempt afresh');
  assert.equal(result.afterRfCh.observe, 0x04, 'a write of RF_CH clears PLOS_CNT only');
  assert.equal(result.total, 10);
});

test('dynamic payload lengths, and a static pipe that takes only its own width', () => {
  const result = run('dynamic');
  assert.deepEqual(result.dynamic.map(outcome), [TX_DS, TX_DS, TX_DS]);
  assert.deepEqual(result.received.map((r) => [r.pipe, bytes(r.payload).length]),
    [[1, 1], [1, 7], [1, 32]]);
  assert.equal(bytes(result.received[2].payload)[31], 0x40 + 64 + 31);
  assert.equal(outcome(result.static5), MAX_RT, '5 bytes to a pipe of width 4 are lost');
  assert.equal(outcome(result.static4), TX_DS);
  assert.deepEqual(result.pipe2, [{ pipe: 2, payload: '04040404' }]);
});

test('a retransmission with the same packet id and CRC is acknowledged, not stored', () => {
  const result = run('duplicate');
  assert.equal(result.status & MAX_RT, MAX_RT, 'the sender never heard an acknowledgement');
  assert.equal(result.received.length, 1);
  const sent = fromA(result.capture);
  const acks = fromB(result.capture);
  assert.equal(sent.length, 4, 'the packet and ARC = 3 retransmissions');
  assert.equal(acks.length, 4, 'every copy was acknowledged');
  assert.ok(acks.every((p) => p.ack && p.pid === sent[0].pid));
  assert.equal(result.next & TX_DS, TX_DS);
  assert.deepEqual(result.nextReceived.map((r) => bytes(r.payload).toString()), ['new-one\0']);
});

test('without acknowledgement and retries the old format goes on air (the BLE shape)', () => {
  const { status, received, forced, capture } = run('shockburst');
  assert.equal(outcome(status), TX_DS, 'sent without waiting for anyone');
  assert.equal(received.length, 1);
  assert.equal(bytes(received[0].payload).length, 32);

  const [ble, withAck] = capture;
  assert.equal(ble.shockburst, true);
  assert.equal(ble.crcLength, 0);
  const raw = bytes(ble.raw);
  // Preamble, the access address most significant byte first, the payload as written.
  assert.deepEqual(raw.subarray(0, 5), Buffer.from([0x55, 0x6b, 0x7d, 0x91, 0x71]));
  assert.deepEqual(raw.subarray(5), bytes(ble.payload));
  // Read least significant bit first, as a BLE receiver does: 0x8E89BED6.
  assert.deepEqual(raw.subarray(1, 5).map(reverseBits), Buffer.from([0xd6, 0xbe, 0x89, 0x8e]));
  assert.equal(ble.end - ble.start, (8 + 32 + 256) * US);

  // EN_AA forces a CRC even with EN_CRC clear, and the enhanced format returns.
  assert.equal(forced & MAX_RT, MAX_RT);
  assert.equal(withAck.shockburst, false);
  assert.equal(withAck.crcLength, 1);
});

test('power-up, the CE pulse and settling take their times', () => {
  const r = run('timing');
  const [first, second, third] = r.capture;
  assert.equal(r.capture.length, 3, 'a CE pulse of 5 us sent nothing');
  assert.equal(outcome(r.shortPulse), 0);
  // The oscillator needs 1.5 ms, then the transmitter settles for 130 us;
  // CE was already high, so the transmission waited for the oscillator.
  assert.ok(first.start >= r.beforePowerUp + 1630 * US);
  assert.ok(first.start <= r.afterPowerUp + 1630 * US);
  assert.equal(second.start, r.pulse + 130 * US, 'a 10 us pulse starts it, 130 us later');
  assert.equal(third.start, r.written + 130 * US, 'with CE high the payload write starts it');
  assert.deepEqual([r.first, r.second, r.third].map(outcome), [TX_DS, TX_DS, TX_DS]);
  // 2 Mbps, the reset data rate: half a microsecond a bit.
  assert.equal(first.end - first.start, (8 + 40 + 9 + 32 + 16) * 500);
});

test('REUSE_TX_PL sends the last payload again on each CE pulse until a new write', () => {
  const r = run('reuse');
  assert.deepEqual([r.sent, ...r.pulses, r.after].map(outcome), [TX_DS, TX_DS, TX_DS, TX_DS]);
  assert.equal(r.reusedFifo & 0x50, 0x40, 'TX_REUSE set, the payload back at the head');
  assert.equal(r.writtenFifo & 0x50, 0x00, 'W_TX_PAYLOAD ends the reuse and replaces the payload');
  assert.equal(r.afterFifo & 0x10, 0x10);
  const sent = fromA(r.capture);
  assert.deepEqual(sent.map((p) => bytes(p.payload).toString()),
    ['reuse-me', 'reuse-me', 'next-one']);
  assert.equal(sent[0].pid, sent[1].pid, 'a reused payload keeps its packet id');
  assert.notEqual(sent[2].pid, sent[1].pid);
  assert.equal(fromB(r.capture).length, 3, 'every copy was acknowledged');
  // The receiver took the reused copies as retransmissions of the first.
  assert.deepEqual(r.received.map((x) => bytes(x.payload).toString()), ['reuse-me', 'next-one']);
});

test('overlapping transmissions on one channel collide; the retransmission gets through', () => {
  const r = run('collision');
  const foreign = r.capture.find((p) => p.source === 'foreign');
  const [collided, retransmitted] = fromA(r.capture);
  assert.ok(foreign.start < collided.end && foreign.end > collided.start, 'they overlapped');
  assert.ok(retransmitted.start >= collided.end);
  assert.equal(r.status & TX_DS, TX_DS);
  assert.equal(r.observe & 0x0f, 1, 'one retransmission');
  assert.equal(fromB(r.capture).length, 1, 'only the retransmission was acknowledged');
  assert.deepEqual(r.received.map((x) => x.payload), [Buffer.from('collide\0').toString('hex')]);
});

test('RPD latches after 40 us of a carrier on the channel; a carrier sends no packets', () => {
  const result = run('rpd');
  assert.deepEqual(result, {
    quiet: 0,
    after30us: 0,
    foreign: 1,
    latched: 1,
    reentered: 0,
    besideChannel: 0,
    onChannel: 1,
    bFifo: 0x11,
    capture: [],
  });
});

test('loss and corruption follow the seed; retries deliver every payload once', async (t) => {
  const first = run('loss', '0.3', '0', '7');
  await t.test('the same seed gives the same air', () => {
    assert.deepEqual(run('loss', '0.3', '0', '7'), first);
  });
  await t.test('another seed gives another pattern', () => {
    const other = run('loss', '0.3', '0', '8');
    assert.notDeepEqual(other.capture.map((p) => p.lost), first.capture.map((p) => p.lost));
  });
  await t.test('lost packets are retransmitted', () => {
    assert.ok(first.capture.some((p) => p.lost));
    assert.ok(first.outcomes.some((o) => o.arc > 0));
    assert.ok(first.outcomes.every((o) => o.status & TX_DS));
    assert.deepEqual(first.received, [...Array(20).keys()]);
  });
  await t.test('corrupted packets fail the CRC and are sent again', () => {
    const corrupted = run('loss', '0', '0.3', '5');
    assert.ok(corrupted.capture.some((p) => p.corrupted));
    assert.deepEqual(corrupted.received, [...Array(20).keys()]);
    for (const p of corrupted.capture.filter((c) => c.corrupted)) {
      const air = parseEnhanced(p.raw, 5);
      const clean = air.crc === air.computed && air.address.equals(ON_AIR_ADDRESS);
      assert.equal(clean, false, 'the flipped bit shows in the raw bits');
    }
  });
});
