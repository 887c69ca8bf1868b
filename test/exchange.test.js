'use strict';
// Two or more emulated transceivers running the module exchange data: with
// and without acknowledgement, with acknowledgement payloads, with static
// and dynamic lengths, and to several pipes of one receiver.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Kavra, FifoState } = require('..');
const { sim, openPair, settle, topologyWith } = require('./helpers/radios');
const ADDRESS_A = Buffer.from('a1a2a3a4a5', 'hex');
const ADDRESS_B = Buffer.from('b1b2b3b4b5', 'hex');

// b listens on pipe 1 at ADDRESS_B; a transmits to it.
function aSendsToB() {
  const { a, b } = openPair();
  b.openRxPipe(1, ADDRESS_B);
  b.asRx();
  settle();
  a.asTx(ADDRESS_B);
  return { a, b };
}

function drain(radio) {
  const got = [];
  while (radio.available()) {
    const { pipe } = radio.availablePipe();
    got.push({ pipe, payload: radio.read() });
  }
  return got;
}

test('a payload sent with automatic acknowledgement arrives on the right pipe', () => {
  const { a, b } = aSendsToB();
  const payload = Buffer.from(Array.from({ length: 32 }, (_, i) => i * 3));
  assert.equal(a.send(payload), true);
  assert.equal(a.getLastArc(), 0);
  assert.deepEqual(a.getStatusFlags(), { rxDr: false, txDs: true, txDf: false });
  assert.deepEqual(b.availablePipe(), { available: true, pipe: 1 });
  assert.deepEqual(b.read(), payload);
  assert.equal(b.available(), false);
});

test('data goes both ways, pipe 0 moving between the roles', () => {
  const { a, b } = openPair();
  // a wants ADDRESS_A on pipe 0 while receiving; while transmitting its pipe 0
  // must take b's acknowledgements at ADDRESS_B.
  a.openRxPipe(0, ADDRESS_A);
  b.openRxPipe(1, ADDRESS_B);
  b.asRx();
  settle();
  a.asTx(ADDRESS_B);
  assert.equal(a.send(Buffer.from('ping'.padEnd(32, '.'))), true);
  assert.equal(b.read().toString(), 'ping'.padEnd(32, '.'));

  a.asRx();
  settle();
  b.asTx(ADDRESS_A);
  assert.equal(b.send(Buffer.from('pong'.padEnd(32, '.'))), true);
  assert.deepEqual(a.availablePipe(), { available: true, pipe: 0 });
  assert.equal(a.read().toString(), 'pong'.padEnd(32, '.'));

  a.asTx(ADDRESS_B);
  b.asRx();
  settle();
  assert.equal(a.send(Buffer.from('again'.padEnd(32, '.'))), true);
  assert.equal(b.read().toString(), 'again'.padEnd(32, '.'));
});

test('an acknowledgement payload comes back with the acknowledgement', () => {
  const { a, b } = openPair();
  a.ackPayloads = true;
  b.ackPayloads = true;
  b.openRxPipe(1, ADDRESS_B);
  b.asRx();
  assert.equal(b.writeAckPayload(1, Buffer.from('pong')), true);
  settle();
  a.asTx(ADDRESS_B);
  assert.equal(a.send(Buffer.from('ping')), true);
  assert.deepEqual(drain(b), [{ pipe: 1, payload: Buffer.from('ping') }]);
  assert.deepEqual(drain(a), [{ pipe: 0, payload: Buffer.from('pong') }]);
  assert.equal(b.getFifoState(true), FifoState.Empty);
});

test('static and dynamic lengths', async (t) => {
  const cases = [
    { name: 'static 8, a 3-byte payload arrives padded', tx: { payloadLength: 8 }, rx: { payloadLength: 8 },
      payload: Buffer.from([1, 2, 3]), delivered: Buffer.from([1, 2, 3, 0, 0, 0, 0, 0]) },
    { name: 'static 32, 32 bytes', tx: {}, rx: {},
      payload: Buffer.alloc(32, 0x42), delivered: Buffer.alloc(32, 0x42) },
    { name: 'dynamic, 5 bytes', tx: { dynamicPayloads: true }, rx: { dynamicPayloads: true },
      payload: Buffer.from('hello'), delivered: Buffer.from('hello') },
    { name: 'dynamic, 1 byte', tx: { dynamicPayloads: true }, rx: { dynamicPayloads: true },
      payload: Buffer.from([0xfe]), delivered: Buffer.from([0xfe]) },
    { name: 'static lengths that differ: nothing arrives', tx: { payloadLength: 8 }, rx: { payloadLength: 16 },
      payload: Buffer.from([1]), delivered: null },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { a, b } = openPair();
      Object.assign(a, c.tx);
      Object.assign(b, c.rx);
      a.setAutoRetries(1, 3);
      b.openRxPipe(1, ADDRESS_B);
      b.asRx();
      settle();
      a.asTx(ADDRESS_B);
      assert.equal(a.send(c.payload), c.delivered !== null);
      assert.deepEqual(drain(b), c.delivered === null ? [] : [{ pipe: 1, payload: c.delivered }]);
    });
  }
});

test('several transmitters reach pipes 1 to 5 of one receiver', () => {
  const wiring = [
    { spidev: '0.0', ce: 22 }, { spidev: '0.1', ce: 24 }, { spidev: '1.0', ce: 5 },
    { spidev: '1.1', ce: 6 }, { spidev: '2.0', ce: 13 }, { spidev: '2.1', ce: 19 },
  ];
  sim.reset(topologyWith((topology) => {
    topology.radios = wiring.map((w) => ({ spidev: w.spidev, variant: 'plus',
      ce: { chip: 0, line: w.ce, activeLow: false } }));
  }));
  const radios = wiring.map((w) => {
    const [bus, cs] = w.spidev.split('.').map(Number);
    const radio = new Kavra(w.ce, cs, { devSpiBus: bus });
    radio.begin();
    radio.dynamicPayloads = true;
    return radio;
  });
  sim.advance(5e6);
  const [receiver, ...transmitters] = radios;
  // Pipes 2 to 5 share the upper four bytes of pipe 1's address.
  const addresses = [0x11, 0x22, 0x33, 0x44, 0x55].map((low) => Buffer.from([low, 0xc1, 0xc2, 0xc3, 0xc4]));
  addresses.forEach((address, i) => receiver.openRxPipe(i + 1, address));
  receiver.asRx();
  settle();
  const got = [];
  transmitters.forEach((tx, i) => {
    tx.asTx(addresses[i]);
    assert.equal(tx.send(Buffer.from(`from ${i + 1}`)), true, `transmitter ${i + 1}`);
    got.push(...drain(receiver));
  });
  assert.deepEqual(got, [1, 2, 3, 4, 5].map((pipe) => ({ pipe, payload: Buffer.from(`from ${pipe}`) })));
});

test('write() queues three payloads; CE sends them all', () => {
  const { a, b } = aSendsToB();
  const payloads = [1, 2, 3].map((n) => Buffer.alloc(32, n));
  for (const p of payloads) assert.equal(a.write(p, { startTx: false }), true);
  assert.equal(a.write(Buffer.alloc(32, 4), { startTx: false }), false);
  assert.equal(b.available(), false);
  a.cePin(true);
  sim.advance(10e6);
  assert.equal(a.getFifoState(true), FifoState.Empty);
  assert.equal(b.getFifoState(false), FifoState.Full);
  assert.deepEqual(drain(b), payloads.map((payload) => ({ pipe: 1, payload })));
});

test('no receiver: send() gives up after the retries', () => {
  const { a, b } = aSendsToB();
  b.channel = 90;
  a.setAutoRetries(4, 6);
  assert.equal(a.send(Buffer.from([1])), false);
  assert.equal(a.getLastArc(), 6);
  assert.deepEqual(a.getStatusFlags(), { rxDr: false, txDs: false, txDf: true });
  assert.equal(b.available(), false);
});

test('askNoAck is sent once, without an acknowledgement', () => {
  const { a, b } = aSendsToB();
  a.allowAskNoAck(true);
  sim.clearCapture();
  assert.equal(a.send(Buffer.alloc(32, 7), true), true);
  sim.advance(1e6);
  const packets = sim.capture().filter((p) => p.source === '0.0');
  assert.equal(packets.length, 1);
  assert.equal(packets[0].noAck, true);
  assert.deepEqual(drain(b), [{ pipe: 1, payload: Buffer.alloc(32, 7) }]);
  assert.equal(sim.capture().filter((p) => p.source === '0.1').length, 0);
});
