'use strict';
// The transmit path: write's framing and padding, send's sequence and its
// outcome, resend/rewrite, flushTx, getLastArc, and the bounded wait for a
// chip that never reports an outcome.

const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, kavra, RADIO_A, hex, begunRadio, traced } = require('./helpers/driver-b-radio');

const { Kavra, DataRate, FifoState } = kavra;
const PAYLOAD = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05]);
const TIMEOUT = {
  message: 'Transmission timed out: the chip reported neither TX_DS nor MAX_RT',
  code: 'GenericFailure',
};

function zeros(n) {
  return Array(n).fill('00');
}

function bytes(buffer) {
  return hex(buffer).split(' ').filter(Boolean);
}

test('write() pads to the static payload length, never cuts below 32 bytes', async (t) => {
  const cases = [
    { name: 'static 32, 5 bytes: padded to 32', dynamic: false, length: 32, payload: PAYLOAD,
      data: [...bytes(PAYLOAD), ...zeros(27)] },
    { name: 'dynamic, 5 bytes: sent as they are', dynamic: true, length: 32, payload: PAYLOAD,
      data: bytes(PAYLOAD) },
    { name: 'static 8, 20 bytes: all 20', dynamic: false, length: 8, payload: Buffer.alloc(20, 0x5a),
      data: Array(20).fill('5a') },
    { name: 'static 8, 3 bytes: padded to 8', dynamic: false, length: 8, payload: Buffer.from([7, 8, 9]),
      data: ['07', '08', '09', ...zeros(5)] },
    { name: 'static 32, 40 bytes: the first 32', dynamic: false, length: 32,
      payload: Buffer.from(Array.from({ length: 40 }, (_, i) => i)),
      data: bytes(Buffer.from(Array.from({ length: 32 }, (_, i) => i))) },
    { name: 'dynamic, 40 bytes: the first 32', dynamic: true, length: 32, payload: Buffer.alloc(40, 0xee),
      data: Array(32).fill('ee') },
    { name: 'dynamic, empty: the command byte alone', dynamic: true, length: 32, payload: Buffer.alloc(0),
      data: [] },
    { name: 'static 4, empty: four zero bytes', dynamic: false, length: 4, payload: Buffer.alloc(0),
      data: zeros(4) },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = begunRadio();
      radio.payloadLength = c.length;
      radio.dynamicPayloads = c.dynamic;
      const lines = traced(() => assert.equal(radio.write(c.payload), true));
      assert.deepEqual(lines, ['27 30', ['a0', ...c.data].join(' '), 'CE 1']);
    });
  }
});

test('WriteConfig: defaults, the no-ack command and strict booleans', async (t) => {
  const queued = (command) => ['27 30', `${command} ${hex(PAYLOAD)}`];
  const cases = [
    { name: 'no options', options: [], expected: [...queued('a0'), 'CE 1'] },
    { name: 'undefined', options: [undefined], expected: [...queued('a0'), 'CE 1'] },
    { name: 'null', options: [null], expected: [...queued('a0'), 'CE 1'] },
    { name: '{}', options: [{}], expected: [...queued('a0'), 'CE 1'] },
    { name: 'askNoAck: true', options: [{ askNoAck: true }], expected: [...queued('b0'), 'CE 1'] },
    { name: 'startTx: false leaves CE alone', options: [{ startTx: false }], expected: queued('a0') },
    { name: 'askNoAck: undefined takes the default', options: [{ askNoAck: undefined, startTx: false }],
      expected: queued('a0') },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = begunRadio();
      radio.dynamicPayloads = true;
      assert.deepEqual(traced(() => assert.equal(radio.write(PAYLOAD, ...c.options), true)), c.expected);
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
      const radio = begunRadio();
      sim.clearLog();
      assert.throws(() => radio.write(PAYLOAD, c.options), (error) => {
        assert.equal(error.code, 'BooleanExpected');
        assert.ok(error.message.endsWith(c.suffix), error.message);
        return true;
      });
      assert.deepEqual(sim.log().filter((e) => e.kind === 'spi' || e.kind === 'ce'), []);
    });
  }
  await t.test('a payload that is not a Buffer is refused before any traffic', () => {
    const radio = begunRadio();
    sim.clearLog();
    assert.throws(() => radio.write('hello'), { message: /Buffer/ });
    assert.throws(() => radio.send(42), { message: /Buffer/ });
    assert.deepEqual(sim.log().filter((e) => e.kind === 'spi' || e.kind === 'ce'), []);
  });
});

test('write() fills the three-entry FIFO without transmitting, then returns false', () => {
  const radio = begunRadio();
  for (let i = 0; i < 3; i += 1) assert.equal(radio.write(PAYLOAD, { startTx: false }), true);
  const fourth = traced(() => assert.equal(radio.write(PAYLOAD, { startTx: false }), false));
  assert.deepEqual(fourth, ['27 30']);
  assert.equal(sim.radio(RADIO_A.device).txFifo().length, 3);
  assert.equal(radio.getFifoState(true), FifoState.Full);
  // A full FIFO is no reason to refuse startTx either: false, CE untouched.
  assert.deepEqual(traced(() => assert.equal(radio.write(PAYLOAD), false)), ['27 30']);
});

test('in the receive role no payload is written', async (t) => {
  await t.test('send() throws NotAsTxError after CE low and FLUSH_TX', () => {
    const radio = begunRadio();
    radio.asRx();
    const lines = traced(() =>
      assert.throws(() => radio.send(PAYLOAD), { message: 'NotAsTxError', code: 'GenericFailure' }));
    assert.deepEqual(lines, ['CE 0', 'e1']);
  });
  await t.test('write() throws NotAsTxError and sends nothing', () => {
    const radio = begunRadio();
    radio.asRx();
    const lines = traced(() => assert.throws(() => radio.write(PAYLOAD), { message: 'NotAsTxError' }));
    assert.deepEqual(lines, []);
  });
  await t.test('resend() returns false without any traffic', () => {
    const radio = begunRadio();
    radio.asRx();
    assert.deepEqual(traced(() => assert.equal(radio.resend(), false)), []);
  });
});

test('send() without a receiver: false after the retries, the payload kept', () => {
  const radio = begunRadio();
  radio.setAutoRetries(2, 5);
  const lines = traced(() => assert.equal(radio.send(PAYLOAD), false));
  assert.deepEqual(lines.slice(0, 6), [
    'CE 0', 'e1', '27 30', `a0 ${hex(PAYLOAD)} ${zeros(27).join(' ')}`, 'CE 1', 'sleep 10000',
  ]);
  assert.ok(lines.length > 7);
  assert.deepEqual(new Set(lines.slice(6)), new Set(['ff']));
  assert.deepEqual(radio.getStatusFlags(), { rxDr: false, txDs: false, txDf: true });
  assert.equal(radio.getLastArc(), 5);
  assert.equal(sim.radio(RADIO_A.device).txFifo().length, 1);
  // The next send flushes the abandoned payload first.
  const again = traced(() => radio.send(Buffer.from([9])));
  assert.deepEqual(again.slice(0, 2), ['CE 0', 'e1']);
  assert.equal(sim.radio(RADIO_A.device).txFifo().length, 1);
});

test('send() at the longest settings is not cut short by the bound', () => {
  // 15 retries at the longest delay at 250 kbps with 32-byte payloads: the
  // longest a transmission can take.
  const radio = begunRadio();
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
    const radio = begunRadio();
    radio.allowAskNoAck(true);
    const lines = traced(() => assert.equal(radio.send(PAYLOAD, true), true));
    assert.equal(lines[3].slice(0, 2), 'b0');
    assert.equal(radio.getStatusFlags().txDs, true);
  });
  await t.test('send(buf) with automatic acknowledgement off', () => {
    const radio = begunRadio();
    radio.setAutoAck(false);
    assert.equal(radio.send(PAYLOAD), true);
    assert.equal(radio.getLastArc(), 0);
  });
  await t.test('the second argument is taken by truthiness; null and undefined mean false', () => {
    const radio = begunRadio();
    radio.allowAskNoAck(true);
    radio.setAutoAck(false);
    const commands = [undefined, null, 0, 1, 'yes'].map(
      (flag) => traced(() => radio.send(PAYLOAD, flag))[3].slice(0, 2));
    assert.deepEqual(commands, ['a0', 'a0', 'a0', 'b0', 'b0']);
  });
});

test('rewrite() pulses without waiting; resend() waits for the outcome', () => {
  const radio = begunRadio();
  radio.setAutoRetries(1, 2);
  assert.equal(radio.send(PAYLOAD), false);
  assert.deepEqual(traced(() => radio.rewrite()), ['CE 0', '27 30', 'e3', 'CE 1']);
  sim.advance(50e6);
  const lines = traced(() => assert.equal(radio.resend(), false));
  assert.deepEqual(lines.slice(0, 5), ['CE 0', '27 30', 'e3', 'CE 1', 'sleep 10000']);
  assert.deepEqual(new Set(lines.slice(5)), new Set(['ff']));
  assert.equal(radio.getStatusFlags().txDf, true);
  assert.equal(radio.getLastArc(), 2);
});

test('flushTx() and getLastArc() are one transaction each', () => {
  const radio = begunRadio();
  radio.write(PAYLOAD, { startTx: false });
  assert.deepEqual(traced(() => radio.flushTx()), ['e1']);
  assert.equal(sim.radio(RADIO_A.device).txFifo().length, 0);
  sim.radio(RADIO_A.device).setRegister(0x08, 0x37);
  assert.deepEqual(traced(() => assert.equal(radio.getLastArc(), 7)), ['read 08: 37']);
});

test('the wait for an outcome is bounded', async (t) => {
  await t.test('a bus with nothing attached never reports TX_DS or MAX_RT', () => {
    const topology = sim.defaultTopology();
    topology.buses = [{ spidev: '1.0', floating: 0 }];
    sim.reset(topology);
    const radio = new Kavra(23, 0, { devSpiBus: 1 });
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
    const radio = begunRadio();
    sim.setLogging(false);
    try {
      assert.throws(() => radio.send(PAYLOAD, true), TIMEOUT);
    } finally {
      sim.setLogging(true);
    }
    assert.equal(sim.radio(RADIO_A.device).txFifo().length, 0);
  });
});

test('an SPI failure inside the poll ends send() with that error', () => {
  const radio = begunRadio();
  radio.setAutoRetries(15, 15);
  // FLUSH_TX, the STATUS write and the payload are messages 0 to 2; polls follow.
  sim.inject({ fault: 'spiMessage', nth: 6 });
  assert.throws(() => radio.send(PAYLOAD), { message: 'Spi(Other)', code: 'GenericFailure' });
});
