'use strict';
// The deterministic time model (`kavra-sim --deterministic`,
// KAVRA_SIM_TIME=deterministic; the older --virtual-loop and
// KAVRA_SIM_VIRTUAL_LOOP=1 too): time moves only by sleeps, bus time and
// waits that jump to the chips' next event. The main thread's clocks read
// virtual time, and its waits (epoll, poll, ppoll, a blocking read of a
// line-event handle, a timed wait on a condition variable) move the virtual
// clock to the world's next event or to the wait's deadline instead of
// waiting. The programs below would wait for minutes, hours or forever in
// real time; the children's timeout of the spawn is what catches a wait
// that is real. The same program gives the same result every run.

const test = require('node:test');
const assert = require('node:assert/strict');

const { compileTestProgram, onSimulator, nodeOnSimulator, launch, withoutSimulator } = require('./helpers/process');

const MS = 1000000;
const EVENT_SIZE = 16; // sizeof(struct gpioevent_data)
const FALLING = 2; // GPIOEVENT_EVENT_FALLING_EDGE
const VIRTUAL = { KAVRA_SIM_TIME: 'deterministic' };
// The launcher itself runs without the simulator (and so without the mode:
// its own timers would win every race against the air server's start).
const env = (extra) => withoutSimulator({ ...process.env, ...extra });

// Radio 0.0 sends one payload; with nobody to acknowledge it STATUS has
// MAX_RT some milliseconds after the CE pulse (three retransmissions).
const CONFIG_TX = 'spi0:200e';
const send = ['spi0:a001020304', 'ce0:1', 'sleep:20000', 'ce0:0'];
const unacknowledged = [`ev:23:3:0:kavra`, CONFIG_TX, `sleep:${5 * MS}`, ...send];

let program;
test.before(() => {
  program = compileTestProgram('line_events', { flags: ['-Werror'], libs: ['-lpthread'] });
});

function run(commands, extra = VIRTUAL) {
  const r = onSimulator(program, commands, { timeout: 20000, env: env(extra) });
  assert.equal(r.status, 0, `line_events ${commands.slice(0, 12).join(' ')} failed:\n${r.stderr}`);
  const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  answers.by = (cmd) => answers.findLast((a) => a.cmd === cmd);
  answers.stdout = r.stdout;
  return answers;
}

test('a wait of the main thread moves the virtual clock instead of waiting', async (t) => {
  // An hour of timeout: a real wait would end the child by the spawn's timeout.
  const HOUR = 3600 * 1000;
  for (const wait of [`epoll:${HOUR}`, `poll:${HOUR}`, `ppoll:${HOUR}`, 'epoll:-1', 'poll:-1', `read:${EVENT_SIZE}`]) {
    await t.test(`${wait} wakes at the IRQ of MAX_RT`, () => {
      const a = run([...unacknowledged, wait, 'nonblock', `read:${EVENT_SIZE}`, 'irq:0.0']);
      const pulseEnd = a.by('ce0:0').t;
      const woke = a[unacknowledged.length];
      const event = wait.startsWith('read') ? woke.events[0] : a.at(-2).events[0];
      assert.equal(event.id, FALLING);
      assert.ok(event.t > pulseEnd && event.t < pulseEnd + 10 * MS, JSON.stringify(a.slice(-4)));
      assert.equal(woke.t, event.t, 'the clock stopped at the event, not at the deadline');
      if (!wait.startsWith('read')) assert.equal(woke.ready, 1);
      assert.equal(a.by('irq:0.0').asserted, 1);
    });
  }

  await t.test('with nothing scheduled, the clock moves to the deadline', () => {
    const a = run([`ev:23:3:0:kavra`, 'epoll:2500', 'poll:1500', 'epoll:0']);
    assert.deepEqual(a.slice(1).map((x) => [x.ready, x.t]), [[0, 2500 * MS], [0, 4000 * MS], [0, 4000 * MS]]);
  });

  await t.test('a readiness that is there already ends the wait without moving the clock', () => {
    const a = run([...unacknowledged, 'epoll:1000', 'epoll:1000', 'poll:1000']);
    const [woke, ...again] = a.slice(unacknowledged.length);
    assert.equal(woke.ready, 1);
    assert.deepEqual(again.map((x) => [x.ready, x.t]), [[1, woke.t], [1, woke.t]]);
  });

  await t.test("the main thread's clock reads virtual time", () => {
    const a = run(['ev:23:3:0:kavra', 'mono', `sleep:${5 * MS}`, 'mono', 'epoll:20', 'mono']);
    const [start, slept, waited] = a.filter((x) => x.cmd === 'mono');
    assert.deepEqual([slept.mono - start.mono, waited.mono - slept.mono], [5 * MS, 20 * MS]);
  });
});

// 1000 exchanges of radio 0.0 with radio 0.1, which listens and
// acknowledges: each a CE pulse, an epoll for the IRQ with a second of
// timeout, a read of the edge and STATUS cleared. The receiver's FIFO is
// read out on the way.
function exchanges(n) {
  const commands = [
    'spi1:3104', // RX_PW_P0: 4 bytes
    'spi1:200f', // the receive role, powered up
    'ce1:1',
    'ev:23:2:0:kavra',
    CONFIG_TX,
    `sleep:${5 * MS}`,
  ];
  for (let i = 0; i < n; ++i) {
    commands.push(...send, 'epoll:1000', `read:${EVENT_SIZE}`, 'spi0:2770', 'spi1:6100000000', 'spi1:2740');
  }
  return commands;
}

test('1000 acknowledged exchanges waiting for the IRQ, the same every run', () => {
  const N = 1000;
  const first = run(exchanges(N));
  const woke = first.filter((x) => x.cmd === 'epoll:1000');
  assert.equal(woke.length, N);
  assert.ok(woke.every((x) => x.ready === 1), 'every wait ended with the IRQ');
  const statuses = new Set(first.filter((x) => x.cmd === 'spi0:2770').map((x) => x.rx));
  assert.deepEqual([...statuses], ['2e00'], 'TX_DS every time');
  const payloads = new Set(first.filter((x) => x.cmd === 'spi1:6100000000').map((x) => x.rx));
  assert.deepEqual([...payloads], ['4001020304'], 'the receiver had each payload');
  // Each exchange takes well under a millisecond of virtual time.
  assert.ok(first.at(-1).t < 5 * MS + N * MS, `${first.at(-1).t}`);
  const second = run(exchanges(N));
  assert.equal(second.stdout, first.stdout, 'the same virtual times every run');
  // The older name of the model gives the same run.
  assert.equal(run(exchanges(N), { KAVRA_SIM_VIRTUAL_LOOP: '1' }).stdout, first.stdout);
});

// A Node.js program: its timers, clocks and the simulator's clock agree.
const TIMERS = `
const sim = require(${JSON.stringify(require.resolve('../sim'))});
const mark = () => ({ date: Date.now(), hr: Number(process.hrtime.bigint() / 1000000n),
  perf: performance.now(), v: sim.now() / 1e6 });
const since = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, Math.round(b[k] - a[k])]));
const start = mark();
const out = [];
let n = 0;
const timer = setInterval(() => { if (++n === 3) clearInterval(timer); }, 60 * 1000);
function step(i) {
  out.push(since(start, mark()));
  if (i === 5) {
    sim.advance(250e6);
    out.push(since(start, mark()));
    return setImmediate(() => console.log(JSON.stringify({ out, n })));
  }
  setTimeout(() => step(i + 1), 1000 * 3600);
}
step(0);
`;

test('Node.js timers fire in virtual time, and every clock shows it', () => {
  const r = nodeOnSimulator(['-e', TIMERS], { timeout: 20000, env: env(VIRTUAL) });
  assert.equal(r.status, 0, r.stderr);
  const { out, n } = JSON.parse(r.stdout);
  const HOUR = 3600 * 1000;
  const expected = [0, 1, 2, 3, 4, 5].map((i) => i * HOUR).concat([5 * HOUR + 250]);
  for (const clock of ['date', 'hr', 'perf', 'v']) {
    assert.deepEqual(out.map((x) => x[clock]), expected, clock);
  }
  assert.equal(n, 3, 'the interval ran its three times within the first hour');
  // The launcher's options choose the model, the older name included.
  for (const option of [['--deterministic'], ['--time', 'deterministic'], ['--virtual-loop']]) {
    const again = launch([...option, 'node', '-e', TIMERS], { timeout: 20000, env: env({}) });
    assert.equal(again.stdout, r.stdout, `the same every run, with ${option.join(' ')}`);
  }
});

// Atomics.wait with a timeout on the main thread, as a program blocks for
// a chip's settling time: the timeout passes in virtual time, and the chips
// go on meanwhile.
const BLOCKING = `
const { Kavra } = require(${JSON.stringify(require.resolve('..'))});
const sim = require(${JSON.stringify(require.resolve('../sim'))});
const cell = new Int32Array(new SharedArrayBuffer(4));
const radio = new Kavra(22, 0);
radio.begin();
const t0 = sim.now();
const result = Atomics.wait(cell, 0, 0, 1.5);
const passed = sim.now() - t0;
const mode = sim.radio('0.0').mode;
console.log(JSON.stringify({ result, passed, mode }));
radio.close();
`;

test('a timed wait on a condition variable (Atomics.wait) lets its timeout pass in virtual time', () => {
  const r = nodeOnSimulator(['-e', BLOCKING], { timeout: 20000, env: env(VIRTUAL) });
  assert.equal(r.status, 0, r.stderr);
  // begin() leaves the chip starting up, 1.5 ms. (V8 counts the timeout in
  // whole microseconds of its clock.)
  const { result, passed, mode } = JSON.parse(r.stdout);
  assert.deepEqual([result, mode], ['timed-out', 'standby-I']);
  assert.ok(passed >= 1499000 && passed <= 1500000, `${passed} ns`);
});

// A program on an air starts a child in the model: the child's simulator refuses it.
const CHILD_IN_MODE = `
const { nodeCommand } = require(${JSON.stringify(require.resolve('../lib/node-command'))});
const env = { ...process.env, KAVRA_SIM_TIME: 'deterministic' };
const [file, ...args] = nodeCommand(['-e', 'console.log("ran")'], env);
const r = require('node:child_process').spawnSync(file, args, { env, encoding: 'utf8' });
process.stdout.write(r.stdout);
process.stderr.write(r.stderr);
process.exit(r.status ?? 1);
`;

test('an unknown model, a contradiction and the model on a shared air are refused', async (t) => {
  const air = `deterministic-${process.pid}`;
  const program = ['node', '-e', 'console.log("ran")'];
  for (const [what, args, extra, message] of [
    ['KAVRA_SIM_TIME with another value', program, { KAVRA_SIM_TIME: 'fast' },
      /^kavra-sim: KAVRA_SIM_TIME must be real or deterministic, not 'fast'$/m],
    ['KAVRA_SIM_VIRTUAL_LOOP with a value other than 1 or 0', program, { KAVRA_SIM_VIRTUAL_LOOP: 'yes' },
      /^kavra-sim: KAVRA_SIM_VIRTUAL_LOOP must be 1 or 0, not 'yes'$/m],
    ['KAVRA_SIM_VIRTUAL_LOOP=1 with KAVRA_SIM_TIME=real', program, { KAVRA_SIM_TIME: 'real', KAVRA_SIM_VIRTUAL_LOOP: '1' },
      /^kavra-sim: KAVRA_SIM_VIRTUAL_LOOP=1 \(the deterministic model\) contradicts KAVRA_SIM_TIME=real$/m],
    ['--time with an unknown model', ['--time', 'fast', ...program], {}, /^kavra-sim: unknown time model 'fast': real or deterministic$/m],
    ['--time without a model', ['--time'], {}, /^kavra-sim: --time needs a model: real or deterministic$/m],
    ['--deterministic after --time real', ['--time', 'real', '--deterministic', ...program], {},
      /^kavra-sim: --deterministic contradicts --time real$/m],
    ['--virtual-loop with --air, by the launcher', ['--virtual-loop', '--air', air, ...program], {},
      /^kavra-sim: --virtual-loop cannot be used with an air: the air's clock is real time/m],
    ['KAVRA_SIM_TIME=deterministic with --air, by the launcher', ['--air', air, ...program], { KAVRA_SIM_TIME: 'deterministic' },
      /^kavra-sim: KAVRA_SIM_TIME=deterministic cannot be used with an air/m],
    ['a program on an air, by the simulator', ['--air', air, 'node', '-e', CHILD_IN_MODE], {},
      /^kavra-sim: KAVRA_SIM_TIME=deterministic cannot be used on a shared air \(KAVRA_SIM_AIR\)/m],
  ]) {
    await t.test(what, () => {
      const r = launch(args, { timeout: 60000, env: env(extra) });
      assert.equal(r.status, 2, r.stderr);
      assert.match(r.stderr, message);
      assert.equal(r.stdout, '');
    });
  }
});

test('the launcher says which model runs, and the control API tells the program', async (t) => {
  await t.test('--help', () => {
    for (const [extra, model] of [
      [{}, 'real, the default'],
      [{ KAVRA_SIM_TIME: 'deterministic' }, 'deterministic (KAVRA_SIM_TIME)'],
      [{ KAVRA_SIM_VIRTUAL_LOOP: '1' }, 'deterministic (KAVRA_SIM_VIRTUAL_LOOP=1)'],
    ]) {
      const r = launch(['--help'], { env: env(extra) });
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, /^ {2}--time MODEL {5}the chips' clock \(KAVRA_SIM_TIME\):$/m);
      assert.ok(r.stdout.trimEnd().endsWith(`The time model that runs: ${model}.`), r.stdout);
    }
  });
  const model = (args, extra = {}) => {
    const r = launch([...args, 'node', '-e', `console.log(require(${JSON.stringify(require.resolve('../sim'))}).timeModel())`], {
      timeout: 20000,
      env: env(extra),
    });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  for (const [what, args, extra, expected] of [
    ['the default', [], {}, 'real'],
    ['--time real', ['--time', 'real'], {}, 'real'],
    ['--time=deterministic', ['--time=deterministic'], {}, 'deterministic'],
    ['--deterministic', ['--deterministic'], {}, 'deterministic'],
    ['the option over the environment', ['--time', 'real'], { KAVRA_SIM_TIME: 'deterministic' }, 'real'],
    ['KAVRA_SIM_TIME', [], { KAVRA_SIM_TIME: 'deterministic' }, 'deterministic'],
    ['KAVRA_SIM_VIRTUAL_LOOP=1', [], { KAVRA_SIM_VIRTUAL_LOOP: '1' }, 'deterministic'],
    ['KAVRA_SIM_VIRTUAL_LOOP=0', [], { KAVRA_SIM_VIRTUAL_LOOP: '0' }, 'real'],
  ]) {
    await t.test(`timeModel(): ${what}`, () => assert.equal(model(args, extra), expected));
  }
});

// A program that uses the radios every way, synchronous and asynchronous,
// and prints what happened with its times: the capture, the log's times
// and the clock.
const EVERY_WAY = `
const { Kavra } = require(${JSON.stringify(require.resolve('..'))});
const sim = require(${JSON.stringify(require.resolve('../sim'))});
const tx = new Kavra(22, 0, { irqPin: 23 });
const rx = new Kavra(24, 1, { irqPin: 25 });
tx.begin();
rx.begin();
rx.openRxPipe(1, Buffer.from('Same1'));
tx.asTx(Buffer.from('Same1'));
const got = [];
rx.on('payload', ({ data }) => got.push([sim.now(), data[0]]));
rx.startReceiving();
(async () => {
  const results = [];
  for (let i = 0; i < 5; i += 1) results.push(await tx.sendAsync(Buffer.from([i])));
  await new Promise((resolve) => setTimeout(resolve, 7));
  rx.stopReceiving();
  rx.asRx();
  results.push(tx.send(Buffer.from([9])));
  tx.asTx(Buffer.from('nobdy'));
  results.push(await tx.sendAsync(Buffer.from([10])));
  const capture = sim.capture().map((p) => [p.start, p.end, p.source, p.ack, p.payload.toString('hex')]);
  const times = sim.log().map((e) => [e.kind, e.t]);
  console.log(JSON.stringify({ results, got, capture, times, now: sim.now() }));
  tx.close();
  rx.close();
})();
`;

test('the same program twice gives the same capture and the same virtual times', () => {
  const runs = [0, 1].map(() => {
    const r = nodeOnSimulator(['-e', EVERY_WAY], { timeout: 20000, env: env(VIRTUAL) });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout;
  });
  const out = JSON.parse(runs[0]);
  assert.deepEqual(out.results, [true, true, true, true, true, true, false]);
  assert.deepEqual(out.got.map(([, n]) => n), [0, 1, 2, 3, 4]);
  assert.ok(out.capture.length >= 12 && out.times.length > 50, runs[0]);
  assert.equal(runs[1], runs[0]);
});

// The module's synchronous members driven from timers: a sender every 10 ms,
// a receiver polling every millisecond, for 2 virtual seconds.
const POLLED = `
const { openPair, pipeLink } = require(${JSON.stringify(require.resolve('./helpers/radios'))});
const { a, b } = openPair();
pipeLink(a, b, Buffer.from('kavra'));
const start = Date.now();
const got = [];
let sent = 0;
const receiver = setInterval(() => {
  while (b.available()) got.push([Date.now() - start, b.read(4).readUInt32LE(0)]);
}, 1);
const sender = setInterval(() => {
  const payload = Buffer.alloc(4);
  payload.writeUInt32LE(sent);
  if (!a.send(payload)) throw new Error('not acknowledged');
  if (++sent === 200) clearInterval(sender);
}, 10);
setTimeout(() => { clearInterval(receiver); console.log(JSON.stringify(got)); }, 2050);
`;

test("the module's radios driven from timers: every payload, the same times every run", () => {
  const first = nodeOnSimulator(['-e', POLLED], { timeout: 20000, env: env(VIRTUAL) });
  assert.equal(first.status, 0, first.stderr);
  const got = JSON.parse(first.stdout);
  assert.deepEqual(got.map(([, n]) => n), [...Array(200).keys()], 'each payload once, in order');
  for (const [i, [at]] of got.entries()) {
    // Sent at 10 (i + 1) ms, read by the next poll.
    assert.ok(at >= 10 * (i + 1) && at <= 10 * (i + 1) + 3, `payload ${i} read at ${at} ms`);
  }
  const second = nodeOnSimulator(['-e', POLLED], { timeout: 20000, env: env(VIRTUAL) });
  assert.equal(second.stdout, first.stdout);
});
