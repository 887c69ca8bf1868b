'use strict';
// The receive path: available/availablePipe, read with static and dynamic
// lengths, the FIFO states, flushRx and acknowledgement payloads.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Kavra, FifoState } = require('..');
const { sim, openRadio, radioOnEmptyBus } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { trace, trafficOf } = require('./helpers/trace');
const { hex } = require('./helpers/bytes');
const SEVEN = Buffer.from([0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77]);
const THIRTY_TWO = Buffer.from(Array.from({ length: 32 }, (_, i) => 0x80 + i));

// A radio with a floating bus (MISO all ones): every width reads 0xFF.
function radioOnFloatingBus() {
  const radio = radioOnEmptyBus(0xff);
  radio.dynamicPayloads = true;
  sim.clearLog();
  return radio;
}

test('available() and availablePipe()', async (t) => {
  await t.test('an empty FIFO: one transaction, pipe 15', () => {
    const radio = openRadio();
    assert.deepEqual(trafficOf(() => assert.equal(radio.available(), false)), ['read 17 -> 11']);
    const lines = trafficOf(() => assert.deepEqual(radio.availablePipe(), { available: false, pipe: 15 }));
    assert.deepEqual(lines, ['read 17 -> 11']);
  });
  for (const pipe of [0, 1, 5]) {
    await t.test(`a payload from pipe ${pipe}: two transactions`, () => {
      const radio = openRadio();
      chip().pushRx(pipe, SEVEN);
      assert.equal(radio.available(), true);
      const lines = trafficOf(() => assert.deepEqual(radio.availablePipe(), { available: true, pipe }));
      assert.deepEqual(lines, ['read 17 -> 10', 'spi ff']);
      assert.deepEqual(Object.keys(radio.availablePipe()), ['available', 'pipe']);
    });
  }
});

test('read() with static payloads', async (t) => {
  const cases = [
    { name: 'no length: the static length', args: [], length: 32 },
    { name: 'undefined', args: [undefined], length: 32 },
    { name: 'null', args: [null], length: 32 },
    { name: 'read(5)', args: [5], length: 5 },
    { name: 'read(40): at most 32', args: [40], length: 32 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      chip().pushRx(1, THIRTY_TWO);
      let got;
      const lines = trafficOf(() => { got = radio.read(...c.args); });
      assert.deepEqual(got, THIRTY_TWO.subarray(0, c.length));
      assert.deepEqual(lines, [`read 61 -> ${hex(THIRTY_TWO.subarray(0, c.length))}`, 'spi 27 40']);
    });
  }
  await t.test('a static length of 8', () => {
    const radio = openRadio();
    radio.payloadLength = 8;
    chip().pushRx(2, THIRTY_TWO.subarray(0, 8));
    assert.deepEqual(radio.read(), THIRTY_TWO.subarray(0, 8));
    assert.deepEqual(chip().rxFifo(), []);
  });
  await t.test('read(0) touches nothing', () => {
    const radio = openRadio();
    chip().pushRx(1, THIRTY_TWO);
    assert.deepEqual(trafficOf(() => assert.deepEqual(radio.read(0), Buffer.alloc(0))), []);
    assert.equal(chip().rxFifo().length, 1);
  });
});

test('read() with dynamic payloads asks the width first', async (t) => {
  const cases = [
    { name: 'read(): the payload\'s own length', args: [], expected: SEVEN },
    { name: 'read(3)', args: [3], expected: SEVEN.subarray(0, 3) },
    { name: 'read(12): more than the payload, zeros beyond it', args: [12],
      expected: Buffer.concat([SEVEN, Buffer.alloc(5)]) },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      radio.dynamicPayloads = true;
      chip().pushRx(1, SEVEN);
      let got;
      const lines = trafficOf(() => { got = radio.read(...c.args); });
      assert.deepEqual(got, c.expected);
      assert.deepEqual(lines, ['read 60 -> 07', `read 61 -> ${hex(c.expected)}`, 'spi 27 40']);
    });
  }
  await t.test('read(0) asks the width and reads nothing', () => {
    const radio = openRadio();
    radio.dynamicPayloads = true;
    chip().pushRx(1, SEVEN);
    assert.deepEqual(trafficOf(() => assert.equal(radio.read(0).length, 0)), ['read 60 -> 07']);
  });
  await t.test('getDynamicPayloadLength() without reading', () => {
    const radio = openRadio();
    radio.dynamicPayloads = true;
    assert.equal(radio.getDynamicPayloadLength(), 0);
    chip().pushRx(1, SEVEN);
    assert.deepEqual(trafficOf(() => assert.equal(radio.getDynamicPayloadLength(), 7)), ['read 60 -> 07']);
    assert.equal(chip().rxFifo().length, 1);
  });
});

test('a width above 32 is BinaryCorruption and reads nothing', () => {
  const radio = radioOnFloatingBus();
  const corrupt = { message: 'BinaryCorruption', code: 'GenericFailure' };
  assert.deepEqual(trafficOf(() => assert.throws(() => radio.read(), corrupt)), ['read 60 -> ff']);
  assert.deepEqual(trafficOf(() => assert.throws(() => radio.read(4), corrupt)), ['read 60 -> ff']);
  assert.deepEqual(trafficOf(() => assert.throws(() => radio.getDynamicPayloadLength(), corrupt)),
    ['read 60 -> ff']);
});

test('successive reads take the payloads in order, each clearing RX_DR', () => {
  const radio = openRadio();
  radio.dynamicPayloads = true;
  const payloads = [Buffer.from([1]), Buffer.from([2, 2]), Buffer.from([3, 3, 3])];
  for (const p of payloads) chip().pushRx(1, p);
  const got = [];
  while (radio.available()) got.push(radio.read());
  assert.deepEqual(got, payloads);
  radio.update();
  assert.equal(radio.getStatusFlags().rxDr, false);
});

test('getFifoState() of either FIFO', async (t) => {
  const cases = [
    { name: 'transmit FIFO empty', setup: () => {}, args: [true], state: FifoState.Empty },
    { name: 'transmit FIFO with one', setup: (r) => r.write(SEVEN, { startTx: false }), args: [true],
      state: FifoState.Occupied },
    { name: 'receive FIFO empty, no argument', setup: () => {}, args: [], state: FifoState.Empty },
    { name: 'receive FIFO with one', setup: () => chip().pushRx(1, SEVEN), args: [false],
      state: FifoState.Occupied },
    { name: 'receive FIFO with three', setup: () => [1, 2, 3].forEach((p) => chip().pushRx(p, SEVEN)),
      args: [0], state: FifoState.Full },
    { name: 'the argument by truthiness', setup: (r) => r.write(SEVEN, { startTx: false }), args: ['tx'],
      state: FifoState.Occupied },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      c.setup(radio);
      assert.deepEqual(trafficOf(() => assert.equal(radio.getFifoState(...c.args), c.state)).length, 1);
    });
  }
  await t.test('EMPTY and FULL both set is BinaryCorruption', () => {
    const radio = openRadio();
    chip().override(REG.FIFO_STATUS, 0x03);
    assert.throws(() => radio.getFifoState(false), { message: 'BinaryCorruption' });
    assert.equal(radio.getFifoState(true), FifoState.Occupied);
    chip().override(REG.FIFO_STATUS, 0x31);
    assert.throws(() => radio.getFifoState(true), { message: 'BinaryCorruption' });
    assert.equal(radio.getFifoState(false), FifoState.Empty);
    chip().override(REG.FIFO_STATUS, null);
  });
});

test('flushRx() empties the receive FIFO in one transaction', () => {
  const radio = openRadio();
  chip().pushRx(1, SEVEN);
  assert.deepEqual(trafficOf(() => radio.flushRx()), ['spi e2']);
  assert.deepEqual(chip().rxFifo(), []);
  assert.equal(radio.available(), false);
});

test('flushRx() is a member of Kavra once, with the frame\'s error path', () => {
  const names = Object.getOwnPropertyNames(Kavra.prototype).filter((n) => n === 'flushRx');
  assert.deepEqual(names, ['flushRx']);
  const radio = openRadio();
  sim.inject({ fault: 'spiMessage', nth: 0 });
  assert.throws(() => radio.flushRx(), { message: 'Spi(Other)', code: 'GenericFailure' });
  assert.throws(() => Kavra.prototype.flushRx.call({}), { code: 'InvalidArg' });
});

test('writeAckPayload()', async (t) => {
  await t.test('refused without SPI traffic while acknowledgement payloads are off', () => {
    const radio = openRadio();
    assert.deepEqual(trafficOf(() => assert.equal(radio.writeAckPayload(1, SEVEN), false)), []);
  });
  await t.test('refused without SPI traffic for pipe 6', () => {
    const radio = openRadio();
    radio.ackPayloads = true;
    assert.deepEqual(trafficOf(() => assert.equal(radio.writeAckPayload(6, SEVEN), false)), []);
  });
  await t.test('32 bytes at the most, not padded, with the pipe in the command', () => {
    const radio = openRadio();
    radio.ackPayloads = true;
    const long = Buffer.alloc(32, 0x3c);
    assert.deepEqual(trafficOf(() => assert.equal(radio.writeAckPayload(1, long), true)),
      [`spi a9 ${hex(long)}`]);
    assert.deepEqual(trafficOf(() => assert.equal(radio.writeAckPayload(5, SEVEN), true)),
      [`spi ad ${hex(SEVEN)}`]);
    assert.deepEqual(chip().txFifo().map((e) => [e.pipe, e.payload.length]), [[1, 32], [5, 7]]);
  });
  await t.test('a fourth one finds the FIFO full', () => {
    const radio = openRadio();
    radio.ackPayloads = true;
    assert.deepEqual([0, 1, 2, 3].map((p) => radio.writeAckPayload(p, SEVEN)), [true, true, true, false]);
    assert.equal(chip().txFifo().length, 3);
  });
  await t.test('written in the receive role too', () => {
    const radio = openRadio();
    radio.ackPayloads = true;
    radio.asRx();
    assert.equal(radio.writeAckPayload(2, SEVEN), true);
  });
});

test('arguments are converted before any traffic', async (t) => {
  const cases = [
    { name: 'read(300)', run: (r) => r.read(300), message: 'Failed to convert u32 to u8' },
    { name: 'read("5")', run: (r) => r.read('5'), message: /^Failed to convert napi value String/ },
    { name: 'writeAckPayload("1", buf)', run: (r) => r.writeAckPayload('1', SEVEN),
      message: /^Failed to convert napi value String/ },
    { name: 'writeAckPayload(256, buf)', run: (r) => r.writeAckPayload(256, SEVEN),
      message: 'Failed to convert u32 to u8' },
    { name: 'writeAckPayload(1, [1])', run: (r) => r.writeAckPayload(1, [1]), message: /Buffer/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      radio.ackPayloads = true;
      sim.clearLog();
      assert.throws(() => c.run(radio), { message: c.message });
      assert.deepEqual(trace(sim.log(), ['spi']), []);
    });
  }
});
