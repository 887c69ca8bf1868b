'use strict';
// The simulator's paced waits (the default): while the main thread waits in
// epoll or poll and a chip has an event scheduled, virtual time passes with
// the real time of the wait, so an asynchronous program sees its chip finish
// a transmission as it would on a board, with nothing moving the clock for
// it. With nothing scheduled a wait leaves the clock where it is; on a
// shared air, and with KAVRA_SIM_PACED=0, waits leave the clock alone.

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
// milliseconds after the CE pulse, and the IRQ line (GPIO23) falls then.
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

test("a C program's wait on the IRQ line's event handle wakes at the IRQ", async (t) => {
  // Timeouts of an hour, or none: a wait that ignored the chip would end the
  // child by the spawn's timeout.
  for (const wait of [`epoll:${HOUR}`, `poll:${HOUR}`, 'epoll:-1', 'poll:-1']) {
    await t.test(wait, () => {
      const a = run([...unacknowledged, wait, 'nonblock', `read:${EVENT_SIZE}`, 'irq:0.0']);
      const pulseEnd = a.by('ce0:0').t;
      const woke = a[unacknowledged.length];
      const [event] = a.by(`read:${EVENT_SIZE}`).events;
      assert.equal(woke.ready, 1);
      assert.equal(event.id, FALLING);
      assert.ok(event.t > pulseEnd && event.t < pulseEnd + 10 * MS, JSON.stringify(a.slice(-4)));
      assert.ok(woke.t >= event.t, 'the clock passed the edge before the wait returned');
      assert.equal(a.by('irq:0.0').asserted, 1);
    });
  }

  await t.test('a wait that ends by its own timeout first lets its real time pass', () => {
    // 15 retries 4 ms apart: MAX_RT about 60 ms after the pulse.
    const a = run(['ev:23:3:0:kavra', 'spi0:24ff', CONFIG_TX, `sleep:${5 * MS}`, ...send, 'epoll:3', 'poll:3']);
    const pulseEnd = a.by('ce0:0').t;
    assert.ok(a.by('epoll:3').t >= pulseEnd + 3 * MS, JSON.stringify(a.slice(-3)));
    assert.ok(a.by('poll:3').t >= a.by('epoll:3').t + 3 * MS, JSON.stringify(a.slice(-3)));
  });

  await t.test('an edge that is there already ends the wait without moving the clock', () => {
    const a = run([...unacknowledged, `epoll:${HOUR}`, `epoll:${HOUR}`, `poll:${HOUR}`]);
    const [woke, ...again] = a.slice(unacknowledged.length);
    assert.equal(woke.ready, 1);
    assert.deepEqual(again.map((x) => [x.ready, x.t]), [[1, woke.t], [1, woke.t]]);
  });
});

test('waits leave the clock alone with nothing scheduled, on a shared air, or with KAVRA_SIM_PACED=0', async (t) => {
  const air = `paced-${process.pid}`;
  const onAir = (commands) =>
    parse(launch(['--air', air, ...targetCommand(lineEvents, commands)], { timeout: 60000, env: env() }), 'line_events on an air');
  for (const [what, commands, runner] of [
    ['nothing scheduled', ['ev:23:3:0:kavra', 'epoll:30', 'poll:30'], run],
    ['a shared air', [...unacknowledged, 'epoll:30', 'poll:30'], onAir],
    ['KAVRA_SIM_PACED=0', [...unacknowledged, 'epoll:30', 'poll:30'], (c) => run(c, { KAVRA_SIM_PACED: '0' })],
  ]) {
    await t.test(what, () => {
      const a = runner(commands);
      const before = a.at(-3).t;
      assert.deepEqual(a.slice(-2).map((x) => [x.ready, x.t]), [[0, before], [0, before]]);
    });
  }

  await t.test('KAVRA_SIM_PACED with another value stops the program', () => {
    const r = onSimulator(lineEvents, ['epoll:0'], { timeout: 20000, env: env({ KAVRA_SIM_PACED: 'yes' }) });
    assert.equal(r.status, 2);
    assert.match(r.stderr, /^kavra-sim: KAVRA_SIM_PACED must be 1 or 0, not 'yes'$/m);
    assert.equal(r.stdout, '');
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

test('a Node.js program exchanges with sendAsync and payload events by default', async (t) => {
  const file = tempProgram(EXCHANGE);
  t.after(() => file.remove());
  const exchange = (wiring, count, extra) => {
    const r = nodeOnSimulator([file.file, wiring, String(count)], { timeout: 30000, env: env(extra) });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const N = 20;
  for (const wiring of ['irq', 'timer']) {
    await t.test(`with ${wiring === 'irq' ? 'the IRQ line' : 'the timer polling STATUS'}`, () => {
      const { results, got, passed } = exchange(wiring, N);
      assert.deepEqual(results, Array(N).fill(true));
      assert.deepEqual(got, [...Array(N).keys()]);
      // Each exchange: the transmitter's settling, the packet, the acknowledgement.
      assert.ok(passed >= N * 130000, `${passed} ns of virtual time`);
    });
  }
  await t.test('KAVRA_SIM_PACED=0: the clock stands still and the outcome wait runs out', () => {
    const { results, got } = exchange('irq', 1, { KAVRA_SIM_PACED: '0' });
    assert.deepEqual(results, ['Transmission timed out: the chip reported neither TX_DS nor MAX_RT']);
    assert.deepEqual(got, []);
  });
});

// A program whose radios have nothing scheduled (one idle in standby, one
// receiving with nothing on the air), or that has none: its waits are the
// real ones and its virtual clock stays.
const QUIET = `
const { Kavra } = require(${JSON.stringify(ROOT)});
const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
const setup = process.argv[2];
const radio = setup === 'none' ? null : new Kavra(24, 1, { irqPin: 25 });
radio?.begin();
if (setup === 'receiving') radio.startReceiving();
sim.advance(5e6); // the start-up and the receive role's settling, done
setTimeout(() => {
  const start = sim.now();
  const real = process.hrtime.bigint();
  setTimeout(() => {
    const mode = sim.radio('0.1').mode;
    const waited = Number(process.hrtime.bigint() - real) / 1e6;
    console.log(JSON.stringify({ passed: sim.now() - start, waited, mode }));
    radio?.close();
  }, 30);
}, 5);
`;

test('a program with nothing scheduled waits for real, its virtual clock still', async (t) => {
  const file = tempProgram(QUIET);
  t.after(() => file.remove());
  for (const [setup, mode] of [['none', 'power-down'], ['standby', 'standby-I'], ['receiving', 'rx']]) {
    await t.test(setup, () => {
      const r = nodeOnSimulator([file.file, setup], { timeout: 30000, env: env() });
      assert.equal(r.status, 0, r.stderr);
      const out = JSON.parse(r.stdout);
      assert.ok(out.waited >= 20, `the timer fired after ${out.waited} ms`);
      assert.deepEqual([out.passed, out.mode], [0, mode]);
    });
  }
});
