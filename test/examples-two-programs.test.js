'use strict';
// The examples' one-board roles as separate programs on one shared air, as
// the README shows them (`kavra-sim --air NAME node examples/NAME.js ROLE
// COUNT`, one terminal each): the listening side starts first and says so,
// then the other side runs; each program has a board of its own. Every
// case has an air of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { ROOT, EMULATED, spawnLaunch } = require('./helpers/process');

const TIMEOUT_MS = 60000;
const lines = (text, pattern) => text.split('\n').filter((line) => pattern.test(line));

// One example program on the air `air`: its output so far, its end, and a
// promise for a line matching `pattern`.
function start(air, [example, ...args]) {
  const child = spawnLaunch(['--air', air, 'node', path.join(ROOT, 'examples', example), ...args], {
    cwd: ROOT,
  });
  const run = { child, stdout: '', stderr: '', waiters: [] };
  const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT_MS);
  child.stderr.on('data', (chunk) => (run.stderr += chunk));
  child.stdout.on('data', (chunk) => {
    run.stdout += chunk;
    run.waiters = run.waiters.filter(({ pattern, resolve }) => !(pattern.test(run.stdout) && (resolve(), true)));
  });
  run.ended = new Promise((resolve) =>
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      for (const { reject } of run.waiters) reject(new Error(`${example} ended first:\n${run.stdout}${run.stderr}`));
      resolve({ code, signal });
    }),
  );
  run.printed = (pattern) =>
    new Promise((resolve, reject) => {
      if (pattern.test(run.stdout)) resolve();
      else run.waiters.push({ pattern, resolve, reject });
    });
  return run;
}

async function ended(run, code, what) {
  assert.deepEqual(await run.ended, { code, signal: null }, `${what}:\n${run.stdout}${run.stderr}`);
  assert.equal(run.stderr, '', what);
}

// [case, first program, the line that says it is ready, the programs run
//  after it one by one, how the first one ends (exit code; 130: stopped by
//  SIGINT once the others are done), check of [first, ...others] outputs]
const CASES = [
  [
    'ping-pair: pong, then ping, with the round trips',
    ['ping-pair.js', 'pong', '4'],
    /^pong: listening for pings on PING1$/m,
    [['ping-pair.js', 'ping', '4']],
    0,
    ([pong, ping]) => {
      const trips = lines(ping, /^ping \d: "pong \d" after [\d.]+ ms$/);
      assert.equal(trips.length, 4, ping);
      for (let i = 0; i < 4; i++) assert.match(ping, new RegExp(`^ping ${i}: "pong ${i}" after`, 'm'));
      assert.match(ping, /^ping: 4 of 4 answered$/m);
      assert.match(pong, /^pong: answered 4$/m);
    },
  ],
  [
    // The air's clock runs in real time, kept by its server: the two
    // programs' event loops wait for it as they would for a board's chips.
    'ping-pair-async: pong, then ping, with the round trips',
    ['ping-pair-async.js', 'pong', '4'],
    /^pong: listening for pings on PING1$/m,
    [['ping-pair-async.js', 'ping', '4']],
    0,
    ([pong, ping]) => {
      const trips = lines(ping, /^ping \d: "pong \d" after [\d.]+ ms$/);
      assert.equal(trips.length, 4, ping);
      for (let i = 0; i < 4; i++) assert.match(ping, new RegExp(`^ping ${i}: "pong ${i}" after`, 'm'));
      assert.match(ping, /^ping: 4 of 4 answered$/m);
      assert.match(pong, /^pong: answered 4$/m);
    },
  ],
  [
    'ack-payloads: rx, then tx',
    ['ack-payloads.js', 'rx', '3'],
    /^rx: listening on 1Node$/m,
    [['ack-payloads.js', 'tx', '3']],
    0,
    ([rx, tx]) => {
      for (let i = 0; i < 3; i++) {
        assert.match(tx, new RegExp(`^tx: hello ${i} delivered, \\d+ retries, ack: "ack ${i}"$`, 'm'));
        assert.match(rx, new RegExp(`^rx: "hello ${i}" on pipe 1$`, 'm'));
      }
      assert.match(tx, /^tx: 3 of 3 delivered in [\d.]+ ms$/m);
    },
  ],
  [
    'streaming: rx, then tx',
    ['streaming.js', 'rx', '60'],
    /^rx: listening on Strm1$/m,
    [['streaming.js', 'tx', '60']],
    0,
    ([rx, tx]) => {
      assert.match(rx, /^rx: 60 payloads, the first 60 in order$/m);
      assert.match(tx, /^tx: 60 payloads of 32 bytes in [\d.]+ ms: \d+ kbit\/s$/m);
    },
  ],
  [
    'streaming-async: rx, then tx',
    ['streaming-async.js', 'rx', '300'],
    /^rx: listening on Strm1$/m,
    [['streaming-async.js', 'tx', '300']],
    0,
    ([rx, tx]) => {
      assert.match(rx, /^rx: 300 payloads, the first 300 in order$/m);
      assert.match(tx, /^tx: 300 payloads of 32 bytes in [\d.]+ ms: \d+ kbit\/s$/m);
      assert.match(tx, /transmit FIFO empty$/m);
    },
  ],
  [
    'multiceiver: rx, then two nodes on boards of their own',
    ['multiceiver.js', 'rx', '4'],
    /^rx: listening on pipes 0 to 5$/m,
    [
      ['multiceiver.js', 'node2', '2'],
      ['multiceiver.js', 'node5', '2'],
    ],
    0,
    ([rx, node2, node5]) => {
      assert.equal(lines(rx, /^rx: pipe 2: "node 2 #[01]"$/).length, 2, rx);
      assert.equal(lines(rx, /^rx: pipe 5: "node 5 #[01]"$/).length, 2, rx);
      assert.match(rx, /^rx: per pipe 0 0 2 0 0 2$/m);
      assert.match(node2, /^node 2: 2 of 2 delivered to c2b3b4b5b6$/m);
      assert.match(node5, /^node 5: 2 of 2 delivered to c5b3b4b5b6$/m);
    },
  ],
  [
    'ble: a beacon until stopped, a scanner that hears it',
    ['ble-beacon.js', 'beacon', '0'],
    /^beacon: advertised battery$/m,
    [['ble-scanner.js', 'scan', '3']],
    130,
    ([, scanner]) => {
      const heard = lines(scanner, /^channel 3[789]: 4c:34:32:46:52:6e, /);
      assert.equal(heard.length, 3, scanner);
      assert.match(scanner, /^scanner: 3 advertisements, \d+ with a bad CRC$/m);
    },
  ],
  [
    'a carrier until stopped, a channel scan that finds it',
    ['carrier.js', 'carrier', '0'],
    /^carrier on channel 60 /m,
    [['scanner.js', 'scan', '3']],
    130,
    ([, scan]) => {
      const rows = lines(scan, /^ {4}\d \|.{126}\|$/);
      assert.equal(rows.length, 3, scan);
      for (const row of rows) {
        const columns = row.slice(row.indexOf('|') + 1, -1);
        assert.equal(columns.trim(), '@');
        assert.equal(columns.indexOf('@'), 60);
      }
      assert.match(scan, /^ {2}channel {2}60 #{40} 3\/3$/m);
    },
  ],
];

// The asynchronous ping waits 200 ms of real time for each answer, which
// the other program gives in its own real time: under an emulator its
// first answer can take longer.
const REAL_TIME_BOUND = new Set(['ping-pair-async: pong, then ping, with the round trips']);

test('the examples\' roles as separate programs on one air', async (t) => {
  for (const [index, [what, first, ready, others, firstEnd, check]] of CASES.entries()) {
    const skip = EMULATED && REAL_TIME_BOUND.has(what) ? 'the answer wait is real time, which the emulator stretches' : false;
    await t.test(what, { skip }, async () => {
      const air = `examples-${process.pid}-${index}`;
      const listener = start(air, first);
      try {
        await listener.printed(ready);
        const outputs = [];
        for (const command of others) {
          const other = start(air, command);
          await ended(other, 0, command.join(' '));
          outputs.push(other.stdout);
        }
        if (firstEnd === 130) listener.child.kill('SIGINT');
        await ended(listener, firstEnd, first.join(' '));
        check([listener.stdout, ...outputs]);
      } finally {
        listener.child.kill('SIGKILL');
      }
    });
  }
});
