'use strict';
// Every program of examples/ runs briefly on the simulator, started the way
// the README says (`kavra-sim node examples/NAME.js ROLE COUNT`), and prints
// what it promises. Each run is a process of its own with a fresh world, in
// real time (the default) and nothing in the examples moves the clock; the
// asynchronous ones run in the deterministic model too.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, launch, nodeOnSimulator, spawnNodeOnSimulator, outcomeOf, tempDir } = require('./helpers/process');

// As the README says: `kavra-sim [OPTIONS] node examples/NAME.js ARGS`, with
// `options` the launcher's own (`--deterministic`).
function run(example, args, options = []) {
  const r = launch([...options, 'node', path.join(ROOT, 'examples', example), ...args], { cwd: ROOT, timeout: 60000 });
  assert.equal(r.status, 0, `${example} ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  assert.equal(r.stderr, '');
  return r.stdout;
}

const lines = (text, pattern) => text.split('\n').filter((line) => pattern.test(line));

// The asynchronous ping-pair, in either time model.
const pingPairAsync = (out) => {
  assert.equal(lines(out, /^ping \d: "pong \d" after [\d.]+ ms$/).length, 4, out);
  for (let i = 0; i < 4; i++) assert.match(out, new RegExp(`^ping ${i}: "pong ${i}"`, 'm'));
  assert.match(out, /^ping: 4 of 4 answered$/m);
  assert.match(out, /^pong: answered 4$/m);
  assert.match(out, /^ping: meanwhile a 1 ms timer ticked \d+ times, at most [\d.]+ ms apart$/m);
};

// Every payload once and in order. In virtual time the receiver keeps up
// with every one; in real time a slow machine (an emulator) may drain its
// FIFO late, so that a payload runs out of retries and goes again.
const streamingAsync = (out, exact = false) => {
  assert.match(out, /^rx: 300 payloads, the first 300 in order$/m);
  assert.match(out, /^rx: \d+ kbit\/s after the first payload$/m);
  assert.match(out, /^tx: 300 payloads of 32 bytes in [\d.]+ ms: \d+ kbit\/s$/m);
  assert.match(out, exact ? /^tx: 0 times out of retries, transmit FIFO empty$/m : /^tx: \d+ times out of retries, transmit FIFO empty$/m);
};

// The advertisements the asynchronous scanner heard, six of them.
function bleHeard(out) {
  const heard = lines(out, /^channel 3[789]: c6:05:04:03:02:01, name "sensor", temperature [\d.]+ °C$/);
  assert.equal(heard.length, 6, out);
  assert.match(out, /^scanner: 6 advertisements$/m);
  assert.match(out, /^advertiser: \d+ advertising events$/m);
  return heard;
}

// The program's 1 ms timer while the radio waits: how often it ran and its
// longest gap in milliseconds.
function otherWork(out) {
  const [, ticks, gap] = out.match(/^ping: meanwhile a 1 ms timer ticked (\d+) times, at most ([\d.]+) ms/m);
  return { ticks: Number(ticks), gap: Number(gap) };
}

// [example, arguments, check of its output, the launcher's options]
const CASES = [
  [
    'ping-pair.js',
    ['both', '4'],
    (out) => {
      assert.equal(lines(out, /^ping \d: "pong \d" after [\d.]+ ms$/).length, 4, out);
      for (let i = 0; i < 4; i++) assert.match(out, new RegExp(`^ping ${i}: "pong ${i}"`, 'm'));
      assert.match(out, /^ping: 4 of 4 answered$/m);
      assert.match(out, /^pong: answered 4$/m);
    },
  ],
  [
    'ack-payloads.js',
    ['both', '3'],
    (out) => {
      for (let i = 0; i < 3; i++) {
        assert.match(out, new RegExp(`^tx: hello ${i} delivered, \\d+ retries, ack: "ack ${i}"$`, 'm'));
        assert.match(out, new RegExp(`^rx: "hello ${i}" on pipe 1$`, 'm'));
      }
      assert.match(out, /^tx: 3 of 3 delivered in [\d.]+ ms$/m);
    },
  ],
  [
    'multiceiver.js',
    ['both', '2'],
    (out) => {
      for (let node = 0; node < 6; node++) {
        assert.equal(lines(out, new RegExp(`^rx: pipe ${node}: "node ${node} #\\d"$`)).length, 2, out);
        assert.match(out, new RegExp(`^node ${node}: 2 of 2 delivered`, 'm'));
      }
      assert.match(out, /^rx: per pipe 2 2 2 2 2 2$/m);
    },
  ],
  [
    'streaming.js',
    ['both', '60'],
    (out) => {
      assert.match(out, /^rx: 60 payloads, the first 60 in order$/m);
      assert.match(out, /^tx: 60 payloads of 32 bytes in [\d.]+ ms: \d+ kbit\/s$/m);
      assert.match(out, /transmit FIFO empty$/m);
    },
  ],
  ['ping-pair-async.js', ['both', '4'], pingPairAsync, ['--deterministic']],
  ['ping-pair-async.js', ['both', '4'], pingPairAsync],
  [
    // Nobody answers: two sendAsync calls of some 25 ms of retries each,
    // during which the timer keeps ticking (a send() would stop it that
    // long). In virtual time its every turn comes on time.
    'ping-pair-async.js',
    ['ping', '2'],
    (out) => {
      assert.equal(lines(out, /^ping [01]: not acknowledged$/).length, 2, out);
      assert.match(out, /^ping: 0 of 2 answered$/m);
      const { ticks, gap } = otherWork(out);
      assert.ok(ticks >= 40, out);
      assert.ok(gap < 5, out);
    },
    ['--deterministic'],
  ],
  [
    // The same in real time: the machine's scheduling decides how often
    // the timer gets its turn, which only the virtual time above states.
    'ping-pair-async.js',
    ['ping', '2'],
    (out) => {
      assert.equal(lines(out, /^ping [01]: not acknowledged$/).length, 2, out);
      assert.match(out, /^ping: 0 of 2 answered$/m);
      assert.ok(otherWork(out).ticks > 0, out);
    },
  ],
  ['streaming-async.js', ['both', '300'], streamingAsync],
  ['streaming-async.js', ['both', '300'], (out) => streamingAsync(out, true), ['--deterministic']],
  [
    'scanner.js',
    ['both', '3'],
    (out) => {
      // Radio B's carrier on channel 40 is the only busy channel, in every sweep.
      const rows = lines(out, /^ {4}\d \|.{126}\|$/);
      assert.equal(rows.length, 3, out);
      for (const row of rows) {
        const columns = row.slice(row.indexOf('|') + 1, -1);
        assert.equal(columns.trim(), '@');
        assert.equal(columns.indexOf('@'), 40);
      }
      assert.match(out, /^ {2}channel {2}40 #{40} 3\/3$/m);
      assert.equal(lines(out, /^ {2}channel /).length, 1);
    },
  ],
  [
    'scanner.js',
    ['scan', '1'],
    (out) => assert.match(out, /^ {2}no channel was busy$/m),
  ],
  [
    'ble-beacon.js',
    ['both', '3'],
    (out) => {
      const mac = '4c:34:32:46:52:6e';
      assert.match(out, new RegExp(`^scanner: channel 37: ${mac}, name "kavra", tx power 0 dBm, battery 87 %$`, 'm'));
      assert.match(out, new RegExp(`^scanner: channel 37: ${mac}, name "kavra", tx power 0 dBm, temperature 21.5 °C$`, 'm'));
      assert.match(out, new RegExp(`^scanner: channel 37: ${mac}, url https://example.com/$`, 'm'));
      assert.equal(lines(out, /^beacon: advertised/).length, 3);
    },
  ],
  [
    'ble-scanner.js',
    ['both', '4'],
    (out) => {
      const heard = lines(out, /^channel 3[789]: c6:05:04:03:02:01, name "sensor", temperature [\d.]+ °C$/);
      assert.equal(heard.length, 4, out);
      // The scanner moves on after each advertisement: 37, 38, 39, 37.
      assert.deepEqual(heard.map((l) => l.slice(8, 10)), ['37', '38', '39', '37']);
      assert.match(out, /^scanner: 4 advertisements, 0 with a bad CRC$/m);
    },
  ],
  [
    'ble-scanner-async.js',
    ['both', '6'],
    (out) => {
      const heard = bleHeard(out);
      // 150 ms per channel, an advertising event every 100 ms: in virtual
      // time each event is heard once, on the channels in turn.
      assert.deepEqual(heard.map((l) => l.slice(8, 10)), ['37', '37', '38', '39', '39', '37']);
      assert.deepEqual(heard.map((l) => Number(l.match(/([\d.]+) °C$/)[1])), [20, 20.25, 20.5, 20.75, 21, 21.25]);
      assert.match(out, /^advertiser: [56] advertising events$/m);
    },
    ['--deterministic'],
  ],
  // In real time the same, but which channel hears which event, and how
  // many events the advertiser makes meanwhile, is the machine's timing.
  ['ble-scanner-async.js', ['both', '6'], bleHeard],
  [
    'carrier.js',
    ['both', '2'],
    (out) => {
      assert.match(out, /^carrier on channel 60 \(2460 MHz\) at PA level Max$/m);
      assert.equal(lines(out, /^ {2}\d s, radio B hears a carrier$/).length, 2, out);
      assert.match(out, /^carrier off, radio B hears nothing$/m);
    },
  ],
  [
    'demo.js',
    ['20'],
    (out) => {
      assert.match(out, /^ {2}A sent 20 payloads: 20 delivered, 0 retransmissions$/m);
      assert.match(out, /^ {2}B received 20; A got 20 ack payloads back$/m);
      assert.match(out, /^ {2}[\d.]+ ms$/m);
      const beacons = lines(out, /^ {2}channel 3[789]: 4c:34:32:46:52:6e, /);
      assert.equal(beacons.length, 9, out);
      assert.equal(lines(out, /battery 85 %$/).length, 3);
      assert.equal(lines(out, /temperature 21.5 °C$/).length, 3);
      assert.equal(lines(out, /url https:\/\/example.com\/$/).length, 3);
    },
  ],
];

test('every example runs on the simulator and prints what it measured', async (t) => {
  for (const [example, args, check, options = []] of CASES) {
    await t.test([...options, example, ...args].join(' '), () => check(run(example, args, options)));
  }
});

test('every example is covered above and says how to wire it', () => {
  const examples = fs.readdirSync(path.join(ROOT, 'examples')).filter((f) => f.endsWith('.js'));
  assert.deepEqual(
    [...new Set(CASES.map(([example]) => example))].sort(),
    examples.sort(),
  );
  for (const example of examples) {
    const text = fs.readFileSync(path.join(ROOT, 'examples', example), 'utf8');
    assert.match(text, /^\/\/ .*CSN on CE[01] \(\/dev\/spidev0\.[01]\)/m, `${example} says how to wire it`);
    assert.match(text, /^\/\/ {3}npx kavra-sim node node_modules\/kavra\/examples\/|npm run demo/m, `${example} says how to run it`);
    // A program copied out of the package must work as it stands.
    assert.doesNotMatch(text, /require\('\.\.\//, `${example} uses the package by its name`);
  }
});

test('a bad command line is refused with the usage', () => {
  const r = nodeOnSimulator([path.join(ROOT, 'examples', 'ping-pair.js'), 'sideways']);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /^usage: node ping-pair\.js \[both\|ping\|pong\] \[COUNT\]$/m);
});

// Loaded into an example with -r: when the process exits, the chips' state
// as the last line of standard error.
function exitProbe() {
  const probe = path.join(tempDir('exit-probe'), 'probe.js');
  fs.writeFileSync(
    probe,
    `const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
    process.on('exit', () => {
      const state = {};
      for (const name of ['0.0', '0.1']) {
        const chip = sim.radio(name);
        state[name] = { ce: chip.ce, carrier: chip.carrier, pwrUp: (chip.register(0) & 0x02) !== 0 };
      }
      process.stderr.write(JSON.stringify(state) + '\\n');
    });`,
  );
  return probe;
}

// [example, arguments, the line that shows it is busy]; COUNT 0 runs until stopped.
const UNTIL_STOPPED = [
  ['carrier.js', ['carrier', '0'], /^carrier on channel 60/m],
  ['carrier.js', ['both', '0'], /^ {2}1 s, radio B hears a carrier$/m],
  ['scanner.js', ['both', '0'], /^ {4}1 \|/m],
  // Receiving (which keeps the process alive), and transmissions pending.
  ['ping-pair-async.js', ['pong', '0'], /^pong: listening for pings/m],
  ['ping-pair-async.js', ['both', '0'], /^ping 2: "pong 2"/m],
];
const QUIET = { ce: false, carrier: false, pwrUp: false };

test('an example that runs until stopped closes its radios on SIGINT and SIGTERM', async (t) => {
  const probe = exitProbe();
  for (const [example, args, busy] of UNTIL_STOPPED) {
    for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
      await t.test(`${example} ${args.join(' ')}, ${signal}`, async () => {
        const child = spawnNodeOnSimulator(['-r', probe, path.join(ROOT, 'examples', example), ...args], { cwd: ROOT });
        let stdout = '';
        let stderr = '';
        child.stderr.on('data', (chunk) => (stderr += chunk));
        await new Promise((resolve) => {
          child.stdout.on('data', (chunk) => {
            stdout += chunk;
            if (busy.test(stdout)) resolve();
          });
        });
        // The launcher's own process is the parent: the signal goes to the example.
        const exited = new Promise((resolve) => child.once('exit', (status) => resolve(status)));
        child.kill(signal);
        assert.equal(await exited, code, stderr);
        const state = outcomeOf(stderr);
        assert.deepEqual(state, { '0.0': QUIET, '0.1': QUIET }, stderr);
      });
    }
  }
});
