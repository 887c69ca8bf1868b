'use strict';
// The policy of the asynchronous members: iterators that end when
// receiving or scanning ends, several iterators on one radio, options read
// once and refused alike, calls in call order, ref() and unref(), the
// Duplex stream, and an IRQ line that is not what it should be (told by a
// warning, never a silent slowdown). The simulator's chips keep the
// program's time by themselves: nothing here moves their clock for them.

const nodeTest = require('node:test');

const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);
const assert = require('node:assert/strict');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { Kavra, FakeBle } = require('..');
const { sim, RADIO_A, RADIO_B, topologyWith, bleLink } = require('./helpers/radios');
const { program } = require('./helpers/loop');
const { nodeOnSimulator, EMULATED } = require('./helpers/process');

const ADDRESS = Buffer.from('Pol01');
const ROOT = JSON.stringify(require('node:path').join(__dirname, '..'));

const opened = [];
nodeTest.afterEach(() => {
  for (const radio of opened.splice(0)) radio.close();
});

// Radio A transmitting to radio B (pipe 1 open, dynamic payloads), both on
// their IRQ lines unless `irq` is false, in `topology` when given.
function link({ irq = true, topology } = {}) {
  sim.reset(topology);
  const hardware = (w) => (irq ? { irqPin: w.irq } : {});
  const tx = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, hardware(RADIO_A));
  const rx = new Kavra(RADIO_B.ce, RADIO_B.chipSelect, hardware(RADIO_B));
  opened.push(tx, rx);
  for (const radio of [tx, rx]) {
    radio.begin();
    radio.dynamicPayloads = true;
  }
  sim.advance(5e6);
  rx.openRxPipe(1, ADDRESS);
  tx.asTx(ADDRESS);
  return { tx, rx };
}

const text = (data) => Buffer.from(data).toString('latin1');

// Everything an iterator yields until its loop ends.
async function drainIterator(iterator, each = () => {}) {
  const got = [];
  for await (const value of iterator) {
    got.push(value);
    each(value, got);
  }
  return got;
}

const turn = () => new Promise((resolve) => setImmediate(resolve));

// The process warnings with `code` emitted while fn runs (and a turn after).
async function warningsDuring(code, fn) {
  const seen = [];
  const listener = (warning) => {
    if (warning.code === code) seen.push(warning);
  };
  process.on('warning', listener);
  try {
    await fn();
    await turn();
  } finally {
    process.off('warning', listener);
  }
  return seen;
}

test('close(), stopReceiving() and stopScanning() end every iterator: its loop returns', async (t) => {
  const ENDINGS = [
    ['close()', (rx) => rx.close()],
    ['stopReceiving()', (rx) => rx.stopReceiving()],
  ];
  for (const [name, end] of ENDINGS) {
    await t.test(`${name}, with a next() pending`, async () => {
      const { rx } = link();
      // One loop started receiving, the other joined it; the program asked
      // for receiving too.
      rx.startReceiving();
      const loops = [drainIterator(rx.receive()), drainIterator(rx.receive())];
      await turn();
      end(rx);
      assert.deepEqual(await Promise.all(loops), [[], []]);
      if (name === 'stopReceiving()') assert.equal(rx.receiving, false);
    });
  }

  // Payloads the iterators had not taken yet when receiving ended are
  // still theirs: the loop gets them, then returns.
  for (const [name, end] of ENDINGS) {
    await t.test(`${name}, with payloads not taken yet`, async () => {
      const { tx, rx } = link();
      const iterator = rx.receive();
      // The same payloads, as events: they reach the iterator at that moment.
      const seen = [];
      rx.on('payload', (payload) => seen.push(payload));
      for (const word of ['one', 'two']) assert.equal(await tx.sendAsync(Buffer.from(word)), true);
      while (seen.length < 2) await turn();
      end(rx);
      assert.deepEqual((await drainIterator(iterator)).map((p) => text(p.data)), ['one', 'two']);
    });
  }

  await t.test('stopScanning()', async () => {
    sim.reset();
    const a = new Kavra(RADIO_A.ce, RADIO_A.chipSelect);
    const b = new Kavra(RADIO_B.ce, RADIO_B.chipSelect);
    opened.push(a, b);
    a.begin();
    b.begin();
    sim.advance(5e6);
    const { scanner } = bleLink(a, b);
    const loops = [drainIterator(scanner.scan({ dwell: 5 })), drainIterator(scanner.scan())];
    await turn();
    scanner.stopScanning();
    assert.deepEqual(await Promise.all(loops), [[], []]);
    assert.equal(scanner.scanning, false);
    assert.equal(b.receiving, false);
  });
});

test('several iterators on one radio each get every payload; ending one leaves the others', async () => {
  const { tx, rx } = link();
  const first = rx.receive();
  const second = rx.receive();
  assert.equal(rx.receiving, true);
  assert.equal(await tx.sendAsync(Buffer.from('both')), true);
  const [a, b] = await Promise.all([first.next(), second.next()]);
  assert.deepEqual([text(a.value.data), text(b.value.data)], ['both', 'both']);
  // The iterator that started receiving ends; the other goes on.
  await first.return();
  assert.equal(rx.receiving, true);
  assert.equal(await tx.sendAsync(Buffer.from('second only')), true);
  assert.equal(text((await second.next()).value.data), 'second only');
  await second.return();
  assert.equal(rx.receiving, false);
});

test('options are read once, in one place, refused alike by every member', async (t) => {
  const payload = Buffer.from('x');
  const OPTIONS = [
    ['a string', 'x', 'String', 'into'],
    ['a number', 5, 'Number', 'into'],
    ['a null signal', { signal: null }, 'Null', 'signal'],
    ['a signal that is a string', { signal: 'no' }, 'String', 'signal'],
    ['a signal without addEventListener', { signal: {} }, 'Object', 'signal'],
  ];
  const MEMBERS = [
    ['sendAsync', 'TransmitOptions', ({ tx }, o) => tx.sendAsync(payload, false, o)],
    ['resendAsync', 'TransmitOptions', ({ tx }, o) => tx.resendAsync(o)],
    ['writeAsync', 'TransmitOptions', ({ tx }, o) => tx.writeAsync(payload, undefined, o)],
    ['FakeBle.sendAsync', 'TransmitOptions', ({ tx }, o) => new FakeBle(tx).sendAsync(Buffer.from([2, 1, 6]), o)],
    ['receive', 'ReceiveOptions', ({ rx }, o) => rx.receive(o)],
    ['FakeBle.scan', 'ScanOptions', ({ rx }, o) => new FakeBle(rx).scan(o)],
    ['stream', 'StreamOptions', ({ rx }, o) => rx.stream(o)],
  ];
  for (const [member, type, call] of MEMBERS) {
    await t.test(member, async () => {
      const radios = link();
      const { rx } = radios;
      for (const [what, options, typeName, part] of OPTIONS) {
        const message = part === 'into'
          ? `Failed to convert napi value ${typeName} into ${type}: an object was expected`
          : `Failed to convert napi value ${typeName} into an AbortSignal on ${type}.signal`;
        // A member that returns a Promise rejects; the others throw at the call.
        await assert.rejects(async () => call(radios, options), { code: 'ObjectExpected', message }, what);
      }
      assert.equal(rx.receiving, false);
    });
  }

  await t.test('the signal is read once', async () => {
    const { tx, rx } = link();
    let reads = 0;
    const options = {
      get signal() {
        reads += 1;
        return undefined;
      },
    };
    await tx.sendAsync(payload, false, options);
    rx.receive(options).return();
    assert.equal(reads, 2);
  });
});

test('calls queue in call order, whatever the getters of their options do', async () => {
  const { tx, rx } = link();
  const got = [];
  rx.on('payload', ({ data }) => got.push(text(data)));
  rx.startReceiving();
  let inner;
  const options = {
    get signal() {
      // A call made while the outer call reads its options goes after it.
      inner = tx.sendAsync(Buffer.from('inner'));
      return undefined;
    },
  };
  const outer = tx.sendAsync(Buffer.from('outer'), false, options);
  assert.deepEqual(await Promise.all([outer, inner]), [true, true]);
  while (got.length < 2) await turn();
  assert.deepEqual(got, ['outer', 'inner']);
});

// A program of its own: whether the process ends by itself.
test('unref() lets a receiving radio end the process; ref() keeps it alive again', () => {
  const cases = [
    ['unref()', 'radio.unref();', 'receiving true\n'],
    ['unref() then ref(), stopped later', 'radio.unref(); radio.ref(); setTimeout(() => { radio.stopReceiving(); console.log("stopped"); }, 50);', 'receiving true\nstopped\n'],
  ];
  for (const irq of [true, false]) {
    for (const [name, code, stdout] of cases) {
      const { file, remove } = program(`
        const { Kavra } = require(${ROOT});
        const radio = new Kavra(24, 1, ${irq ? '{ irqPin: 25 }' : '{}'});
        radio.begin();
        radio.startReceiving();
        if (radio.ref() !== radio || radio.unref() !== radio) throw new Error('not chainable');
        radio.ref();
        ${code}
        console.log('receiving', radio.receiving);
      `);
      try {
        const child = nodeOnSimulator([file], { timeout: 60000 });
        assert.equal(child.status, 0, `${name}: ${child.stderr}`);
        assert.equal(child.stdout, stdout, name);
      } finally {
        remove();
      }
    }
  }
});

test('radio.stream(): writes are payloads in order, reads the payloads received, with pipeline()', async () => {
  const { tx, rx } = link();
  // The receiver must drain its FIFO while the transmitter retries; the
  // longest retries (16 attempts 4 ms apart) leave an emulated receiver the
  // time it needs.
  tx.setAutoRetries(15, 15);
  const texts = Array.from({ length: 20 }, (_, i) => `payload ${i}`);
  const incoming = rx.stream();
  const got = [];
  const received = pipeline(incoming, new Writable({
    objectMode: true,
    write(data, _encoding, done) {
      got.push(text(data));
      if (got.length === texts.length) incoming.destroy();
      done();
    },
  })).catch((error) => {
    if (error.code !== 'ERR_STREAM_PREMATURE_CLOSE') throw error;
  });
  await turn();
  assert.equal(rx.receiving, true);
  await pipeline(Readable.from(texts.map((s) => Buffer.from(s))), tx.stream());
  await received;
  assert.deepEqual(got, texts);
  // The stream held receiving; destroyed, it lets it go.
  assert.equal(rx.receiving, false);

  // A payload the chip cannot take ends the stream with the refusal.
  const out = tx.stream();
  await assert.rejects(pipeline(Readable.from([Buffer.alloc(33)]), out), { code: 'InvalidArg' });
});

test('an IRQ line that never falls: told once per radio, and the timer goes on', async () => {
  // The topology leaves both IRQ outputs unwired; the program asks for the
  // lines all the same.
  const unwired = topologyWith((topology) => {
    for (const radio of topology.radios) radio.irq = null;
  });
  const { tx, rx } = link({ topology: unwired });
  const got = [];
  rx.on('payload', ({ data }) => got.push(text(data)));
  rx.startReceiving();
  sim.advance(1e6);
  const warnings = await warningsDuring('KAVRA_IRQ_UNWIRED', async () => {
    const started = performance.now();
    assert.equal(await tx.sendAsync(Buffer.from('one')), true);
    // Far below the transmission timeout's 190 ms: the check looks once the
    // retries must have ended. An emulator stretches the loop's real time
    // too much for a bound on it.
    if (!EMULATED) assert.ok(performance.now() - started < 150, `${performance.now() - started} ms`);
    // Found by the timer from now on, without a further warning.
    for (const s of ['two', 'three']) assert.equal(await tx.sendAsync(Buffer.from(s)), true);
    // The receiver's payloads come too, its line found unwired as well.
    while (got.length < 3) await new Promise((resolve) => setTimeout(resolve, 5));
  });
  assert.deepEqual(got, ['one', 'two', 'three']);
  assert.deepEqual(warnings.map((w) => w.message.match(/GPIO\d+/)[0]).sort(), ['GPIO23', 'GPIO25']);
  for (const warning of warnings) assert.match(warning.message, /not wired/);
});

test('a failed read of the IRQ line\'s events: told once, and the watch comes back', async () => {
  const { tx, rx } = link();
  rx.startReceiving();
  const got = [];
  rx.on('payload', ({ data }) => got.push(text(data)));
  const eventReads = () => sim.log().filter((e) => e.kind === 'gpio' && e.request === 'EVENTREAD' && e.offset === RADIO_A.irq);
  const warnings = await warningsDuring('KAVRA_IRQ_FAILED', async () => {
    sim.inject({ fault: 'eventRead', chip: RADIO_A.gpiochip, line: RADIO_A.irq, count: 1 });
    assert.equal(await tx.sendAsync(Buffer.from('failed read')), true);
    // The line is watched again after a short wait: the next outcome comes
    // from a read of its events.
    await new Promise((resolve) => setTimeout(resolve, 30));
    sim.clearLog();
    assert.equal(await tx.sendAsync(Buffer.from('watched again')), true);
    assert.ok(eventReads().some((e) => e.ok), JSON.stringify(eventReads()));
  });
  assert.equal(warnings.length, 1);
  assert.match(warnings[0].message, /GPIO23 of \/dev\/gpiochip0/);
  assert.match(warnings[0].message, /EIO/);
  while (got.length < 2) await turn();
  assert.deepEqual(got, ['failed read', 'watched again']);
});
