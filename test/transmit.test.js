'use strict';
// The transmit path: write's framing and padding, send's sequence and its
// outcome, resend/rewrite, flushTx, getLastArc, and the bounded wait for a
// chip that never reports an outcome.

const test = require('node:test');
const assert = require('node:assert/strict');
const { DataRate, FifoState } = require('..');
const { sim, openRadio, radioOnEmptyBus } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { trace, trafficOf } = require('./helpers/trace');
const { hex } = require('./helpers/bytes');
const { throwsWith, endingWith } = require('./helpers/assert');

const PAYLOAD = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05]);
const TIMEOUT = {
  message: 'Transmission timed out: the chip reported neither TX_DS nor MAX_RT',
  code: 'GenericFailure',
};

function zeros(n) {
  return Array(n).fill('00');
}

// The bytes of a buffer as hex pairs.
function pairs(buffer) {
  return hex(buffer).split(' ').filter(Boolean);
}

// The command byte of a trace line of an SPI message.
const command = (line) => line.split(' ')[1];

test('write() pads to the static payload length', async (t) => {
  const cases = [
    { name: 'static 32, 5 bytes: padded to 32', dynamic: false, length: 32, payload: PAYLOAD,
      data: [...pairs(PAYLOAD), ...zeros(27)] },
    { name: 'dynamic, 5 bytes: sent as they are', dynamic: true, length: 32, payload: PAYLOAD,
      data: pairs(PAYLOAD) },
    { name: 'static 8, 20 bytes: all 20', dynamic: false, length: 8, payload: Buffer.alloc(20, 0x5a),
      data: Array(20).fill('5a') },
    { name: 'static 8, 3 bytes: padded to 8', dynamic: false, length: 8, payload: Buffer.from([7, 8, 9]),
      data: ['07', '08', '09', ...zeros(5)] },
    { name: 'static 32, 32 bytes: all 32', dynamic: false, length: 32,
      payload: Buffer.from(Array.from({ length: 32 }, (_, i) => i)),
      data: pairs(Buffer.from(Array.from({ length: 32 }, (_, i) => i))) },
    { name: 'dynamic, 32 bytes: all 32', dynamic: true, length: 32, payload: Buffer.alloc(32, 0xee),
      data: Array(32).fill('ee') },
    { name: 'static 4, 1 byte: padded to 4', dynamic: false, length: 4, payload: Buffer.from([0x42]),
      data: ['42', ...zeros(3)] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      radio.payloadLength = c.length;
      radio.dynamicPayloads = c.dynamic;
      const lines = trafficOf(() => assert.equal(radio.write(c.payload), true));
      assert.deepEqual(lines, ['spi 27 30', ['spi', 'a0', ...c.data].join(' '), 'ce high']);
    });
  }
});

test('WriteConfig: defaults, the no-ack command and strict booleans', async (t) => {
  const queued = (command) => ['spi 27 30', `spi ${command} ${hex(PAYLOAD)}`];
  const cases = [
    { name: 'no options', options: [], expected: [...queued('a0'), 'ce high'] },
    { name: 'undefined', options: [undefined], expected: [...queued('a0'), 'ce high'] },
    { name: 'null', options: [null], expected: [...queued('a0'), 'ce high'] },
    { name: '{}', options: [{}], expected: [...queued('a0'), 'ce high'] },
    { name: 'askNoAck: true', options: [{ askNoAck: true }], expected: [...queued('b0'), 'ce high'] },
    { name: 'startTx: false leaves CE alone', options: [{ startTx: false }], expected: queued('a0') },
    { name: 'askNoAck: undefined takes the default', options: [{ askNoAck: undefined, startTx: false }],
      expected: queued('a0') },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      radio.dynamicPayloads = true;
      assert.deepEqual(trafficOf(() => assert.equal(radio.write(PAYLOAD, ...c.options), true)), c.expected);
    });
  }
  const refused = [
    { options: { askNoAck: 1 }, suffix: ' on WriteConfig.askNoAck' },
    { options: { askNoAck: null }, suffix: ' on WriteConfig.askNoAck' },
    { options: { askNoAck: 'true', startTx: 0 }, suffix: ' on WriteConfig.askNoAck' },
    { options: { startTx: 'yes' }, suffix: ' on WriteConfig.startTx' },
  ];
  for (const c of refused) {
    await t.test(`refused: ${JSON.stringify(c.options)}`, () => {
      const radio = openRadio();
      sim.clearLog();
      throwsWith(() => radio.write(PAYLOAD, c.options), endingWith(c.suffix), 'BooleanExpected');
      assert.deepEqual(trace(sim.log(), ['spi', 'ce']), []);
    });
  }
  await t.test('a payload that is not a Buffer is refused before any traffic', () => {
    const radio = openRadio();
    sim.clearLog();
    assert.throws(() => radio.write('hello'), { message: /Buffer/ });
    assert.throws(() => radio.send(42), { message: /Buffer/ });
    assert.deepEqual(trace(sim.log(), ['spi', 'ce']), []);
  });
});

test('write() fills the three-entry FIFO without transmitting, then returns false', () => {
  const radio = openRadio();
  for (let i = 0; i < 3; i += 1) assert.equal(radio.write(PAYLOAD, { startTx: false }), true);
  const fourth = trafficOf(() => assert.equal(radio.write(PAYLOAD, { startTx: false }), false));
  assert.deepEqual(fourth, ['spi 27 30']);
  assert.equal(chip().txFifo().length, 3);
  assert.equal(radio.getFifoState(true), FifoState.Full);
  // A full FIFO is no reason to refuse startTx either: false, CE untouched.
  assert.deepEqual(trafficOf(() => assert.equal(radio.write(PAYLOAD), false)), ['spi 27 30']);
});

test('in the receive role no payload is written', async (t) => {
  await t.test('send() throws NotAsTxError after CE low and FLUSH_TX', () => {
    const radio = openRadio();
    radio.asRx();
    const lines = trafficOf(() =>
      assert.throws(() => radio.send(PAYLOAD), { message: 'NotAsTxError', code: 'GenericFailure' }));
    assert.deepEqual(lines, ['ce low', 'spi e1']);
  });
  await t.test('write() throws NotAsTxError and sends nothing', () => {
    const radio = openRadio();
    radio.asRx();
    const lines = trafficOf(() => assert.throws(() => radio.write(PAYLOAD), { message: 'NotAsTxError' }));
    assert.deepEqual(lines, []);
  });
  await t.test('resend() returns false without any traffic', () => {
    const radio = openRadio();
    radio.asRx();
    assert.deepEqual(trafficOf(() => assert.equal(radio.resend(), false)), []);
  });
});

test('send() without a receiver: false after the retries, the payload kept', () => {
  const radio = openRadio();
  radio.setAutoRetries(2, 5);
  const lines = trafficOf(() => assert.equal(radio.send(PAYLOAD), false));
  assert.deepEqual(lines.slice(0, 6), [
    'ce low', 'spi e1', 'spi 27 30', `spi a0 ${hex(PAYLOAD)} ${zeros(27).join(' ')}`, 'ce high', 'sleep 10000',
  ]);
  assert.ok(lines.length > 7);
  assert.deepEqual(new Set(lines.slice(6)), new Set(['spi ff']));
  assert.deepEqual(radio.getStatusFlags(), { rxDr: false, txDs: false, txDf: true });
  assert.equal(radio.getLastArc(), 5);
  assert.equal(chip().txFifo().length, 1);
  // The next send flushes the abandoned payload first.
  const again = trafficOf(() => radio.send(Buffer.from([9])));
  assert.deepEqual(again.slice(0, 2), ['ce low', 'spi e1']);
  assert.equal(chip().txFifo().length, 1);
});

test('send() at the longest settings is not cut short by the bound', () => {
  // 15 retries at the longest delay at 250 kbps with 32-byte payloads: the
  // longest a transmission can take.
  const radio = openRadio();
  radio.dataRate = DataRate.Kbps250;
  radio.setAutoRetries(15, 15);
  sim.setLogging(false);
  const start = sim.now();
  try {
    assert.equal(radio.send(Buffer.alloc(32, 0xa5)), false);
  } finally {
    sim.setLogging(true);
  }
  assert.equal(radio.getLastArc(), 15);
  assert.ok(sim.now() - start > 60e6, 'sixteen attempts of about 6 ms each');
});

test('askNoAck, or no automatic acknowledgement, is sent without a receiver', async (t) => {
  await t.test('send(buf, true) with askNoAck allowed', () => {
    const radio = openRadio();
    radio.allowAskNoAck(true);
    const lines = trafficOf(() => assert.equal(radio.send(PAYLOAD, true), true));
    assert.equal(command(lines[3]), 'b0');
    assert.equal(radio.getStatusFlags().txDs, true);
  });
  await t.test('send(buf) with automatic acknowledgement off', () => {
    const radio = openRadio();
    radio.setAutoAck(false);
    assert.equal(radio.send(PAYLOAD), true);
    assert.equal(radio.getLastArc(), 0);
  });
  await t.test('the second argument is taken by truthiness; null and undefined mean false', () => {
    const radio = openRadio();
    radio.allowAskNoAck(true);
    radio.setAutoAck(false);
    const commands = [undefined, null, 0, 1, 'yes'].map(
      (flag) => command(trafficOf(() => radio.send(PAYLOAD, flag))[3]));
    assert.deepEqual(commands, ['a0', 'a0', 'a0', 'b0', 'b0']);
  });
});

test('rewrite() pulses without waiting; resend() waits for the outcome', () => {
  const radio = openRadio();
  radio.setAutoRetries(1, 2);
  assert.equal(radio.send(PAYLOAD), false);
  assert.deepEqual(trafficOf(() => radio.rewrite()), ['ce low', 'spi 27 30', 'spi e3', 'ce high']);
  sim.advance(50e6);
  const lines = trafficOf(() => assert.equal(radio.resend(), false));
  // FIFO_STATUS first: the transmit FIFO holds the payload (TX_REUSE set by rewrite).
  assert.deepEqual(lines.slice(0, 6), ['read 17 -> 41', 'ce low', 'spi 27 30', 'spi e3', 'ce high', 'sleep 10000']);
  assert.deepEqual(new Set(lines.slice(6)), new Set(['spi ff']));
  assert.equal(radio.getStatusFlags().txDf, true);
  assert.equal(radio.getLastArc(), 2);
});

// A Buffer with nothing in it, or whose memory went to another owner.
function detached() {
  const memory = new ArrayBuffer(8);
  const buffer = Buffer.from(memory);
  structuredClone(memory, { transfer: [memory] });
  return buffer;
}

test('nothing to send is refused at once, with no traffic', async (t) => {
  const EMPTY = 'The payload is empty (or its Buffer detached): there is nothing to send';
  const cases = [
    ['send', (radio, payload) => radio.send(payload)],
    ['write', (radio, payload) => radio.write(payload)],
    ['write without startTx', (radio, payload) => radio.write(payload, { startTx: false })],
    ['writeAckPayload', (radio, payload) => radio.writeAckPayload(1, payload)],
  ];
  for (const [name, call] of cases) {
    for (const [kind, payload] of [['empty', () => Buffer.alloc(0)], ['detached', detached]]) {
      await t.test(`${name}, ${kind}`, () => {
        const radio = openRadio();
        radio.dynamicPayloads = true;
        radio.ackPayloads = true;
        sim.clearLog();
        throwsWith(() => call(radio, payload()), EMPTY, 'InvalidArg');
        assert.deepEqual(trace(sim.log()), []);
        assert.equal(chip().txFifo().length, 0);
      });
    }
  }
  await t.test('write, detached by an option getter', () => {
    const radio = openRadio();
    const memory = new ArrayBuffer(8);
    const payload = Buffer.from(memory);
    const options = { get askNoAck() { structuredClone(memory, { transfer: [memory] }); return false; } };
    throwsWith(() => radio.write(payload, options), EMPTY, 'InvalidArg');
    assert.deepEqual(trace(sim.log()), []);
  });
});

test('resend() with an empty transmit FIFO is false after one FIFO_STATUS read', () => {
  const radio = openRadio();
  assert.deepEqual(trafficOf(() => assert.equal(radio.resend(), false)), ['read 17 -> 11']);
});

test('flushTx() and getLastArc() are one transaction each', () => {
  const radio = openRadio();
  radio.write(PAYLOAD, { startTx: false });
  assert.deepEqual(trafficOf(() => radio.flushTx()), ['spi e1']);
  assert.equal(chip().txFifo().length, 0);
  chip().setRegister(REG.OBSERVE_TX, 0x37);
  assert.deepEqual(trafficOf(() => assert.equal(radio.getLastArc(), 7)), ['read 08 -> 37']);
});

test('the wait for an outcome is bounded', async (t) => {
  await t.test('a bus with nothing attached never reports TX_DS or MAX_RT', () => {
    const radio = radioOnEmptyBus(0);
    sim.setLogLimit(8);
    const start = sim.now();
    try {
      assert.throws(() => radio.send(PAYLOAD), TIMEOUT);
    } finally {
      sim.setLogLimit(1000000);
    }
    const last = sim.log();
    assert.ok(last.every((e) => e.kind === 'spi' && hex(e.tx) === 'ff' && hex(e.rx) === '00'));
    // Longer than any real transmission (about 0.1 s at the longest settings).
    assert.ok(sim.now() - start > 100e6);
    // The radio object stays usable.
    assert.doesNotThrow(() => radio.flushTx());
    assert.throws(() => radio.resend(), TIMEOUT);
  });
  await t.test('a no-ack payload the chip drops while EN_DYN_ACK is clear', () => {
    const radio = openRadio();
    sim.setLogging(false);
    try {
      assert.throws(() => radio.send(PAYLOAD, true), TIMEOUT);
    } finally {
      sim.setLogging(true);
    }
    assert.equal(chip().txFifo().length, 0);
  });
});

test('an SPI failure inside the poll ends send() with that error', () => {
  const radio = openRadio();
  radio.setAutoRetries(15, 15);
  // FLUSH_TX, the STATUS write and the payload are messages 0 to 2; polls follow.
  sim.inject({ fault: 'spiMessage', nth: 6 });
  assert.throws(() => radio.send(PAYLOAD), { message: 'Spi(Other)', code: 'GenericFailure' });
});
