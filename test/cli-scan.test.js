'use strict';
// kavra scan on a simulated air with a foreign carrier on one channel and a
// stream of packets on another: both show, in the chart of a terminal, in
// the lines of a pipe and in JSON, and the quietest channels avoid them.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Kavra } = require('..');
const { sim, RADIO_A, RADIO_B } = require('./helpers/radios');
const { runCli } = require('./helpers/cli');
const { quietest, dwell } = require('../lib/cli/scan');
const { EMULATED } = require('./helpers/process');

// A scan of `s` seconds of real time; an emulator runs the sweeps some ten
// times slower, so it scans ten times as long for the same sweeps.
const seconds = (s) => String(EMULATED ? s * 10 : s);

const CARRIER = 40;
const STREAM = 60;
const SCAN = ['scan', '--ce', String(RADIO_A.ce), '--csn', String(RADIO_A.chipSelect)];

// A scan with a foreign carrier on CARRIER and radio B streaming 32-byte
// payloads (no acknowledgement) on STREAM, queued from a timer as a program
// would.
async function scanBusyAir(args, options) {
  sim.reset();
  sim.carrier(CARRIER, true);
  const streamer = new Kavra(RADIO_B.ce, RADIO_B.chipSelect);
  streamer.begin();
  streamer.setAutoAck(false);
  streamer.channel = STREAM;
  const feed = setInterval(() => streamer.write(Buffer.alloc(32, 0x5a)), 1);
  try {
    return await runCli([...SCAN, ...args], options);
  } finally {
    clearInterval(feed);
    streamer.close();
    sim.carrier(CARRIER, false);
  }
}

test('piped: a line per sweep, then the busy channels and the quietest', async () => {
  const r = await scanBusyAir(['--seconds', seconds(0.5)]);
  assert.equal(r.status, 0, r.stderr);
  const sweeps = r.stdout.split('\n').filter((l) => l.startsWith('sweep '));
  assert.ok(sweeps.length >= 2, r.stdout);
  // The carrier is there in every sweep; the stream, on the air about a
  // third of the time, in most.
  for (const line of sweeps) assert.match(line, new RegExp(`^sweep \\d+: busy .*\\b${CARRIER}\\b`));
  assert.ok(sweeps.filter((l) => new RegExp(`\\b${STREAM}\\b`).test(l)).length >= sweeps.length / 2, r.stdout);
  assert.match(r.stdout, new RegExp(`^ {2}channel {2}${CARRIER} \\(2440 MHz\\) 100% {2}Wi-Fi 6$`, 'm'));
  assert.match(r.stdout, new RegExp(`^ {2}channel {2}${STREAM} \\(2460 MHz\\) +\\d+% {2}Wi-Fi 11$`, 'm'));
  const busy = r.stdout.split('\n').filter((l) => /^ {2}channel /.test(l));
  // The two transmitters, and the neighbours a strong signal spills onto at most.
  for (const line of busy) {
    const channel = Number(/channel +(\d+)/.exec(line)[1]);
    assert.ok(Math.abs(channel - CARRIER) <= 1 || Math.abs(channel - STREAM) <= 1, line);
  }
  const [, names] = /^quietest channels in the 2\.4 GHz band: (.*)$/m.exec(r.stdout);
  const quiet = names.split(', ').map(Number);
  assert.equal(quiet.length, 5);
  for (const c of quiet) assert.ok(c <= 83 && Math.abs(c - CARRIER) > 2 && Math.abs(c - STREAM) > 2, names);
});

test('on a terminal: a chart redrawn in place after each sweep, with the Wi-Fi channels marked', async () => {
  const r = await scanBusyAir(['--seconds', seconds(0.4)], { tty: true, columns: 200 });
  assert.equal(r.status, 0, r.stderr);
  const frames = r.stdout.split(/kavra scan: \d+ sweeps? in/);
  assert.ok(frames.length >= 3, 'one chart per sweep');
  // After the first, each chart starts by moving back over the last one.
  assert.match(r.stdout, /\x1b\[\d+F/);
  // One column per channel on a wide terminal: the top row of the last
  // chart is full above the carrier.
  const last = frames.at(-1).replace(/\x1b\[[0-9;]*[A-Za-z]/g, '').split('\n');
  const top = last.find((l) => l.includes('100% |'));
  const columns = top.slice(top.indexOf('|') + 1);
  assert.equal(columns.length, 126 + 1);
  assert.equal(columns[CARRIER], '█');
  assert.equal(columns[0], ' ');
  const wifi = last.find((l) => l.endsWith('Wi-Fi'));
  const marks = wifi.slice(6);
  assert.equal(marks[12], '1');
  assert.equal(marks.slice(37, 38), '6');
  assert.equal(marks.slice(62, 64), '11');
});

test('--json: the counts of every channel, the busy and the quietest channels', async () => {
  const r = await scanBusyAir(['--seconds', seconds(0.3), '--json']);
  assert.equal(r.status, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  assert.equal(report.channels.length, 126);
  assert.ok(report.sweeps >= 1);
  assert.equal(report.channels[CARRIER].busy, report.sweeps);
  assert.equal(report.channels[CARRIER].mhz, 2440);
  assert.ok(report.busy.includes(CARRIER) && report.busy.includes(STREAM), r.stdout);
  assert.equal(report.quietest.length, 5);
});

test('the quietest channels: the least busy with their neighbours, apart, inside the band', async (t) => {
  const hits = (busy) => Array.from({ length: 126 }, (_, c) => busy[c] ?? 0);
  // [case, counts per channel, expected]
  const cases = [
    // A quiet air: far from Wi-Fi 1, 6, 11 and 13 (12, 37, 62, 72).
    ['a quiet air', hits({}), [0, 24, 27, 49, 83]],
    // A busy channel keeps its neighbours off the list too.
    ['busy at 0 and 24', hits({ 0: 5, 24: 5 }), [3, 27, 49, 52, 83]],
    // Channels beyond 83 are quiet too, but outside the band.
    ['Wi-Fi 1 busy', hits(Object.fromEntries(Array.from({ length: 23 }, (_, c) => [c + 1, 2]))), [26, 46, 49, 52, 83]],
  ];
  for (const [name, counts, expected] of cases) {
    await t.test(name, () => assert.deepEqual(quietest(counts), expected));
  }
});

test('Ctrl-C ends the scan early with its summary, and the chip is left quiet', async () => {
  sim.reset();
  const controller = new AbortController();
  setTimeout(() => controller.abort('SIGINT'), 200);
  const started = Date.now();
  const r = await runCli([...SCAN, '--seconds', '60'], { signal: controller.signal });
  assert.ok(Date.now() - started < 10000);
  assert.equal(r.status, 0);
  assert.match(r.stdout, /^channel activity over \d+ sweeps?:$/m);
  assert.match(r.stdout, /^ {2}no signal on any channel$/m);
  const a = sim.radio(RADIO_A.spidev);
  assert.deepEqual([a.ce, a.mode], [false, 'power-down']);
});

test('a dwell lasts its milliseconds even when the loop\'s idea of the time lags', async () => {
  // A timer counts from the time the loop last looked at the clock: set
  // after 0.9 ms of work in the same turn, a timer of 1 ms fires 0.1 ms
  // later, and a detector read then misses a carrier that is there.
  for (let i = 0; i < 20; i++) {
    await new Promise(setImmediate);
    const busyUntil = performance.now() + 0.9;
    while (performance.now() < busyUntil);
    const start = performance.now();
    assert.equal(await dwell(1), true);
    const took = performance.now() - start;
    assert.ok(took >= 1, `${took} ms`);
  }
  const aborted = new AbortController();
  aborted.abort();
  assert.equal(await dwell(5, aborted.signal), false);
});
