'use strict';
// Receiving without polling: 'payload' events while receiving, drained at
// each IRQ edge or from the timer; the async iterator; read(into);
// writeAsync; what receiving does to the process's life and to the other
// members. The simulator's chips keep the program's time by themselves:
// nothing here moves their clock for them. The programs of their own run in
// the deterministic model.

const nodeTest = require('node:test');

// A hang is a failure of its own test, not of the whole file.
const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);
const assert = require('node:assert/strict');
const { EventEmitter, once } = require('node:events');

const { Kavra } = require('..');
const { sim, RADIO_A, RADIO_B } = require('./helpers/radios');
const { program } = require('./helpers/loop');
const { nodeOnSimulator } = require('./helpers/process');

const ADDRESS = Buffer.from('Evt01');
const ROOT = JSON.stringify(require('node:path').join(__dirname, '..'));

const WIRINGS = [
  { name: 'with the IRQ line', hardware: (w) => ({ irqPin: w.irq }) },
  { name: 'with the timer', hardware: () => ({}) },
];

// The radios of the test under way: closed after it, however it ended, so
// that a failed assertion leaves no radio receiving (which would keep this
// process alive).
const opened = [];
nodeTest.afterEach(() => {
  for (const radio of opened.splice(0)) radio.close();
});

// Radio A transmitting to radio B, which has pipe 1 open at ADDRESS and is
// in the transmit role still (startReceiving enters the receive role).
function link(wiring, { dynamic = false } = {}) {
  sim.reset();
  const tx = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, wiring.hardware(RADIO_A));
  const rx = new Kavra(RADIO_B.ce, RADIO_B.chipSelect, wiring.hardware(RADIO_B));
  opened.push(tx, rx);
  for (const radio of [tx, rx]) {
    radio.begin();
    radio.dynamicPayloads = dynamic;
  }
  sim.advance(5e6);
  rx.openRxPipe(1, ADDRESS);
  tx.asTx(ADDRESS);
  return { tx, rx };
}

const numbered = (n) => Buffer.from([n & 0xff, n >> 8, 0xa5]);
const numberOf = (payload) => payload.data[0] | (payload.data[1] << 8);

// Collects the 'payload' events of radio until `count` came.
function collect(radio, count) {
  const got = [];
  const done = new Promise((resolve) => {
    radio.on('payload', (payload) => {
      got.push(payload);
      if (got.length === count) resolve(got);
    });
  });
  return { got, done };
}

test('two radios exchange: every payload an event, in order, with its pipe', async (t) => {
  for (const wiring of WIRINGS) {
    for (const dynamic of [false, true]) {
      await t.test(`${wiring.name}, ${dynamic ? 'dynamic' : 'static'} payloads`, async () => {
        const { tx, rx } = link(wiring, { dynamic });
        assert.ok(rx instanceof EventEmitter);
        assert.equal(rx.receiving, false);
        const N = 40;
        const { done } = collect(rx, N);
        rx.startReceiving();
        assert.equal(rx.receiving, true);
        assert.equal(rx.isRx, true, 'startReceiving entered the receive role');
        rx.startReceiving(); // harmless once on
        sim.advance(1e6); // the receiver settles
        for (let i = 0; i < N; i += 1) assert.equal(await tx.sendAsync(numbered(i)), true, `payload ${i}`);
        const got = await done;
        assert.deepEqual(got.map(numberOf), [...Array(N).keys()]);
        for (const payload of got) {
          assert.deepEqual(Object.keys(payload), ['pipe', 'data']);
          assert.equal(payload.pipe, 1);
          assert.equal(payload.data.length, dynamic ? 3 : 32);
        }
        rx.stopReceiving();
        assert.equal(rx.receiving, false);
        assert.equal(rx.isRx, true, 'the role stays');
        tx.close();
        rx.close();
      });
    }
  }
});

test('a burst of three fills the receive FIFO and all three are delivered', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(wiring.name, async () => {
      const { tx, rx } = link(wiring);
      const { got, done } = collect(rx, 3);
      rx.startReceiving();
      sim.advance(1e6);
      // Synchronous sends: the receiver's loop does not turn meanwhile.
      for (let i = 0; i < 3; i += 1) assert.equal(tx.send(numbered(i)), true);
      assert.equal(sim.radio(RADIO_B.spidev).rxFifo().length, 3, 'the FIFO is full');
      assert.equal(got.length, 0, 'no event inside a synchronous call');
      await done;
      assert.deepEqual(got.map(numberOf), [0, 1, 2]);
      assert.equal(sim.radio(RADIO_B.spidev).rxFifo().length, 0);
      rx.close();
      tx.close();
    });
  }
});

test('with RX_DR kept off the IRQ pin, receiving polls instead, and back', async () => {
  const { tx, rx } = link(WIRINGS[0]);
  rx.startReceiving();
  sim.advance(1e6);
  for (const [n, flags] of [[1, { txDs: true, txDf: true }], [2, undefined], [3, { txDs: true }]]) {
    // Masking RX_DR while receiving: no edge will come for the payload.
    rx.setStatusFlags(flags);
    const [payload] = await Promise.all([once(rx, 'payload'), tx.sendAsync(numbered(n))]);
    assert.equal(numberOf(payload[0]), n);
  }
  rx.close();
  tx.close();
});

test('payloads waiting before startReceiving are delivered, from the loop', async () => {
  const { tx, rx } = link(WIRINGS[0]);
  rx.asRx();
  sim.advance(1e6);
  tx.send(numbered(7));
  tx.send(numbered(8));
  let inside = 0;
  rx.on('payload', () => (inside += 1));
  rx.startReceiving();
  assert.equal(inside, 0, 'not inside startReceiving');
  const [first] = await once(rx, 'payload');
  assert.equal(numberOf(first), 7);
  await new Promise(setImmediate);
  assert.equal(inside, 2);
  rx.close();
  tx.close();
});

test('receive(): an async iterator that starts and stops receiving', async (t) => {
  await t.test('break stops the receiving it started', async () => {
    const { tx, rx } = link(WIRINGS[0]);
    const numbers = [];
    // The iterator starts receiving at its first step; sent before the
    // receiver listens, a payload may run out of retries (a loaded machine
    // under a sanitizer took that long), and the loop would wait for it.
    const sender = (async () => {
      while (!rx.receiving) await new Promise(setImmediate);
      for (let i = 0; i < 5; i += 1) assert.equal(await tx.sendAsync(numbered(i)), true, `payload ${i}`);
    })().catch((error) => {
      rx.stopReceiving(); // ends the loop, which would wait for the payload
      throw error;
    });
    for await (const payload of rx.receive()) {
      numbers.push(numberOf(payload));
      if (numbers.length === 5) break;
    }
    await sender;
    assert.deepEqual(numbers, [0, 1, 2, 3, 4]);
    assert.equal(rx.receiving, false);
    assert.equal(rx.listenerCount('payload'), 0);
    rx.close();
    tx.close();
  });

  await t.test('an abort ends the loop with the AbortError and stops receiving', async () => {
    const { tx, rx } = link(WIRINGS[1]);
    const controller = new AbortController();
    const numbers = [];
    // Sent once the iterator listens, as above.
    const first = (async () => {
      while (!rx.receiving) await new Promise(setImmediate);
      return tx.sendAsync(numbered(0));
    })();
    await assert.rejects(async () => {
      for await (const payload of rx.receive({ signal: controller.signal })) {
        numbers.push(numberOf(payload));
        if (numbers.length === 2) controller.abort();
        else await tx.sendAsync(numbered(numbers.length));
      }
    }, { name: 'AbortError' });
    assert.equal(await first, true);
    assert.deepEqual(numbers, [0, 1]);
    assert.equal(rx.receiving, false);
    tx.close();
    rx.close();
  });

  await t.test('receiving started by the program is left on', async () => {
    const { tx, rx } = link(WIRINGS[0]);
    rx.startReceiving();
    sim.advance(1e6);
    const sent = tx.sendAsync(numbered(3));
    for await (const payload of rx.receive()) {
      assert.equal(numberOf(payload), 3);
      break;
    }
    await sent;
    assert.equal(rx.receiving, true);
    rx.close();
    assert.throws(() => rx.receiving, { code: 'Closing' });
    tx.close();
  });

  await t.test('a refusal of startReceiving is thrown at the call', () => {
    const { rx } = link(WIRINGS[0]);
    rx.close();
    assert.throws(() => rx.receive(), { code: 'Closing' });
    assert.equal(rx.listenerCount('payload'), 0);
  });
});

test('a failed read while receiving emits "error" and stops receiving', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(wiring.name, async () => {
      const { tx, rx } = link(wiring);
      rx.startReceiving();
      sim.advance(1e6);
      tx.send(numbered(1));
      sim.inject({ fault: 'spiMessage', device: RADIO_B.spidev });
      const payloads = [];
      rx.on('payload', (p) => payloads.push(p));
      const [error] = await once(rx, 'error');
      sim.clearFaults();
      assert.equal(error.message, 'Spi(Other)');
      assert.equal(error.code, 'GenericFailure');
      assert.equal(rx.receiving, false);
      assert.deepEqual(payloads, []);
      // The payload is still there; the radio works on.
      assert.equal(numberOf({ data: rx.read() }), 1);
      rx.close();
      tx.close();
    });
  }
});

test('read(into) fills the caller\'s bytes and counts them', async (t) => {
  const cases = [
    { name: 'static payload into a larger Buffer', dynamic: false, into: () => Buffer.alloc(40, 0xee), count: 32 },
    { name: 'static payload cut at the Buffer', dynamic: false, into: () => Buffer.alloc(2), count: 2 },
    { name: 'dynamic payload, its own length', dynamic: true, into: () => new Uint8Array(32), count: 3 },
    { name: 'an empty Buffer reads nothing', dynamic: true, into: () => Buffer.alloc(0), count: 0, stays: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { tx, rx } = link(WIRINGS[0], { dynamic: c.dynamic });
      rx.asRx();
      sim.advance(1e6);
      tx.send(numbered(0x102));
      const into = c.into();
      const before = Buffer.from(into);
      assert.equal(rx.read(into), c.count);
      assert.deepEqual([...into.subarray(0, c.count)], [...numbered(0x102), ...Array(32).fill(0)].slice(0, c.count));
      assert.deepEqual([...into.subarray(c.count)], [...before.subarray(c.count)], 'the rest untouched');
      assert.equal(rx.available(), Boolean(c.stays));
      rx.close();
      tx.close();
    });
  }
  await t.test('an array of other elements is refused, before any traffic', () => {
    const { rx } = link(WIRINGS[0]);
    sim.clearLog();
    assert.throws(() => rx.read(new Uint16Array(4)), { code: 'InvalidArg' });
    assert.deepEqual(sim.log().filter((e) => e.kind === 'spi'), []);
    rx.close();
  });
});

test('writeAsync keeps the transmit FIFO full and every payload arrives', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(wiring.name, async () => {
      const { tx, rx } = link(wiring);
      const N = 60;
      const { got, done } = collect(rx, N);
      rx.startReceiving();
      sim.advance(1e6);
      const queued = [];
      for (let i = 0; i < N; i += 1) queued.push(tx.writeAsync(numbered(i)));
      assert.deepEqual(await Promise.all(queued), Array(N).fill(true));
      await done;
      assert.deepEqual(got.map(numberOf), [...Array(N).keys()]);
      rx.close();
      tx.close();
    });
  }
});

test('writeAsync: false when the full FIFO\'s head ran out of retries; an abort leaves the FIFO', async (t) => {
  const fill = (tx) => {
    tx.setAutoRetries(1, 1);
    for (let i = 0; i < 3; i += 1) assert.equal(tx.write(numbered(i)), true);
  };
  await t.test('nobody listens: false, MAX_RT left set, the head still queued', async () => {
    const { tx } = link(WIRINGS[0]);
    fill(tx);
    const result = await tx.writeAsync(numbered(9));
    assert.equal(result, false);
    assert.equal(tx.getStatusFlags().txDf, true);
    assert.equal(sim.radio(RADIO_A.spidev).txFifo().length, 3);
    tx.close();
  });
  await t.test('aborted while waiting for room: the three stay queued', async () => {
    const { tx } = link(WIRINGS[0]);
    tx.cePin(false);
    for (let i = 0; i < 3; i += 1) assert.equal(tx.write(numbered(i), { startTx: false }), true);
    const controller = new AbortController();
    const pending = tx.writeAsync(numbered(9), null, { signal: controller.signal });
    setTimeout(() => controller.abort(new Error('enough')), 5);
    await assert.rejects(pending, { message: 'enough' });
    assert.equal(sim.radio(RADIO_A.spidev).txFifo().length, 3);
    tx.close();
  });
});

test('while receiving, the other members stay allowed; while transmitting, startReceiving is Busy', async () => {
  const { tx, rx } = link(WIRINGS[0]);
  rx.startReceiving();
  // Synchronous members of a receiving radio work as before.
  rx.channel = 40;
  assert.equal(rx.channel, 40);
  assert.equal(rx.available(), false);
  rx.stopReceiving();
  rx.close();
  tx.setAutoRetries(5, 15);
  const pending = tx.sendAsync(numbered(1)).catch((e) => e);
  assert.throws(() => tx.startReceiving(), { code: 'Busy' });
  assert.equal(tx.receiving, false, 'the getter is allowed');
  tx.stopReceiving(); // allowed, nothing to stop
  await pending;
  tx.close();
});

// Programs of their own, on the virtual loop.
const { withoutSimulator } = require('./helpers/process');

function runProgram(source) {
  const file = program(`const { Kavra } = require(${ROOT});
${source}`);
  try {
    return nodeOnSimulator([file.file], {
      timeout: 30000,
      env: { ...withoutSimulator(), KAVRA_SIM_TIME: 'deterministic' },
    });
  } finally {
    file.remove();
  }
}

test('a receiving radio keeps the process alive; stopped or closed, it does not', async (t) => {
  const cases = [
    { name: 'stopReceiving() from a timer', end: 'radio.stopReceiving()' },
    { name: 'close() from a timer', end: 'radio.close()' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const child = runProgram(`
        const radio = new Kavra(24, 1, { irqPin: 25 });
        radio.begin();
        radio.startReceiving();
        const started = Date.now();
        // Unreferenced: only the receiving radio keeps the loop going.
        setTimeout(() => { ${c.end}; console.log('ended after', Date.now() - started); }, 60000).unref();
        process.on('exit', () => console.log('exit'));
      `);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout, 'ended after 60000\nexit\n');
    });
  }
});

test('a listener that throws is an uncaught exception; the other payloads still come', () => {
  const child = runProgram(`
    const tx = new Kavra(22, 0, { irqPin: 23 });
    const rx = new Kavra(24, 1, { irqPin: 25 });
    tx.begin(); rx.begin();
    rx.openRxPipe(1, Buffer.from('Evt01'));
    tx.asTx(Buffer.from('Evt01'));
    rx.startReceiving();
    const seen = [];
    rx.on('payload', (p) => { seen.push(p.data[0]); if (p.data[0] === 1) throw new Error('listener ' + p.data[0]); });
    // An iterator beside the listener gets every payload, the one whose
    // listener threw too.
    const iterated = [];
    (async () => { for await (const p of rx.receive()) iterated.push(p.data[0]); })();
    process.on('uncaughtException', (e) => console.log('uncaught', e.message));
    setTimeout(() => {
      for (let i = 0; i < 3; i += 1) tx.send(Buffer.from([i]));
      setTimeout(() => { console.log('seen', seen.join(','), 'iterated', iterated.join(',')); rx.close(); tx.close(); }, 10);
    }, 1);
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'uncaught listener 1\nseen 0,1,2 iterated 0,1,2\n');
});

// What each wiring costs on the bus while nothing happens: the IRQ line
// wakes the loop only at an event, the timer looks every millisecond or so.
test('with the IRQ line the loop wakes at events only; the timer polls', () => {
  for (const irq of [true, false]) {
    const child = runProgram(`
      const sim = require(require('node:path').join(${ROOT}, 'sim'));
      const hardware = (pin) => (${irq} ? { irqPin: pin } : {});
      const tx = new Kavra(22, 0, hardware(23));
      const rx = new Kavra(24, 1, hardware(25));
      tx.begin(); rx.begin();
      rx.openRxPipe(1, Buffer.from('Evt01'));
      tx.asTx(Buffer.from('Evt01'));
      const spi = (device, first) => sim.log().filter((e) => e.kind === 'spi' && e.device === device &&
        (first === undefined || e.tx[0] === first)).length;
      rx.startReceiving();
      setTimeout(() => {
        sim.clearLog();
        setTimeout(async () => {
          const idle = spi('0.1');
          tx.setAutoRetries(15, 15); // 4 ms apart: about 60 ms in all
          rx.close();
          sim.clearLog();
          const acknowledged = await tx.sendAsync(Buffer.from([1]));
          console.log(idle, acknowledged, spi('0.0', 0xff));
          tx.close();
        }, 20);
      }, 5);
    `);
    assert.equal(child.status, 0, child.stderr);
    const [idle, acknowledged, nops] = child.stdout.trim().split(' ');
    assert.equal(acknowledged, 'false');
    if (irq) {
      assert.equal(Number(idle), 0, 'a receiver waiting 20 ms sends nothing');
      assert.equal(Number(nops), 1, 'one read of STATUS, at the edge');
    } else {
      assert.ok(Number(idle) >= 10, `a receiver waiting 20 ms polls: ${idle} messages`);
      assert.ok(Number(nops) >= 10, `${nops} polls of STATUS`);
    }
  }
});

test('RX_DR left set over an empty FIFO (after flushRx) does not deafen the IRQ line', () => {
  const child = runProgram(`
    const sim = require(require('node:path').join(${ROOT}, 'sim'));
    const tx = new Kavra(22, 0, { irqPin: 23 });
    const rx = new Kavra(24, 1, { irqPin: 25 });
    tx.begin(); rx.begin();
    rx.openRxPipe(1, Buffer.from('Evt01'));
    tx.asTx(Buffer.from('Evt01'));
    rx.asRx();
    setTimeout(async () => {
      tx.send(Buffer.from([1]));
      rx.flushRx();
      console.log('held low', sim.radio('0.1').irq);
      rx.startReceiving();
      // The first looks, and the edge of payload 1, go by first.
      await new Promise((resolve) => setTimeout(resolve, 5));
      const heard = new Promise((resolve) => rx.once('payload', (p) => resolve(p.data[0])));
      await tx.sendAsync(Buffer.from([2]));
      console.log('heard', await Promise.race([heard, new Promise((r) => setTimeout(r, 50, 'nothing'))]));
      rx.close(); tx.close();
    }, 2);
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'held low true\nheard 2\n');
});

test('1000 asynchronous exchanges on the virtual loop, the same every run', () => {
  const source = `
    const tx = new Kavra(22, 0, { irqPin: 23 });
    const rx = new Kavra(24, 1, { irqPin: 25 });
    tx.begin(); rx.begin();
    rx.openRxPipe(1, Buffer.from('Evt01'));
    tx.asTx(Buffer.from('Evt01'));
    const start = process.hrtime.bigint();
    const times = [];
    let sum = 0;
    rx.on('payload', (p) => { sum += p.data[0] + p.data[1]; times.push(process.hrtime.bigint() - start); });
    rx.startReceiving();
    (async () => {
      await new Promise((r) => setTimeout(r, 2));
      let acknowledged = 0;
      for (let i = 0; i < 1000; i += 1) acknowledged += await tx.sendAsync(Buffer.from([i & 0xff, i >> 8]));
      await new Promise((r) => setTimeout(r, 1));
      rx.close(); tx.close();
      console.log(acknowledged, times.length, sum, times.map(String).join(' '));
    })();
  `;
  const first = runProgram(source);
  assert.equal(first.status, 0, first.stderr);
  const [acknowledged, received, sum] = first.stdout.split(' ').map(Number);
  assert.deepEqual([acknowledged, received], [1000, 1000]);
  assert.equal(sum, [...Array(1000).keys()].reduce((s, i) => s + (i & 0xff) + (i >> 8), 0));
  const second = runProgram(source);
  assert.equal(second.stdout, first.stdout, 'the same virtual times every run');
});
