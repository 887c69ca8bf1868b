'use strict';
// Receive pipes, the transmit address and the role switches: the exact SPI
// messages, and where pipe 0's address lives in each role.

const test = require('node:test');
const assert = require('node:assert/strict');
const { RadioConfig, DataRate } = require('..');
const { sim, openRadio } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { trace, trafficOf } = require('./helpers/trace');

const ADDRESS = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05]);

test('role switches after begin(): the messages of each step', async (t) => {
  // Each case starts from a freshly begun radio (transmit role, CONFIG 0x0E,
  // pipes 0 and 1 open, nothing cached for pipe 0, 5-byte addresses).
  const cases = [
    {
      name: 'asRx() with no pipe-0 address cached closes pipe 0 after CE rises',
      run: (r) => r.asRx(),
      expected: ['spi 20 0f', 'spi 27 70', 'ce high', 'read 02 -> 03', 'spi 22 02'],
    },
    {
      name: 'openRxPipe(0) in the transmit role only caches and opens; asRx() writes it',
      run: (r) => {
        r.openRxPipe(0, ADDRESS);
        r.asRx();
      },
      expected: ['read 02 -> 03', 'spi 22 03', 'spi 20 0f', 'spi 27 70', 'ce high', 'spi 2a 01 02 03 04 05'],
    },
    {
      name: 'openRxPipe(0) in the receive role writes RX_ADDR_P0 at once',
      run: (r) => {
        r.openRxPipe(0, Buffer.from([0xaa]));
        r.asRx();
        r.openRxPipe(0, ADDRESS);
      },
      expected: [
        'read 02 -> 03', 'spi 22 03', 'spi 20 0f', 'spi 27 70', 'ce high', 'spi 2a aa 00 00 00 00',
        'spi 2a 01 02 03 04 05', 'read 02 -> 03', 'spi 22 03',
      ],
    },
    {
      name: 'asTx() with 3 bytes replaces the start of the transmit address',
      run: (r) => r.asTx(Buffer.from([0xa1, 0xa2, 0xa3])),
      expected: [
        'ce low', 'sleep 280000', 'spi 20 0e', 'spi 30 a1 a2 a3 e7 e7', 'spi 2a a1 a2 a3 e7 e7',
        'read 02 -> 03', 'spi 22 03',
      ],
    },
    {
      name: 'asTx() without an address points pipe 0 at the cached transmit address',
      run: (r) => r.asTx(),
      expected: ['ce low', 'sleep 280000', 'spi 20 0e', 'spi 2a e7 e7 e7 e7 e7', 'read 02 -> 03', 'spi 22 03'],
    },
    {
      name: 'asTx(null) is asTx()',
      run: (r) => r.asTx(null),
      expected: ['ce low', 'sleep 280000', 'spi 20 0e', 'spi 2a e7 e7 e7 e7 e7', 'read 02 -> 03', 'spi 22 03'],
    },
    {
      name: 'asTx() with an empty Buffer rewrites TX_ADDR unchanged',
      run: (r) => r.asTx(Buffer.alloc(0)),
      expected: [
        'ce low', 'sleep 280000', 'spi 20 0e', 'spi 30 e7 e7 e7 e7 e7', 'spi 2a e7 e7 e7 e7 e7',
        'read 02 -> 03', 'spi 22 03',
      ],
    },
    {
      name: 'asRx() then asTx() takes pipe 0 back from the receive address',
      run: (r) => {
        r.openRxPipe(0, ADDRESS);
        r.asRx();
        r.asTx();
      },
      expected: [
        'read 02 -> 03', 'spi 22 03', 'spi 20 0f', 'spi 27 70', 'ce high', 'spi 2a 01 02 03 04 05',
        'ce low', 'sleep 280000', 'spi 20 0e', 'spi 2a e7 e7 e7 e7 e7', 'read 02 -> 03', 'spi 22 03',
      ],
    },
    {
      name: 'closeRxPipe(0) forgets the cached address, so asRx() closes pipe 0',
      run: (r) => {
        r.openRxPipe(0, ADDRESS);
        r.closeRxPipe(0);
        r.asRx();
      },
      expected: [
        'read 02 -> 03', 'spi 22 03', 'read 02 -> 03', 'spi 22 02', 'spi 20 0f', 'spi 27 70', 'ce high',
        'read 02 -> 02', 'spi 22 02',
      ],
    },
    {
      name: 'openRxPipe(0) with an empty Buffer caches five zero bytes',
      run: (r) => {
        r.openRxPipe(0, Buffer.alloc(0));
        r.asRx();
      },
      expected: ['read 02 -> 03', 'spi 22 03', 'spi 20 0f', 'spi 27 70', 'ce high', 'spi 2a 00 00 00 00 00'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => c.run(radio)), c.expected);
    });
  }
});

test('asTx() flushes queued acknowledgement payloads only when they are enabled', () => {
  const radio = openRadio();
  radio.ackPayloads = true;
  assert.deepEqual(trafficOf(() => radio.asTx()), [
    'ce low', 'sleep 280000', 'spi e1', 'spi 20 0e', 'spi 2a e7 e7 e7 e7 e7', 'read 02 -> 03', 'spi 22 03',
  ]);
});

test('asTx() waits txDelay, whatever it was set to', () => {
  const radio = openRadio();
  radio.txDelay = 0;
  assert.deepEqual(trafficOf(() => radio.asTx()).slice(0, 2), ['ce low', 'sleep 0']);
  radio.dataRate = DataRate.Kbps250;
  assert.deepEqual(trafficOf(() => radio.asTx()).slice(0, 2), ['ce low', 'sleep 505000']);
});

test('openRxPipe and closeRxPipe on each kind of pipe', async (t) => {
  const cases = [
    { name: 'pipe 1 takes the whole address', run: (r) => r.openRxPipe(1, ADDRESS),
      expected: ['spi 2b 01 02 03 04 05', 'read 02 -> 03', 'spi 22 03'] },
    { name: 'pipe 1 takes no more than the address length', run: (r) => r.openRxPipe(1, Buffer.alloc(8, 0x11)),
      expected: ['spi 2b 11 11 11 11 11', 'read 02 -> 03', 'spi 22 03'] },
    { name: 'pipe 1 with an empty Buffer sends the command byte alone', run: (r) => r.openRxPipe(1, Buffer.alloc(0)),
      expected: ['spi 2b', 'read 02 -> 03', 'spi 22 03'] },
    { name: 'pipe 3 takes the first byte only', run: (r) => r.openRxPipe(3, Buffer.from([0xaa, 0xbb])),
      expected: ['spi 2d aa', 'read 02 -> 03', 'spi 22 0b'] },
    { name: 'pipe 5', run: (r) => r.openRxPipe(5, Buffer.from([0x99])),
      expected: ['spi 2f 99', 'read 02 -> 03', 'spi 22 23'] },
    { name: 'pipe 3 with an empty Buffer leaves the chip unchanged', run: (r) => r.openRxPipe(3, Buffer.alloc(0)),
      expected: [] },
    { name: 'pipe 6 is ignored', run: (r) => r.openRxPipe(6, ADDRESS), expected: [] },
    { name: 'pipe 255 is ignored', run: (r) => r.openRxPipe(255, ADDRESS), expected: [] },
    { name: 'closing pipe 1', run: (r) => r.closeRxPipe(1), expected: ['read 02 -> 03', 'spi 22 01'] },
    { name: 'closing pipe 9 is ignored', run: (r) => r.closeRxPipe(9), expected: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => c.run(radio)), c.expected);
    });
  }
});

test('the chip holds the addresses each role needs', () => {
  const radio = openRadio();
  radio.openRxPipe(0, ADDRESS);
  radio.openRxPipe(1, Buffer.from([0xb1, 0xb2, 0xb3, 0xb4, 0xb5]));
  radio.openRxPipe(2, Buffer.from([0xc9]));
  radio.asTx(Buffer.from([0xd1, 0xd2, 0xd3, 0xd4, 0xd5]));
  assert.deepEqual(chip().register(REG.RX_ADDR_P0), Buffer.from([0xd1, 0xd2, 0xd3, 0xd4, 0xd5]));
  assert.deepEqual(chip().register(REG.TX_ADDR), Buffer.from([0xd1, 0xd2, 0xd3, 0xd4, 0xd5]));
  assert.equal(chip().register(REG.EN_RXADDR), 0x07);
  radio.asRx();
  assert.deepEqual(chip().register(REG.RX_ADDR_P0), ADDRESS);
  assert.deepEqual(chip().register(REG.RX_ADDR_P1), Buffer.from([0xb1, 0xb2, 0xb3, 0xb4, 0xb5]));
  assert.equal(chip().register(REG.RX_ADDR_P2), 0xc9);
  assert.equal(chip().register(REG.EN_RXADDR), 0x07);
  assert.equal(chip().register(REG.CONFIG) & 0x01, 0x01);
  assert.equal(chip().ce, true);
});

test('a shorter address width shortens every address write', () => {
  const radio = openRadio();
  radio.addressLength = 3;
  const messages = trafficOf(() => {
    radio.openRxPipe(1, ADDRESS);
    radio.openRxPipe(0, ADDRESS);
    radio.asRx();
    radio.asTx(ADDRESS);
  }).filter((line) => /^spi (2a|2b|30) /.test(line));
  assert.deepEqual(messages, ['spi 2b 01 02 03', 'spi 2a 01 02 03', 'spi 30 01 02 03', 'spi 2a 01 02 03']);
});

test('isRx follows the role without SPI traffic', () => {
  const radio = openRadio();
  const states = [];
  sim.clearLog();
  states.push(radio.isRx);
  assert.equal(sim.log().length, 0);
  radio.asRx();
  states.push(radio.isRx);
  radio.asTx();
  states.push(radio.isRx);
  assert.deepEqual(states, [false, true, false]);
});

test('withConfig decides what pipe 0 gets in the next receive role', async (t) => {
  await t.test('a record with pipe 0 enabled: its pipe 0 address', () => {
    const radio = openRadio();
    const config = new RadioConfig();
    config.setRxAddress(0, Buffer.from([0x71, 0x72]));
    radio.withConfig(config);
    const lines = trafficOf(() => radio.asRx());
    assert.deepEqual(lines.slice(-1), ['spi 2a 71 72 e7 e7 e7']);
  });
  await t.test('a record without pipe 0: pipe 0 is closed', () => {
    const radio = openRadio();
    radio.openRxPipe(0, ADDRESS);
    radio.withConfig(new RadioConfig());
    const lines = trafficOf(() => radio.asRx());
    assert.deepEqual(lines.slice(-2), ['read 02 -> 03', 'spi 22 02']);
  });
});

test('failures stop the sequence and keep the caches already changed', async (t) => {
  await t.test('openRxPipe(0) failing at the EN_RXADDR read has still cached the address', () => {
    const radio = openRadio();
    sim.inject({ fault: 'spiMessage', nth: 0 });
    assert.throws(() => radio.openRxPipe(0, ADDRESS), { message: 'Spi(Other)', code: 'GenericFailure' });
    assert.deepEqual(trafficOf(() => radio.asRx()).slice(-1), ['spi 2a 01 02 03 04 05']);
  });
  await t.test('asRx() failing at its CONFIG write already counts as the receive role', () => {
    const radio = openRadio();
    sim.inject({ fault: 'spiMessage', nth: 0 });
    assert.throws(() => radio.asRx(), { message: 'Spi(Other)' });
    assert.equal(radio.isRx, true);
    assert.equal(chip().ce, false);
  });
  await t.test('asTx() failing at CE stops before the delay', () => {
    const radio = openRadio();
    sim.inject({ fault: 'ceWrite', nth: 0 });
    sim.clearLog();
    assert.throws(() => radio.asTx(), { message: 'Gpo(Other)', code: 'GenericFailure' });
    assert.deepEqual(trace(sim.log(), ['sleep', 'spi']), []);
  });
});

test('arguments are converted before anything is sent', async (t) => {
  const cases = [
    { name: 'pipe 256', run: (r) => r.openRxPipe(256, ADDRESS), message: 'Failed to convert u32 to u8' },
    { name: 'address not a Buffer', run: (r) => r.openRxPipe(1, [1, 2, 3]), message: /Buffer/ },
    { name: 'asTx with a string', run: (r) => r.asTx('e7e7e7e7e7'), message: /Buffer/ },
    { name: 'closeRxPipe with a string', run: (r) => r.closeRxPipe('1'), message: /^Failed to convert napi value String/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      sim.clearLog();
      assert.throws(() => c.run(radio), { message: c.message });
      assert.deepEqual(trace(sim.log(), ['spi', 'ce']), []);
    });
  }
});
