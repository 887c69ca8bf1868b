'use strict';
// The module in worker threads: each worker drives its own radio at the same
// time as the others, with the synchronous and the asynchronous members; a
// worker that ends while an operation is pending (terminated, exiting,
// throwing) leaves its radio quiet and its devices closed, and touches no
// other environment's radio; and radios made and dropped by the thousand in
// workers leave no descriptor open.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');

const { Kavra } = require('..');
const { sim } = require('./helpers/radios');
const { collectGarbage } = require('./helpers/gc');
const {
  ROOT, SIM_LIBRARY, spawnNodeOnSimulator, withoutSimulator, compileTestProgram,
} = require('./helpers/process');

// The process's descriptors, each with what it refers to.
function openFds() {
  const fds = new Map();
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      fds.set(fd, fs.readlinkSync(`/proc/self/fd/${fd}`));
    } catch {
      // Closed since the listing (the listing's own descriptor among them).
    }
  }
  return fds;
}

// The descriptors open now that were not before, as "fd -> file": none may
// be left by a radio. (Node.js may close one of its own meanwhile.)
const fdsOpenedSince = (before) =>
  [...openFds()].filter(([fd, file]) => before.get(fd) !== file).map(([fd, file]) => `${fd} -> ${file}`);
const liveDescriptors = () => sim.openDescriptors().filter((d) => !d.stale);

// What every worker of this file starts with: the module, the simulator's
// control API and collectGarbageUntil (test/helpers/gc.js).
const PRELUDE = `
  const { parentPort, workerData } = require('node:worker_threads');
  const kavra = require(${JSON.stringify(ROOT)});
  const sim = require(${JSON.stringify(`${ROOT}/sim`)});
  const { collectGarbageUntil } = require(${JSON.stringify(`${ROOT}/test/helpers/gc`)});
`;

// The workers still running; a failed test's are ended before the next
// test, which would find their radios open.
const running = new Set();
test.afterEach(async () => {
  await Promise.all([...running].map((worker) => worker.terminate()));
});

function startWorker(source, workerData) {
  const worker = new Worker(`${PRELUDE}\n${source}`, { eval: true, workerData });
  running.add(worker);
  const messages = [];
  const waiting = [];
  worker.on('message', (message) => {
    const next = waiting.shift();
    if (next) next(message);
    else messages.push(message);
  });
  let failure = null;
  worker.on('error', (error) => (failure = error));
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  exited.then(() => running.delete(worker));
  return {
    worker,
    // The next message the worker posts; rejected when it exits first.
    next: () => messages.length > 0 ? Promise.resolve(messages.shift()) : Promise.race([
      new Promise((resolve) => waiting.push(resolve)),
      exited.then((code) => {
        throw new Error(`the worker exited (${code}) before posting: ${failure?.stack ?? 'no error'}`);
      }),
    ]),
    exited,
    error: () => failure,
  };
}

// The log's opens of virtual devices that no close of the same descriptor
// followed, as "path fd".
function unclosed(log) {
  const open = new Map();
  for (const entry of log) {
    if (entry.kind === 'open' && entry.ok && entry.path !== '/dev') open.set(entry.fd, entry.path);
    if (entry.kind === 'close') open.delete(entry.fd);
  }
  return [...open].map(([fd, path]) => `${path} ${fd}`);
}

// What a released radio must look like: CE low, no carrier, PWR_UP clear.
function quietState(spidev) {
  const chip = sim.radio(spidev);
  return { ce: chip.ce, carrier: chip.carrier, pwrUp: (chip.register(0x00) & 0x02) !== 0 };
}
const QUIET = { ce: false, carrier: false, pwrUp: false };

// ---- Workers at once, each with its own radios ----

// Six pairs of radios, pair p on bus p: its transmitter is p.0, its
// receiver p.1; each pair has its own CE and IRQ lines.
const PAIRS = [0, 1, 2, 3, 4, 5].map((p) => ({
  tx: { spidev: `${p}.0`, bus: p, chipSelect: 0, ce: 10 + 4 * p, irq: 11 + 4 * p },
  rx: { spidev: `${p}.1`, bus: p, chipSelect: 1, ce: 12 + 4 * p, irq: 13 + 4 * p },
  channel: 10 + 12 * p,
  address: `pair${p}`,
}));
const PAIRS_TOPOLOGY = {
  gpiochips: [{ number: 0, lines: 40 }],
  radios: PAIRS.flatMap(({ tx, rx }) => [tx, rx]).map((r) => ({
    spidev: r.spidev,
    ce: { line: r.ce },
    irq: { line: r.irq },
  })),
};

// How a worker sends each payload and receives it; each runs in a worker
// with `tx` and `rx` linked, `payloads` to send, `drain()` returning what rx
// has received, `text(data)` a payload's text and `until(done)` waiting on
// the loop for done() to hold. A style pushes to `report`, for each payload,
// its outcome and what rx got after it.
const STYLES = [
  {
    name: 'send()',
    irq: false,
    source: `
      for (const payload of payloads) report.push([tx.send(payload), drain()]);
    `,
  },
  {
    name: 'sendAsync() with the IRQ line',
    irq: true,
    source: `
      for (const payload of payloads) report.push([await tx.sendAsync(payload), drain()]);
    `,
  },
  {
    name: 'sendAsync() with the timer polling STATUS',
    irq: false,
    source: `
      for (const payload of payloads) report.push([await tx.sendAsync(payload), drain()]);
    `,
  },
  {
    name: 'sendAsync() three at a time, queued, and send() in turn',
    irq: true,
    source: `
      for (let i = 0; i < payloads.length; i += 4) {
        const three = payloads.slice(i, i + 3);
        const outcomes = await Promise.all(three.map((p) => tx.sendAsync(p)));
        const got = drain();
        for (const outcome of outcomes) report.push([outcome, []]);
        report.at(-1)[1] = got;
        if (payloads[i + 3]) report.push([tx.send(payloads[i + 3]), drain()]);
      }
    `,
  },
  {
    name: 'sendAsync() to a receiver\'s payload events, with the IRQ lines',
    irq: true,
    source: `
      const got = [];
      rx.on('payload', ({ pipe, data }) => got.push(pipe === 1 ? text(data) : 'pipe ' + pipe));
      rx.startReceiving();
      for (const payload of payloads) report.push([await tx.sendAsync(payload), []]);
      await until(() => got.length >= payloads.length);
      rx.stopReceiving();
      report.at(-1)[1] = got;
    `,
  },
  {
    name: 'send() to a receiver\'s async iterator, with its timer',
    irq: false,
    source: `
      const iterator = rx.receive()[Symbol.asyncIterator]();
      for (const payload of payloads) {
        const outcome = tx.send(payload);
        const { value } = await iterator.next();
        report.push([outcome, [text(value.data)]]);
      }
      await iterator.return();
      if (rx.receiving) report.push(['still receiving', []]);
    `,
  },
];

const PAYLOADS_EACH = 16;

test('workers each drive their own radios at the same time, sync and async', async () => {
  sim.reset(PAIRS_TOPOLOGY);
  sim.clearCapture();
  const fdsBefore = openFds();
  const workers = PAIRS.map((pair, p) => {
    const style = STYLES[p % STYLES.length];
    return startWorker(
      `
      const { pair, irq, count } = workerData;
      const hardware = (r) => ({ devSpiBus: r.bus, ...(irq ? { irqPin: r.irq } : {}) });
      const tx = new kavra.Kavra(pair.tx.ce, pair.tx.chipSelect, hardware(pair.tx));
      const rx = new kavra.Kavra(pair.rx.ce, pair.rx.chipSelect, hardware(pair.rx));
      for (const radio of [tx, rx]) {
        radio.begin();
        radio.channel = pair.channel;
      }
      sim.advance(5e6);
      rx.openRxPipe(1, Buffer.from(pair.address));
      rx.asRx();
      sim.advance(1e6);
      tx.asTx(Buffer.from(pair.address));
      const text = (data) => data.toString('latin1').replace(/\\0+$/, '');
      const drain = () => {
        const got = [];
        while (rx.available()) got.push(text(rx.read()));
        return got;
      };
      const until = (done) => new Promise((resolve) => {
        const timer = setInterval(() => done() && (clearInterval(timer), resolve()), 1);
      });
      const payloads = Array.from({ length: count }, (_, i) => Buffer.from(pair.address + '-' + i));
      const report = [];
      parentPort.once('message', async () => {
        ${style.source}
        tx.close();
        rx.close();
        parentPort.postMessage(report);
      });
      parentPort.postMessage('ready');
      `,
      { pair, irq: style.irq, count: PAYLOADS_EACH },
    );
  });
  // Every worker has opened and set up its radios before any starts sending.
  for (const w of workers) assert.equal(await w.next(), 'ready');
  assert.equal(liveDescriptors().filter((d) => d.kind === 'spidev').length, 2 * PAIRS.length);
  for (const w of workers) w.worker.postMessage('go');
  const reports = await Promise.all(workers.map((w) => w.next()));
  for (const [p, report] of reports.entries()) {
    const { address } = PAIRS[p];
    const expected = Array.from({ length: PAYLOADS_EACH }, (_, i) => `${address}-${i}`);
    const style = STYLES[p % STYLES.length].name;
    assert.deepEqual(report.map(([outcome]) => outcome), expected.map(() => true), style);
    assert.deepEqual(report.flatMap(([, got]) => got), expected, style);
  }
  assert.deepEqual(await Promise.all(workers.map((w) => w.exited)), PAIRS.map(() => 0));
  // Each pair kept to its own channel: nothing of one worker reached another's.
  for (const [p, { tx, rx, channel }] of PAIRS.entries()) {
    const own = sim.capture().filter((packet) => [tx.spidev, rx.spidev].includes(packet.source));
    assert.ok(own.length >= 2 * PAYLOADS_EACH, `pair ${p}: its packets and acknowledgements`);
    assert.deepEqual([...new Set(own.map((packet) => packet.channel))], [channel], `pair ${p}`);
    assert.deepEqual(quietState(tx.spidev), QUIET, `pair ${p}'s transmitter`);
  }
  assert.deepEqual(liveDescriptors(), []);
  assert.deepEqual(fdsOpenedSince(fdsBefore), [], 'descriptors of the process');
});

// ---- A worker that ends while an operation is pending ----

// Radio A of the default topology, as the workers below open it.
const A = { spidev: '0.0', ce: 22, irq: 23 };

// What is pending when the worker ends. Each runs with `radio` begun and in
// the transmit role towards an address nobody listens on, and `settled`, an
// Int32Array shared with this thread, whose element 0 is set when a Promise
// settles (`watch`) or a payload arrives. `busy` is what the chip looks like then (unless told, a
// transmission under way: CE high, its payload in the transmit FIFO).
const PENDING = [
  {
    name: 'a sendAsync under way',
    source: `
      watch(radio.sendAsync(Buffer.from('under way')));
    `,
  },
  {
    name: 'a sendAsync queued behind another, with an AbortSignal',
    source: `
      watch(radio.sendAsync(Buffer.from('under way')));
      globalThis.controller = new AbortController();
      watch(radio.sendAsync(Buffer.from('queued'), false, { signal: controller.signal }));
    `,
  },
  {
    name: 'a resendAsync under way, and a sendAsync queued without a signal',
    source: `
      radio.write(Buffer.from('again'), { startTx: false });
      watch(radio.resendAsync());
      watch(radio.sendAsync(Buffer.from('queued')));
    `,
  },
  {
    name: 'a writeAsync waiting for room in a full transmit FIFO',
    source: `
      for (const text of ['one', 'two', 'three']) radio.write(Buffer.from(text));
      watch(radio.writeAsync(Buffer.from('four')));
    `,
    busy: { ce: true, txFifo: 3, mode: 'transmitting' },
  },
  {
    name: 'the radio receiving, its payload events listened to',
    source: `
      radio.openRxPipe(1, Buffer.from('mine!'));
      radio.on('payload', () => Atomics.store(settled, 0, 1));
      radio.startReceiving();
      sim.advance(1e6);
    `,
    busy: { ce: true, txFifo: 0, mode: 'rx' },
  },
  {
    name: 'an async iterator of the payloads awaited',
    source: `
      radio.openRxPipe(1, Buffer.from('mine!'));
      globalThis.controller = new AbortController();
      watch(radio.receive({ signal: controller.signal })[Symbol.asyncIterator]().next());
      sim.advance(1e6);
    `,
    busy: { ce: true, txFifo: 0, mode: 'rx' },
  },
];

// How the worker ends once the operation is pending: `end` runs in the
// worker after it reported, `terminate` is done by this thread after the
// report, and `exitCode` and `error` are what the Worker object says.
const ENDINGS = [
  { name: 'terminate() while its loop waits', end: '', terminate: true, exitCode: 1 },
  {
    name: 'terminate() while its JavaScript runs',
    end: 'setImmediate(() => { for (;;); });',
    terminate: true,
    exitCode: 1,
  },
  { name: 'process.exit(5)', end: 'process.exit(5);', exitCode: 5 },
  { name: 'an uncaught exception', end: 'throw new Error("thrown by the worker");', exitCode: 1, error: /thrown by the worker/ },
  {
    name: 'an unhandled rejection',
    end: 'Promise.reject(new Error("rejected in the worker"));',
    exitCode: 1,
    error: /rejected in the worker/,
  },
];

const WIRINGS = [
  { name: 'with the IRQ line', hardware: { irqPin: A.irq } },
  { name: 'with the timer polling STATUS', hardware: {} },
];

// The chips' clock runs in real time, so a report made just after the
// transmission began finds it in one of the steps of its cycle (settling,
// the packet on air, the acknowledgement wait, the wait before a retry),
// or, on a machine slow enough for the whole cycle to pass first, at its
// end with CE still high and the payload kept (standby-II): each counts as
// under way; a radio with CE low, receiving or powered down does not.
const CYCLE = new Set(['tx-settling', 'tx', 'ack-wait', 'retransmit-wait', 'standby-II']);
const cycle = (state) => ({ ...state, mode: CYCLE.has(state.mode) ? 'transmitting' : state.mode });
const UNDER_WAY = { ce: true, txFifo: 1, mode: 'transmitting' };

const PENDING_SOURCE = (pending, ending) => `
  const settled = new Int32Array(workerData.settled);
  const watch = (promise) => promise.then(
    () => Atomics.store(settled, 0, 1),
    () => Atomics.store(settled, 0, 2),
  );
  const radio = new kavra.Kavra(${A.ce}, 0, workerData.hardware);
  radio.begin();
  sim.advance(5e6);
  radio.setAutoRetries(15, 15);
  radio.asTx(Buffer.from('nobody'));
  ${pending.source}
  const chip = sim.radio('${A.spidev}');
  parentPort.postMessage({ ce: chip.ce, txFifo: chip.txFifo().length, mode: chip.mode });
  ${ending.end}
`;

test('a worker that ends with an operation pending leaves its radio quiet and its devices closed', async (t) => {
  for (const wiring of WIRINGS) {
    for (const pending of PENDING) {
      for (const ending of ENDINGS) {
        await t.test(`${pending.name}, ${wiring.name}, then ${ending.name}`, async () => {
          sim.reset();
          await collectGarbage(2);
          const fdsBefore = openFds();
          const settled = new SharedArrayBuffer(4);
          const w = startWorker(PENDING_SOURCE(pending, ending), {
            hardware: wiring.hardware,
            settled,
          });
          assert.deepEqual(cycle(await w.next()), pending.busy ?? UNDER_WAY);
          if (ending.terminate) await w.worker.terminate();
          assert.equal(await w.exited, ending.exitCode);
          if (ending.error) assert.match(String(w.error()?.message), ending.error);
          else assert.equal(w.error(), null);
          // Nothing settled before the end (no virtual time passed for the
          // transmission to end), so the end met the operation pending.
          assert.equal(Atomics.load(new Int32Array(settled), 0), 0, 'a Promise settled before the end');
          assert.deepEqual(quietState(A.spidev), QUIET);
          assert.deepEqual(liveDescriptors(), []);
          assert.deepEqual(unclosed(sim.log()), []);
          assert.deepEqual(fdsOpenedSince(fdsBefore), [], 'descriptors of the process');
          // The lines are free for this thread at once, and the radio works.
          const radio = new Kavra(A.ce, 0, wiring.hardware);
          radio.begin();
          assert.equal(radio.channel, 76);
          radio.close();
        });
      }
    }
  }
});

test('a worker terminated mid-transmission leaves this thread\'s receiving radio working', async () => {
  sim.reset();
  // This thread's radio B, receiving from its IRQ line while the worker ends.
  const mine = new Kavra(24, 1, { irqPin: 25 });
  mine.begin();
  sim.advance(5e6);
  mine.openRxPipe(1, Buffer.from('mine!'));
  mine.startReceiving();
  sim.advance(1e6);
  const fdsOfMine = liveDescriptors();
  const w = startWorker(PENDING_SOURCE(PENDING[1], ENDINGS[0]), {
    hardware: { irqPin: A.irq },
    settled: new SharedArrayBuffer(4),
  });
  assert.deepEqual(cycle(await w.next()), UNDER_WAY);
  await w.worker.terminate();
  assert.deepEqual(quietState(A.spidev), QUIET);
  // This thread's radio kept its devices, its role and its watch: radio A,
  // opened again here, reaches it, and the payload comes as an event.
  assert.deepEqual(liveDescriptors(), fdsOfMine);
  assert.equal(mine.receiving, true);
  const tx = new Kavra(A.ce, 0);
  tx.begin();
  sim.advance(5e6);
  tx.asTx(Buffer.from('mine!'));
  const delivered = once(mine, 'payload');
  assert.equal(tx.send(Buffer.from('after')), true);
  const [{ pipe, data }] = await delivered;
  assert.deepEqual({ pipe, text: data.toString('latin1').replace(/\0+$/, '') }, { pipe: 1, text: 'after' });
  tx.close();
  mine.close();
  assert.deepEqual(liveDescriptors(), []);
});

// ---- Radios by the thousand ----

// Worker w makes its radios on gpiochip w, each on a CE line of its own, and
// all on spidev 0.0 (a bus may be opened any number of times); the chip's own
// CE is on gpiochip 4, which no worker uses.
const MANY_WORKERS = 4;
const MANY_BOARD = {
  gpiochips: Array.from({ length: MANY_WORKERS + 1 }, (_, number) => ({ number, lines: 1024 })),
  radios: [{ spidev: '0.0', ce: { chip: MANY_WORKERS, line: 0 } }],
};

// How a worker lets go of a batch, round after round: by close(), or by
// dropping it for the garbage collector; and with or without the IRQ line
// and the loop's handles of an asynchronous member (a resendAsync, which
// finds nothing to send again). The last batch, with the handles, is still
// referenced when the worker ends, by returning or by terminate().
const MANY_SOURCE = `
  const { chip, batches, batch } = workerData;
  const own = () => sim.openDescriptors().filter((d) => d.path === '/dev/gpiochip' + chip).length;
  const made = (n, irq) => Array.from({ length: n }, (_, line) =>
    new kavra.Kavra(line, 0, { devGpioChip: chip, irqPin: irq ? 512 + line : undefined }));
  const withHandles = async (radios) => {
    const outcomes = await Promise.all(radios.map((radio) => radio.resendAsync()));
    if (outcomes.some((outcome) => outcome !== false)) throw new Error('resendAsync: ' + outcomes);
  };
  (async () => {
    const report = { held: [], left: [] };
    for (let round = 0; round < batches - 1; round += 1) {
      const irq = round % 4 >= 2;
      let radios = made(batch, irq);
      if (irq) await withHandles(radios);
      report.held.push(own());
      if (round % 2 === 0) for (const radio of radios) radio.close();
      radios = null;
      await collectGarbageUntil(() => own() === 0);
      report.left.push(own());
    }
    globalThis.kept = made(batch, true);
    await withHandles(kept);
    report.held.push(own());
    // One to be terminated stays with its loop busy.
    if (workerData.stays) setInterval(() => {}, 1000);
    parentPort.postMessage(report);
  })();
`;

// 10,000 radios in all, in the suite's time: the workers make theirs at the
// same time.
const MANY = { batches: 50, batch: 50 };

test('10,000 radios made and dropped in workers leave no descriptor open', async () => {
  sim.reset(MANY_BOARD);
  await collectGarbage();
  const fdsBefore = openFds();
  sim.clearLog();
  const workers = Array.from({ length: MANY_WORKERS }, (_, chip) => startWorker(MANY_SOURCE, { chip, stays: chip % 2 === 0, ...MANY }));
  const reports = await Promise.all(workers.map((w) => w.next()));
  let made = 0;
  for (const [chip, report] of reports.entries()) {
    // Each batch held its lines' descriptors while alive, and let them go.
    assert.deepEqual(report.held, Array(MANY.batches).fill(MANY.batch), `worker ${chip}`);
    assert.deepEqual(report.left, Array(MANY.batches - 1).fill(0), `worker ${chip}`);
    made += report.held.length * MANY.batch;
  }
  assert.equal(made, 10_000);
  // Half the workers are terminated and half end by their last turn, their
  // last batch still referenced.
  for (const [chip, w] of workers.entries()) if (chip % 2 === 0) await w.worker.terminate();
  assert.deepEqual(await Promise.all(workers.map((w) => w.exited)), [1, 0, 1, 0]);
  assert.deepEqual(liveDescriptors(), []);
  assert.deepEqual(fdsOpenedSince(fdsBefore), [], 'descriptors of the process');
});

// ---- The process ending while a worker's radio is busy ----

// How the main thread ends while its worker's radio is busy. Node.js stops
// the workers (their environments cleaned up) before the process exits; the
// chips are seen after the process is gone, by a library preloaded behind
// the simulator that reports their state last of all
// (sim/test-programs/exit_state.c).
const PROCESS_ENDINGS = [
  { name: 'process.exit(3)', source: 'process.exit(3);', exitCode: 3 },
  { name: 'an uncaught exception', source: 'throw new Error("thrown");', exitCode: 1 },
  { name: 'its last turn, the worker unreferenced', source: 'worker.unref();', exitCode: 0 },
];

// What the worker's radio is doing, and whether the main thread has the
// module too (a radio of its own) or only the worker does.
const WORKER_OPERATIONS = [
  {
    name: 'a sendAsync pending, the module loaded only in the worker',
    source: "radio.sendAsync(Buffer.from('pending')).then(() => process.stdout.write('settled'));",
    busy: UNDER_WAY,
  },
  {
    name: 'a sendAsync pending, the main thread with a radio of its own',
    main: 'globalThis.mine = new (require(ROOT).Kavra)(24, 1);',
    source: "radio.sendAsync(Buffer.from('pending')).then(() => process.stdout.write('settled'));",
    busy: UNDER_WAY,
  },
  {
    name: 'the radio receiving',
    source: "radio.openRxPipe(1, Buffer.from('mine!')); radio.startReceiving(); sim.advance(1e6);",
    busy: { ce: true, txFifo: 0, mode: 'rx' },
  },
];

// The child's standard output, error and end.
function ended(child) {
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (out.stdout += chunk));
  child.stderr.on('data', (chunk) => (out.stderr += chunk));
  return new Promise((resolve) => child.once('close', (status, signal) => resolve({ ...out, status, signal })));
}

test('the process ending while a worker\'s radio is busy leaves the radio quiet', { concurrency: true }, async (t) => {
  const probe = compileTestProgram('exit_state', {
    flags: ['-shared', '-fPIC', '-Werror'],
    libs: ['-Wl,--no-as-needed', SIM_LIBRARY, `-Wl,-rpath,${path.dirname(SIM_LIBRARY)}`],
  });
  const preload = [...(process.env.LD_PRELOAD ?? '').split(':').filter((e) => e && !e.includes('kavra_sim')), probe];
  const cases = [];
  for (const operation of WORKER_OPERATIONS) {
    for (const ending of PROCESS_ENDINGS) {
      cases.push(t.test(`${operation.name}, then ${ending.name}`, async () => {
        const program = `
          process.env.KAVRA_EXIT_STATE = '1';
          const { Worker } = require('node:worker_threads');
          const ROOT = ${JSON.stringify(ROOT)};
          ${operation.main ?? ''}
          const worker = new Worker(\`
            const kavra = require(\${JSON.stringify(ROOT)});
            const sim = require(\${JSON.stringify(ROOT + '/sim')});
            const radio = new kavra.Kavra(22, 0, { irqPin: 23 });
            radio.begin();
            sim.advance(5e6);
            radio.asTx(Buffer.from('nobody'));
            ${operation.source}
            const chip = sim.radio('0.0');
            require('node:worker_threads').parentPort.postMessage(
              { ce: chip.ce, txFifo: chip.txFifo().length, mode: chip.mode });
            // Its loop never turns again: the wait's real-time bound cannot
            // end the transmission however slowly the main thread ends.
            setImmediate(() => { for (;;); });
          \`, { eval: true });
          worker.once('message', (state) => {
            process.stdout.write(JSON.stringify(state));
            ${ending.source}
          });
        `;
        const r = await ended(spawnNodeOnSimulator(['-e', program], {
          env: { ...withoutSimulator(), LD_PRELOAD: preload.join(':') },
        }));
        assert.equal(r.signal, null, r.stderr);
        assert.equal(r.status, ending.exitCode, r.stderr);
        // Busy before the end, and still so (no "settled" after it).
        assert.deepEqual(cycle(JSON.parse(r.stdout)), operation.busy);
        const after = JSON.parse(r.stderr.trim().split('\n').at(-1));
        assert.deepEqual(after['0.0'], QUIET, r.stderr);
      }));
    }
  }
  await Promise.all(cases);
});

// ---- A worker ended by its own callbacks ----

// A callback of the module's (a payload event, a transmission's outcome)
// that ends the worker: `end` is its body. Each source runs with `radio`
// begun, `seen` counting the callbacks that ran.
const CALLBACKS = [
  {
    name: 'a payload listener, with two more payloads to deliver',
    source: `
      radio.openRxPipe(1, Buffer.from('mine!'));
      radio.asRx();
      for (const text of ['one', 'two', 'three']) sim.radio('${A.spidev}').pushRx(1, Buffer.from(text));
      radio.on('payload', () => { Atomics.add(seen, 0, 1); END; });
      radio.startReceiving();
    `,
  },
  {
    name: 'a sendAsync\'s outcome, with another queued',
    source: `
      radio.setAutoRetries(1, 1);
      radio.asTx(Buffer.from('nobody'));
      const timer = setInterval(() => sim.advance(1e6), 1);
      radio.sendAsync(Buffer.from('first')).then(() => { Atomics.add(seen, 0, 1); END; });
      radio.sendAsync(Buffer.from('second')).then(() => Atomics.add(seen, 0, 1));
    `,
  },
];

const CALLBACK_ENDINGS = [
  { name: 'throws', end: 'throw new Error("thrown by the callback")', exitCode: 1, error: /thrown by the callback/ },
  { name: 'calls process.exit(7)', end: 'process.exit(7)', exitCode: 7 },
  { name: 'closes the radio and throws', end: 'radio.close(); throw new Error("closed, then thrown")', exitCode: 1, error: /closed, then thrown/ },
];

test('a worker that a callback of the module ends leaves the radio quiet', async (t) => {
  for (const callback of CALLBACKS) {
    for (const ending of CALLBACK_ENDINGS) {
      await t.test(`${callback.name}: it ${ending.name}`, async () => {
        sim.reset();
        const fdsBefore = openFds();
        const seen = new SharedArrayBuffer(4);
        const w = startWorker(`
          const seen = new Int32Array(workerData.seen);
          const radio = new kavra.Kavra(${A.ce}, 0, { irqPin: ${A.irq} });
          radio.begin();
          sim.advance(5e6);
          ${callback.source.replace('END', ending.end)}
        `, { seen });
        assert.equal(await w.exited, ending.exitCode);
        if (ending.error) assert.match(String(w.error()?.message), ending.error);
        else assert.equal(w.error(), null);
        // The callback ran, and the worker ended in it: nothing after it.
        assert.equal(Atomics.load(new Int32Array(seen), 0), 1);
        assert.deepEqual(quietState(A.spidev), QUIET);
        assert.deepEqual(liveDescriptors(), []);
        assert.deepEqual(unclosed(sim.log()), []);
        assert.deepEqual(fdsOpenedSince(fdsBefore), [], 'descriptors of the process');
      });
    }
  }
});
