'use strict';
// The simulator's default time model, real time: the chips' clock starts
// at the program's CLOCK_MONOTONIC and never falls behind it. Every call the
// simulator sees brings the chips up to the program's time first (a wait
// with a zero timeout too), every wait is bounded by the chips' next event,
// whichever thread scheduled it, and a sleep of the thread that drives a
// radio returns at once and puts the clock ahead by its length, for good.
// On a shared air the air server keeps the clock, in real time, and sleeps
// are real. Nothing in the programs below (sim/test-programs/line_events.c,
// some of whose commands run on a thread of their own, and Node.js programs)
// moves the clock.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { compileTestProgram, onSimulator, nodeOnSimulator, launch, withoutSimulator } = require('./helpers/process');
const { program: tempProgram } = require('./helpers/loop');
const { targetCommand } = require('../lib/node-command');

const MS = 1000000;
const HOUR = 3600 * 1000;
const EVENT_SIZE = 16; // sizeof(struct gpioevent_data)
const FALLING = 2; // GPIOEVENT_EVENT_FALLING_EDGE
const ROOT = path.join(__dirname, '..');
const env = (extra = {}) => ({ ...withoutSimulator(), ...extra });

// Radio 0.0 sends one payload nobody acknowledges: STATUS has MAX_RT some
// milliseconds after the CE pulse (three retransmissions), and the IRQ line
// (GPIO23) falls then.
const CONFIG_TX = 'spi0:200e';
const send = ['spi0:a001020304', 'ce0:1', 'sleep:20000', 'ce0:0'];
const unacknowledged = ['ev:23:3:0:kavra', CONFIG_TX, `sleep:${5 * MS}`, ...send];

let lineEvents;
test.before(() => {
  lineEvents = compileTestProgram('line_events', { flags: ['-Werror'], libs: ['-lpthread'] });
});

function parse(r, what) {
  assert.equal(r.status, 0, `${what} failed:\n${r.stderr}`);
  const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  answers.by = (cmd) => answers.findLast((a) => a.cmd === cmd);
  return answers;
}

const run = (commands, extra) =>
  parse(onSimulator(lineEvents, commands, { timeout: 20000, env: env(extra) }), `line_events ${commands.join(' ')}`);

// The edge of MAX_RT, and the answer of the wait that ended with it. The
// program's own steps take real time, and a step's time is taken when it
// prints, so the edge may come before CE's rise has printed (a loaded
// machine did): it comes after the payload was queued, the step before CE
// rose, within the few milliseconds of the retransmissions, long before
// the wait's own timeout.
const queuedAt = (a) => a.by(send[0]).t;
function maxRtEdge(a, wait) {
  const queued = queuedAt(a);
  const woke = a.by(wait);
  const [event] = a.by(`read:${EVENT_SIZE}`).events;
  assert.equal(event.id, FALLING);
  assert.ok(event.t > queued && event.t < queued + 1000 * MS, JSON.stringify(a.slice(-6)));
  assert.ok(woke.t >= event.t, 'the clock passed the edge before the wait returned');
  return { event, woke };
}

test("a C program's wait on the IRQ line's event handle ends at the IRQ", async (t) => {
  // Timeouts of an hour, or none: a wait that ignored the chip would end the
  // child by the spawn's timeout.
  for (const wait of [`epoll:${HOUR}`, `poll:${HOUR}`, `ppoll:${HOUR}`, `select:${HOUR}`, 'epoll:-1', 'poll:-1', 'ppoll:-1']) {
    await t.test(wait, () => {
      const a = run([...unacknowledged, wait, 'nonblock', `read:${EVENT_SIZE}`, 'irq:0.0']);
      assert.equal(maxRtEdge(a, wait).woke.ready, 1);
      assert.equal(a.by('irq:0.0').asserted, 1);
    });
  }

  await t.test('a blocking read of the handle', () => {
    const a = run([...unacknowledged, `read:${EVENT_SIZE}`]);
    const [event] = a.by(`read:${EVENT_SIZE}`).events;
    assert.equal(event.id, FALLING);
    assert.ok(event.t > queuedAt(a) && event.t < queuedAt(a) + 1000 * MS, JSON.stringify(a.slice(-3)));
  });

  await t.test('looks with a zero timeout, again and again, see the chips go on', () => {
    // 15 retries 4 ms apart: MAX_RT some 60 ms after the pulse, long after
    // the program's last step, however slowly it runs.
    const a = run(['ev:23:3:0:kavra', 'spi0:24ff', CONFIG_TX, `sleep:${5 * MS}`, ...send, 'spin:10000', 'nonblock', `read:${EVENT_SIZE}`]);
    const { woke } = maxRtEdge(a, 'spin:10000');
    assert.equal(woke.ready, 1);
    assert.ok(woke.looks > 1, 'the edge came while the program looked');
  });

  await t.test('an edge that is there already ends the wait at once', () => {
    const a = run([...unacknowledged, `epoll:${HOUR}`, `epoll:${HOUR}`, `poll:${HOUR}`, `select:${HOUR}`]);
    assert.deepEqual(a.slice(unacknowledged.length).map((x) => x.ready), [1, 1, 1, 1]);
  });
});

test("the chips' clock keeps the program's time", async (t) => {
  await t.test("it starts at the program's monotonic clock and never falls behind it", () => {
    const a = run(['mono', 'ev:23:3:0:kavra', 'mono', CONFIG_TX, 'mono', 'epoll:20', 'mono', 'poll:0', 'mono']);
    for (let i = 0; i + 1 < a.length; i += 2) {
      // Each answer's time is read after the reading of the thread's clock before it.
      assert.ok(a[i + 1].t >= a[i].mono, JSON.stringify(a.slice(i, i + 2)));
      assert.ok(a[i + 1].t - a[i].mono < 1000 * MS, 'within a second of it');
    }
  });

  await t.test('a wait with nothing scheduled waits for real, and its real time passes', () => {
    const a = run(['ev:23:3:0:kavra', 'mono', 'epoll:30', 'poll:30', 'select:30', 'mono']);
    assert.deepEqual(a.slice(2, 5).map((x) => x.ready), [0, 0, 0]);
    assert.ok(a[5].mono - a[1].mono >= 90 * MS, 'the waits were real');
    for (let i = 2; i < 5; i++) assert.ok(a[i].t >= a[i - 1].t + 30 * MS, JSON.stringify(a.slice(i - 1, i + 1)));
  });

  await t.test("a wait that its own timeout ends before the chips' event lets its real time pass", () => {
    // 15 retries 4 ms apart: MAX_RT about 60 ms after the pulse.
    const a = run(['ev:23:3:0:kavra', 'spi0:24ff', CONFIG_TX, `sleep:${5 * MS}`, ...send, 'epoll:3', 'poll:3']);
    const pulseEnd = a.by('ce0:0').t;
    assert.deepEqual([a.by('epoll:3').ready, a.by('poll:3').ready], [0, 0]);
    assert.ok(a.by('epoll:3').t >= pulseEnd + 3 * MS, JSON.stringify(a.slice(-3)));
    assert.ok(a.by('poll:3').t >= a.by('epoll:3').t + 3 * MS, JSON.stringify(a.slice(-3)));
  });

  await t.test('sleeps put it ahead for good, and a wait still lets the chips go on', () => {
    // Ten seconds of sleep return at once; the transmission then ends some
    // milliseconds of real time later, not ten seconds of it.
    const a = run(['mono', ...unacknowledged, `sleep:${10000 * MS}`, 'mono', 'epoll:-1', 'mono', 'nonblock', `read:${EVENT_SIZE}`]);
    const [start, slept, woke] = a.filter((x) => x.cmd === 'mono');
    assert.ok(slept.mono - start.mono < 5000 * MS, 'the sleep returned at once');
    assert.ok(woke.mono - slept.mono < 5000 * MS, 'the chips went on while the program waited');
    assert.ok(slept.t >= slept.mono + 10000 * MS, 'the clock is ten seconds ahead');
    assert.equal(a.by('epoll:-1').ready, 1);
  });

  await t.test('a line-event time stamp is on the scale of the monotonic clock', () => {
    const a = run(['mono', ...unacknowledged, 'epoll:-1', 'mono', 'nonblock', `read:${EVENT_SIZE}`]);
    const [before, after] = a.filter((x) => x.cmd === 'mono');
    const [event] = a.by(`read:${EVENT_SIZE}`).events;
    // Ahead of the thread's clock by what the program's sleeps (5 ms and
    // 20 us) and its messages' bus time (microseconds) skipped, at most.
    assert.ok(event.t >= before.mono && event.t <= after.mono + 6 * MS, JSON.stringify({ before, after, event }));
  });
});

test('a wait ends by the chips\' next event that another thread schedules meanwhile', async (t) => {
  // Radio 0.0 in the transmit role with CE high and nothing to send: the
  // second thread's payload, 5 ms of real time later, goes at once, and
  // MAX_RT ends this thread's wait, which began with nothing scheduled.
  const ready = ['ev:23:3:0:kavra', CONFIG_TX, `sleep:${5 * MS}`, 'ce0:1', `thread:${5 * MS}:a001020304`];
  for (const wait of ['epoll:-1', `poll:${HOUR}`, `read:${EVENT_SIZE}`]) {
    await t.test(wait, () => {
      const a = run([...ready, wait]);
      const woke = a.by(wait);
      if (wait.startsWith('read')) assert.equal(woke.events[0].id, FALLING);
      else assert.equal(woke.ready, 1);
    });
  }
});

test('on a shared air the clock is the air server\'s, in real time, and sleeps are real', async (t) => {
  const air = `real-time-${process.pid}`;
  const onAir = (commands) =>
    parse(launch(['--air', air, ...targetCommand(lineEvents, commands)], { timeout: 60000, env: env() }), 'line_events on an air');
  await t.test('a sleep of the radio thread takes its time', () => {
    const a = onAir(['mono', CONFIG_TX, 'mono', `sleep:${50 * MS}`, 'mono']);
    const [, configured, slept] = a.filter((x) => x.cmd === 'mono');
    assert.ok(slept.mono - configured.mono >= 50 * MS, 'the sleep was real');
    assert.ok(a.by(`sleep:${50 * MS}`).t >= a.by(CONFIG_TX).t + 50 * MS);
  });
  await t.test("a wait ends at the IRQ, the air's chips going on without a call", () => {
    // The program's own steps take real time here (each is a round trip to
    // the server, and its sleeps are real), so the edge may come before the
    // last of them has printed.
    const a = onAir([...unacknowledged, 'epoll:-1', 'nonblock', `read:${EVENT_SIZE}`]);
    const [event] = a.by(`read:${EVENT_SIZE}`).events;
    assert.equal(event.id, FALLING);
    // After the payload was queued (see maxRtEdge).
    assert.ok(event.t > queuedAt(a), JSON.stringify(a.slice(-6)));
    assert.equal(a.by('epoll:-1').ready, 1);
    assert.ok(a.by('epoll:-1').t >= event.t);
  });
});

// A plain Node.js program, as `npx kavra-sim node app.js` runs it: radio A
// sends COUNT payloads with sendAsync to radio B, which delivers them as
// 'payload' events; nothing in it moves the clock.
const EXCHANGE = `
const { Kavra } = require(${JSON.stringify(ROOT)});
const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
const [irq, count] = [process.argv[2] === 'irq', Number(process.argv[3])];
const tx = new Kavra(22, 0, irq ? { irqPin: 23 } : undefined);
const rx = new Kavra(24, 1, irq ? { irqPin: 25 } : undefined);
tx.begin();
rx.begin();
rx.openRxPipe(1, Buffer.from('Pace1'));
tx.asTx(Buffer.from('Pace1'));
const got = [];
rx.on('payload', (p) => got.push(p.data[0]));
rx.startReceiving();
(async () => {
  const start = sim.now();
  const results = [];
  for (let i = 0; i < count; i += 1) {
    results.push(await tx.sendAsync(Buffer.from([i])).catch((e) => e.message));
  }
  await new Promise((resolve) => setTimeout(resolve, 5));
  rx.close();
  tx.close();
  console.log(JSON.stringify({ results, got, passed: sim.now() - start }));
})();
`;

test('a Node.js program exchanges with sendAsync and payload events', async (t) => {
  const file = tempProgram(EXCHANGE);
  t.after(() => file.remove());
  const N = 20;
  for (const wiring of ['irq', 'timer']) {
    await t.test(`with ${wiring === 'irq' ? 'the IRQ line' : 'the timer polling STATUS'}`, () => {
      const r = nodeOnSimulator([file.file, wiring, String(N)], { timeout: 30000, env: env() });
      assert.equal(r.status, 0, r.stderr);
      const { results, got, passed } = JSON.parse(r.stdout);
      assert.deepEqual(results, Array(N).fill(true));
      assert.deepEqual(got, [...Array(N).keys()]);
      // Each exchange: the transmitter's settling, the packet, the acknowledgement.
      assert.ok(passed >= N * 130000, `${passed} ns of virtual time`);
    });
  }
});

// A program whose radios have nothing scheduled (one idle in standby, one
// receiving with nothing on the air), or that has none: its waits are the
// real ones, and the chips' clock follows its real time.
const QUIET = `
const { Kavra } = require(${JSON.stringify(ROOT)});
const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
const setup = process.argv[2];
const radio = setup === 'none' ? null : new Kavra(24, 1, { irqPin: 25 });
radio?.begin();
if (setup === 'receiving') radio.startReceiving();
setTimeout(() => {
  const start = sim.now();
  const real = process.hrtime.bigint();
  setTimeout(() => {
    const mode = sim.radio('0.1').mode;
    const waited = Number(process.hrtime.bigint() - real);
    console.log(JSON.stringify({ passed: sim.now() - start, waited, mode }));
    radio?.close();
  }, 30);
}, 5);
`;

test('a program with nothing scheduled waits for real, the chips in real time', async (t) => {
  const file = tempProgram(QUIET);
  t.after(() => file.remove());
  for (const [setup, mode] of [['none', 'power-down'], ['standby', 'standby-I'], ['receiving', 'rx']]) {
    await t.test(setup, () => {
      const r = nodeOnSimulator([file.file, setup], { timeout: 30000, env: env() });
      assert.equal(r.status, 0, r.stderr);
      const out = JSON.parse(r.stdout);
      assert.ok(out.waited >= 20 * MS, `the timer fired after ${out.waited} ns`);
      assert.equal(out.mode, mode);
      // The chips' time passed with the program's: at least what it waited,
      // read before and after the program's own readings.
      assert.ok(out.passed >= out.waited - MS, JSON.stringify(out));
    });
  }
});
