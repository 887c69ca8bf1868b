'use strict';
// sendAsync and resendAsync: the outcome awaited on the event loop, from
// the IRQ line or from a timer polling STATUS; the same values and errors
// as send and resend; queued calls; the synchronous members refused while
// a transmission is pending; and what an idle radio leaves to the loop.
//
// The simulator's chips keep the program's time, as a board's clock would:
// the tests await the Promises as a program would, with nothing moving the
// clock for them.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');

const { Kavra, FakeBle } = require('..');
const { sim, RADIO_A, RADIO_B, pipeLink } = require('./helpers/radios');
const { nodeOnSimulator } = require('./helpers/process');

const ADDRESS = Buffer.from('1Node');
const NOP = 0xff;

const WIRINGS = [
  { name: 'with the IRQ line', hardware: (w) => ({ irqPin: w.irq }) },
  { name: 'with the timer polling STATUS', hardware: () => ({}) },
];

// Radio A transmitting to radio B listening on pipe 1.
function link(wiring) {
  sim.reset();
  const tx = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, wiring.hardware(RADIO_A));
  const rx = new Kavra(RADIO_B.ce, RADIO_B.chipSelect);
  tx.begin();
  rx.begin();
  sim.advance(5e6);
  pipeLink(tx, rx, ADDRESS);
  sim.clearLog();
  return { tx, rx };
}

const drain = (rx) => {
  const got = [];
  while (rx.available()) got.push(rx.read().toString('latin1').replace(/\0+$/, ''));
  return got;
};

const nopsAfterLastWrite = (log) => {
  const spi = log.filter((e) => e.kind === 'spi' && e.device === RADIO_A.spidev);
  const last = spi.findLastIndex((e) => e.tx[0] === 0xa0);
  return spi.slice(last + 1).filter((e) => e.tx[0] === NOP).length;
};

test('two radios exchange with sendAsync and resendAsync', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(wiring.name, async () => {
      const { tx, rx } = link(wiring);
      assert.equal(await tx.sendAsync(Buffer.from('one')), true);
      assert.deepEqual(drain(rx), ['one']);
      // The IRQ line wakes the loop once, for one read of STATUS; the timer
      // polls until the outcome.
      const nops = nopsAfterLastWrite(sim.log());
      if (wiring.hardware(RADIO_A).irqPin !== undefined) assert.equal(nops, 1);
      else assert.ok(nops >= 1);

      // Queued calls go out in order, each resolving with its own outcome.
      const sent = await Promise.all(
        ['q1', 'q2', 'q3'].map((text) => tx.sendAsync(Buffer.from(text))));
      assert.deepEqual(sent, [true, true, true]);
      assert.deepEqual(drain(rx), ['q1', 'q2', 'q3']);

      // Nobody listening: false after the retries, as send() says; the
      // payload stays, and resendAsync sends it again once someone listens.
      rx.powerDown();
      assert.equal(await tx.sendAsync(Buffer.from('lost')), false);
      assert.equal(tx.send(Buffer.from('lost')), false);
      rx.powerUp();
      rx.asRx();
      sim.advance(5e6);
      assert.equal(await tx.resendAsync(), true);
      assert.deepEqual(drain(rx), ['lost']);
      // Nothing left to send again, and the receive role: false, as resend().
      tx.flushTx();
      assert.equal(await tx.resendAsync(), false);
      tx.asRx();
      assert.equal(await tx.resendAsync(), false);
      tx.close();
      rx.close();
    });
  }
});

test('the IRQ line is not trusted while an unread RX_DR holds it low', async () => {
  const { tx, rx } = link(WIRINGS[0]);
  tx.ackPayloads = true;
  rx.ackPayloads = true;
  rx.writeAckPayload(1, Buffer.from('ack'));
  assert.equal(await tx.sendAsync(Buffer.from('first')), true);
  // The acknowledgement's payload is unread: RX_DR keeps the pin low, so
  // the next outcome brings no edge and the timer must find it.
  assert.equal(tx.getStatusFlags().rxDr, true);
  assert.equal(await tx.sendAsync(Buffer.from('second')), true);
  assert.ok(nopsAfterLastWrite(sim.log()) >= 1);
  tx.close();
  rx.close();
});

test('every failure is a rejection with the synchronous member\'s error', async (t) => {
  const CASES = [
    {
      name: 'an empty payload',
      call: (r) => r.sendAsync(Buffer.alloc(0)),
      message: 'The payload is empty (or its Buffer detached): there is nothing to send',
      code: 'InvalidArg',
    },
    {
      name: 'a payload that is not a Buffer',
      call: (r) => r.sendAsync('text'),
      message: 'Failed to create reference from Buffer',
      code: 'InvalidArg',
    },
    {
      name: 'the receive role',
      call: (r) => { r.asRx(); return r.sendAsync(Buffer.from('x')); },
      message: 'NotAsTxError',
      code: 'GenericFailure',
    },
    {
      name: 'a closed radio',
      call: (r) => { r.close(); return r.sendAsync(Buffer.from('x')); },
      message: 'The radio is closed: close() released its devices, open a new Kavra to use it again',
      code: 'Closing',
    },
  ];
  for (const wiring of WIRINGS) {
    for (const c of CASES) {
      await t.test(`${wiring.name}: ${c.name}`, async () => {
        const { tx, rx } = link(wiring);
        const promise = c.call(tx);
        assert.ok(promise instanceof Promise);
        await assert.rejects(promise, { message: c.message, code: c.code });
        if (c.message.startsWith('The radio')) return;
        // Nothing was sent by the refused call; the radio still works.
        if (tx.isRx) tx.asTx(ADDRESS);
        assert.equal(await tx.sendAsync(Buffer.from('after')), true);
        assert.deepEqual(drain(rx), ['after']);
      });
    }
  }
});

test('a chip that never ends the transmission: TxTimeout, and the loop keeps running', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(wiring.name, async () => {
      const { tx } = link(wiring);
      // STATUS reads as if no transmission ever ended.
      sim.radio(RADIO_A.spidev).override(0x07, 0x0e);
      let ticks = 0;
      const ticker = setInterval(() => { ticks += 1; }, 5);
      const started = process.hrtime.bigint();
      await assert.rejects(tx.sendAsync(Buffer.from('x')), {
        message: 'Transmission timed out: the chip reported neither TX_DS nor MAX_RT',
        code: 'GenericFailure',
      });
      clearInterval(ticker);
      const waitedMs = Number(process.hrtime.bigint() - started) / 1e6;
      // The bound is about 190 ms of loop time; the program's own timer ran
      // all along.
      assert.ok(waitedMs >= 150, `rejected after ${waitedMs} ms`);
      assert.ok(ticks >= 10, `the interval ran ${ticks} times in ${waitedMs} ms`);
      sim.radio(RADIO_A.spidev).override(0x07, null);
      tx.close();
    });
  }
});

test('while a transmission is pending, the synchronous members are refused with "Busy"', async () => {
  const { tx, rx } = link(WIRINGS[0]);
  const ble = new FakeBle(tx);
  const pending = tx.sendAsync(Buffer.from('pending'));
  const MEMBERS = [
    ['FakeBle.send', () => ble.send(Buffer.from([2, 1, 6]))],
    ['FakeBle.hopChannel', () => ble.hopChannel()],
    ['send', () => tx.send(Buffer.from('x'))],
    ['resend', () => tx.resend()],
    ['write', () => tx.write(Buffer.from('x'))],
    ['begin', () => tx.begin()],
    ['channel get', () => tx.channel],
    ['channel set', () => { tx.channel = 5; }],
    ['txDelay get (cached)', () => tx.txDelay],
    ['getStatusFlags (cached)', () => tx.getStatusFlags()],
    ['cePin', () => tx.cePin(false)],
    ['flushTx', () => tx.flushTx()],
    ['printDetails', () => tx.printDetails()],
  ];
  const before = sim.log().length;
  for (const [name, call] of MEMBERS) {
    assert.throws(call, {
      message: 'The radio is busy: an asynchronous transmission is pending; await it first',
      code: 'Busy',
    }, name);
  }
  // None of them reached the chip or the line.
  assert.deepEqual(sim.log().slice(before).filter((e) => e.kind === 'spi' || e.kind === 'ce'), []);
  assert.equal(await pending, true);
  assert.equal(tx.channel, 76);
  assert.deepEqual(drain(rx), ['pending']);
});

test('close() while transmissions are pending rejects them with "Closing" and quiets the chip', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(wiring.name, async () => {
      const { tx } = link(wiring);
      const first = tx.sendAsync(Buffer.from('a'));
      const queued = tx.sendAsync(Buffer.from('b'));
      tx.close();
      for (const promise of [first, queued]) {
        await assert.rejects(promise, { code: 'Closing' });
      }
      const ce = sim.log().filter((e) => e.kind === 'ce' && e.line === RADIO_A.ce);
      assert.equal(ce.at(-1).value, 0, 'CE is low');
      assert.deepEqual(sim.openDescriptors().filter((d) => !d.stale && d.path === `/dev/spidev${RADIO_A.spidev}`), []);
    });
  }
});

// A program of its own: the process must end by itself once nothing is
// pending, and not before a pending transmission settles.
test('an idle radio does not keep the process alive; a pending transmission does', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-async-'));
  const program = path.join(dir, 'idle.js');
  fs.writeFileSync(program, `
    const { Kavra } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const radio = new Kavra(22, 0, { irqPin: 23 });
    radio.begin();
    radio.setAutoRetries(0, 0);
    radio.asTx(Buffer.from('1Node'));
    // Nobody answers: the time the loop waits runs the chip to MAX_RT.
    radio.sendAsync(Buffer.from('x')).then(
      (v) => console.log('resolved', v),
      (e) => console.log('rejected', e.message));
  `);
  const child = nodeOnSimulator([program], { timeout: 60000 });
  fs.rmSync(dir, { recursive: true });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'resolved false\n');
});

test('an AbortSignal ends a pending or queued transmission', async (t) => {
  for (const wiring of WIRINGS) {
    await t.test(`${wiring.name}: already aborted, nothing is sent`, async () => {
      const { tx } = link(wiring);
      const reason = new Error('stop');
      await assert.rejects(tx.sendAsync(Buffer.from('x'), false, { signal: AbortSignal.abort(reason) }),
        (error) => error === reason);
      await assert.rejects(tx.resendAsync({ signal: AbortSignal.abort() }), { name: 'AbortError' });
      assert.deepEqual(sim.log().filter((e) => e.kind === 'spi' || e.kind === 'ce'), []);
    });

    await t.test(`${wiring.name}: the one under way ends with CE low and the transmit FIFO empty`, async () => {
      const { tx, rx } = link(wiring);
      rx.powerDown(); // nobody acknowledges: the retries would go on
      tx.setAutoRetries(15, 15);
      const controller = new AbortController();
      const aborted = tx.sendAsync(Buffer.from('gone'), false, { signal: controller.signal });
      sim.advance(1e6);
      controller.abort();
      await assert.rejects(aborted, { name: 'AbortError' });
      const ce = sim.log().filter((e) => e.kind === 'ce' && e.line === RADIO_A.ce);
      assert.equal(ce.at(-1).value, 0, 'CE low after the abort');
      // The chip would retransmit on its own: the payload is flushed.
      assert.deepEqual(sim.radio(RADIO_A.spidev).txFifo(), []);
      // The radio is free: the synchronous members work, and nothing of the
      // abandoned payload goes out once someone listens.
      assert.equal(tx.channel, 76);
      rx.powerUp();
      rx.asRx();
      sim.advance(5e6);
      assert.equal(await tx.sendAsync(Buffer.from('next')), true);
      assert.deepEqual(drain(rx), ['next']);
      // Aborting after the outcome changes nothing.
      controller.abort();
    });

    await t.test(`${wiring.name}: a queued one leaves the queue, the others go out in order`, async () => {
      const { tx, rx } = link(wiring);
      const controller = new AbortController();
      const calls = [
        tx.sendAsync(Buffer.from('a')),
        tx.sendAsync(Buffer.from('b'), false, { signal: controller.signal }),
        tx.sendAsync(Buffer.from('c')),
      ];
      controller.abort(new Error('not b'));
      const settled = await Promise.allSettled(calls);
      assert.deepEqual(settled.map((s) => s.status), ['fulfilled', 'rejected', 'fulfilled']);
      assert.equal(settled[1].reason.message, 'not b');
      assert.deepEqual(drain(rx), ['a', 'c']);
    });
  }

  await t.test('options that are not an object, or a signal that is not one', async () => {
    const { tx } = link(WIRINGS[1]);
    await assert.rejects(tx.sendAsync(Buffer.from('x'), false, 5),
      { code: 'ObjectExpected', message: 'Failed to convert napi value Number into TransmitOptions: an object was expected' });
    await assert.rejects(tx.resendAsync({ signal: 'no' }),
      { code: 'ObjectExpected', message: 'Failed to convert napi value String into an AbortSignal on TransmitOptions.signal' });
  });
});

// Each worker has its own loop and its own radio; a worker terminated with
// a transmission pending closes its handles and releases its devices. One
// left to end by itself settles first: nobody answers, and while the main
// thread waits for it the chip's time passes to MAX_RT.
test('workers: a pending sendAsync in a terminated worker releases everything', async () => {
  const { Worker } = require('node:worker_threads');
  const code = `
    const { parentPort } = require('node:worker_threads');
    const { Kavra } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const radio = new Kavra(22, 0, { irqPin: 23 });
    radio.begin();
    radio.asTx(Buffer.from('1Node'));
    radio.sendAsync(Buffer.from('x')).then(
      (value) => parentPort.postMessage('resolved ' + value),
      (error) => parentPort.postMessage('rejected ' + error.message));
    parentPort.postMessage('pending');
  `;
  const current = () => sim.openDescriptors().filter((d) => !d.stale);
  for (const ending of ['terminate', 'terminate', 'exit']) {
    sim.reset();
    const worker = new Worker(code, { eval: true });
    const messages = [];
    const exited = new Promise((resolve) => worker.on('exit', resolve));
    await new Promise((resolve) => worker.on('message', (m) => { messages.push(m); if (m === 'pending') resolve(); }));
    if (ending === 'terminate') await worker.terminate();
    else await exited;
    assert.deepEqual(current(), [], ending);
    if (ending === 'exit') assert.equal(messages[1], 'resolved false');
  }
});

// Signals are JavaScript: their getters and listener methods may close the
// radio at any point of the call; the radio ends closed, the Promises
// settle, and nothing crashes.
test('a signal whose methods close the radio', async (t) => {
  const hostile = (radio, at) => ({
    get aborted() { if (at === 'aborted') radio.close(); return false; },
    get reason() { return new Error('reason'); },
    addEventListener(type, listener) { this.listener = listener; if (at === 'add') radio.close(); },
    removeEventListener() { if (at === 'remove') radio.close(); },
  });
  for (const wiring of WIRINGS) {
    for (const at of ['aborted', 'add', 'remove']) {
      await t.test(`${wiring.name}: closed in ${at}`, async () => {
        const { tx } = link(wiring);
        const signal = hostile(tx, at);
        const first = tx.sendAsync(Buffer.from('a'), false, { signal });
        const second = tx.sendAsync(Buffer.from('b'), false, { signal: hostile(tx, 'none') });
        const settled = await Promise.allSettled([first, second]);
        if (at === 'remove') {
          assert.equal(settled[0].status, 'fulfilled');
        } else {
          assert.equal(settled[0].reason.code, 'Closing');
        }
        assert.ok(settled[1].status === 'rejected' && settled[1].reason.code === 'Closing');
        assert.throws(() => tx.channel, { code: 'Closing' });
        signal.listener?.call(signal); // a late abort finds nothing to end
      });
    }
  }
});

// A payload the chip cannot take whole is refused, not cut: the first 32
// bytes would go out and the call report success.
test('a payload of more than 32 bytes is refused with InvalidArg by every member that takes one, before any SPI traffic', async (t) => {
  const MEMBERS = [
    ['send', (r, p) => r.send(p)],
    ['write', (r, p) => r.write(p)],
    ['writeAckPayload', (r, p) => { r.ackPayloads = true; sim.clearLog(); return r.writeAckPayload(1, p); }],
    ['sendAsync', (r, p) => r.sendAsync(p)],
    ['writeAsync', (r, p) => r.writeAsync(p)],
    ['a stream\'s write', (r, p) => new Promise((resolve, reject) => {
      const stream = r.stream();
      stream.on('error', reject);
      stream.write(p, (error) => (error ? reject(error) : resolve()));
    })],
  ];
  for (const [name, call] of MEMBERS) {
    await t.test(name, async () => {
      const { tx } = link(WIRINGS[0]);
      for (const length of [33, 64]) {
        await assert.rejects(async () => call(tx, Buffer.alloc(length, 0x5a)), {
          code: 'InvalidArg',
          message: `The payload has ${length} bytes: the chip sends at most 32 in one payload`,
        });
        assert.deepEqual(sim.log().filter((e) => e.kind === 'spi' || e.kind === 'ce'), [], `${length} bytes`);
      }
      // 32 bytes go out whole.
      sim.clearLog();
      await call(tx, Buffer.alloc(32, 0x5a));
      const written = sim.log().filter((e) => e.kind === 'spi' && [0xa0, 0xa9].includes(e.tx[0]));
      assert.equal(written.at(-1).tx.length, 33);
      tx.close();
    });
  }
});
