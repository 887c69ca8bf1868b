#!/usr/bin/env node
'use strict';
// The module's benchmarks and their budgets (`npm run bench`):
//
//   1. member-call cost against a baseline add-on's getter (napi_get_cb_info,
//      napi_unwrap, a number back), with the simulator's share of each call
//      subtracted: its SPI messages and CE writes, taken from the log and
//      replayed on the same descriptors by a native function called from a
//      JavaScript loop, less the cost of that call without them;
//   2. FakeBle.send and FakeBle.read per advertisement against the same
//      baseline;
//   3. heap allocations per driver operation, from the simulator's counter
//      around each operation run without the JavaScript layer, and per
//      member call with it;
//   4. air use on the simulator's timing model: payloads per virtual second
//      of a send loop and of a write stream, against the limit that the air
//      time, settling and acknowledgement of each packet allow.
//
// Every figure is a median over the quiet rounds of one run (see
// quietRounds), each round on the processor that is fastest just before it
// (see pinFastestCpu); CPU times are the thread's CPU clock. Exits 1 when a
// budget is missed.
//
//   node bench/run.js [--rounds N] [--calls N] [--cpu N]
//
// Started outside the simulator, it builds the benchmark's add-ons (npm run
// build in bench/) and restarts itself through kavra-sim.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const ADDONS = path.join(__dirname, 'build', 'Release');
const RESTARTED = 'KAVRA_BENCH_ON_SIMULATOR';

function options() {
  const o = { rounds: 61, calls: 20000, cpu: -1 };
  const least = { rounds: 1, calls: 1, cpu: 0 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = Number(argv[i + 1]);
    if (!(key in o) || !Number.isInteger(value) || value < least[key]) {
      console.error('usage: node bench/run.js [--rounds N] [--calls N] [--cpu N]');
      process.exit(2);
    }
    o[key] = value;
  }
  return o;
}

// ---- Outside the simulator: build, then restart on it ----

function newestSource() {
  let newest = 0;
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(cpp|hpp|gyp)$/.test(entry.name)) newest = Math.max(newest, fs.statSync(full).mtimeMs);
    }
  };
  for (const dir of ['bench/native', 'src/radio', 'src/linux', 'src/ble']) walk(path.join(ROOT, dir));
  return Math.max(newest, fs.statSync(path.join(__dirname, 'binding.gyp')).mtimeMs);
}

function addonsCurrent() {
  try {
    const built = ['kavra_bench_baseline.node', 'kavra_bench_driver.node'].map(
      (name) => fs.statSync(path.join(ADDONS, name)).mtimeMs,
    );
    return Math.min(...built) >= newestSource();
  } catch {
    return false;
  }
}

// Through npm, whose node-gyp takes the Node.js headers from npm's nodedir
// setting, as the package's own build does; the system's headers when that
// is unset and they are installed.
function buildAddons() {
  if (addonsCurrent()) return;
  console.log('building the benchmark add-ons (bench/build) ...');
  const env = { ...process.env };
  if (!env.npm_config_nodedir && fs.existsSync('/usr/include/node')) env.npm_config_nodedir = '/usr';
  if (!env.JOBS) env.JOBS = String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length));
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const r = spawnSync(npm, ['run', '--silent', 'build'], { cwd: __dirname, env, encoding: 'utf8' });
  if (r.status !== 0) {
    process.stderr.write(r.stdout ?? '');
    process.stderr.write(r.stderr ?? '');
    console.error('bench: building the benchmark add-ons failed');
    process.exit(1);
  }
}

function restartOnSimulator() {
  const launcher = path.join(ROOT, 'sim', 'bin', 'kavra-sim.js');
  const args = [launcher, process.execPath, __filename, ...process.argv.slice(2)];
  const r = spawnSync(process.execPath, args, { stdio: 'inherit', env: { ...process.env, [RESTARTED]: '1' } });
  process.exit(r.status ?? 1);
}

// ---- Measurement helpers ----

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// The rounds measured while the machine ran at full speed: those whose
// baseline came within 10 % of the run's fastest baseline (at least
// MIN_QUIET rounds, the fastest first). Noise only ever adds time, and on
// a disturbed processor it adds more to a member, with the simulator's
// larger working set behind it, than to the small baseline, so such a
// round overstates a ratio.
const QUIET_MARGIN = 1.1;
const MIN_QUIET = 7;
function quietRounds(baseNs) {
  const order = baseNs.map((_, i) => i).sort((a, b) => baseNs[a] - baseNs[b]);
  const limit = baseNs[order[0]] * QUIET_MARGIN;
  const quiet = order.filter((i) => baseNs[i] <= limit);
  return quiet.length >= MIN_QUIET ? quiet : order.slice(0, MIN_QUIET);
}
const medianOf = (values, rounds) => median(rounds.map((i) => values[i]));
const fixed = (x, digits = 2) => Number(x.toFixed(digits));

let sim;
let kavra;
let tools;
let probe;

// The topology of the benchmark: two transceivers that talk (0.0 and 0.1),
// one for the driver probe (0.2), and two buses with nothing on them
// (1.0 and 1.1), the simulator's cheapest: no chip model answers.
const TOPOLOGY = {
  gpiochips: [{ number: 0, label: 'kavra-bench', lines: 58 }],
  radios: [
    { spidev: '0.0', ce: { line: 22 } },
    { spidev: '0.1', ce: { line: 24 } },
    { spidev: '0.2', ce: { line: 25 } },
  ],
  buses: [
    { spidev: '1.0', floating: 0 },
    { spidev: '1.1', floating: 0 },
  ],
  busOverheadNs: 1000,
};

const POWER_UP_NS = 5e6;
const ADDRESS = Buffer.from('benc1');
const PAYLOAD = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
// A Battery Service data structure (AD length, type, UUID 0x180F, 85 %).
const SERVICE_DATA = Buffer.from([0x04, 0x16, 0x0f, 0x18, 0x55]);

// A new Kavra and its descriptors (the simulator's numbers of its spidev and
// CE line handle), found as the descriptors it added.
function openRadio(cePin, chipSelect, hardwareConfig) {
  const before = new Set(sim.openDescriptors().map((d) => d.fd));
  const radio = new kavra.Kavra(cePin, chipSelect, hardwareConfig);
  const added = sim.openDescriptors().filter((d) => !before.has(d.fd));
  const spiFd = added.find((d) => d.kind === 'spidev').fd;
  const ceFd = added.find((d) => d.kind === 'linehandle').fd;
  return { radio, spiFd, ceFd };
}

// The SPI messages and CE writes of one call of `once`, from the log.
function hardwareTrace(once) {
  sim.setLogging(true);
  sim.clearLog();
  once();
  const entries = sim.log();
  sim.setLogging(false);
  sim.clearLog();
  return entries
    .filter((e) => e.kind === 'spi' || e.kind === 'ce' || e.kind === 'sleep')
    .map((e) => (e.kind === 'spi' ? { kind: 'spi', device: e.device, tx: e.tx } : { kind: e.kind, value: e.value }));
}

const countOf = (trace, kind) => trace.filter((e) => e.kind === kind).length;

// CPU time per call the simulator spends on a trace, each message replayed
// `n` times on the descriptors the member used.
function replayNs(trace, spiFd, ceFd, n) {
  let ns = 0;
  for (const e of trace) {
    if (e.kind === 'spi') {
      const r = tools.spiLoop(spiFd, n, e.tx);
      if (r.failures) throw new Error('a replayed SPI message failed');
      ns += r.ns / n;
    } else if (e.kind === 'ce') {
      const r = tools.ceLoop(ceFd, n, e.value);
      if (r.failures) throw new Error('a replayed CE write failed');
      ns += r.ns / n;
    } else {
      throw new Error('a trace to replay has a sleep');
    }
  }
  return ns;
}

const EMPTY_SLOT = 7;

// Prepares a replay slot with a trace's steps on the member's descriptors.
function prepareReplay(slot, trace, spiFd, ceFd) {
  tools.prepareReplay(
    slot,
    trace.map((e) => (e.kind === 'spi' ? { fd: spiFd, tx: e.tx } : { fd: ceFd, ce: e.value })),
  );
}

function replayLoop(slot, n) {
  let failed = 0;
  for (let i = 0; i < n; i++) failed += tools.replay(slot);
  if (failed) throw new Error('a replayed SPI message or CE write failed');
}

// The simulator's share of a call whose trace is in `slot`: the replay's
// cost from a JavaScript loop less that of an empty replay.
function simulatorShareNs(slot, n) {
  return cpuPerCall(replayLoop, slot, n) - cpuPerCall(replayLoop, EMPTY_SLOT, n);
}

function cpuPerCall(loop, target, n) {
  const t0 = tools.threadCpuNs();
  loop(target, n);
  return (tools.threadCpuNs() - t0) / n;
}

// Heap allocations of `n` calls, the fewest over `tries` (the JavaScript
// engine allocates now and then on its own).
function allocationsPerCall(loop, target, n, tries = 3) {
  let fewest = Infinity;
  for (let i = 0; i < tries; i++) {
    const a0 = tools.allocations();
    loop(target, n);
    fewest = Math.min(fewest, tools.allocations() - a0);
  }
  return fewest / n;
}

// One function per member, so that each call site stays monomorphic.
const LOOPS = {
  baseGetter: (b, n) => {
    let x = 0;
    for (let i = 0; i < n; i++) x = b.value;
    return x;
  },
  baseMethod: (b, n) => {
    let x = 0;
    for (let i = 0; i < n; i++) x = b.get();
    return x;
  },
  isRx: (r, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = r.isRx;
    return x;
  },
  channel: (r, n) => {
    let x = 0;
    for (let i = 0; i < n; i++) x = r.channel;
    return x;
  },
  paLevel: (r, n) => {
    const level = kavra.PaLevel.Low;
    for (let i = 0; i < n; i++) r.paLevel = level;
  },
  write: (r, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = r.write(PAYLOAD);
    return x;
  },
  read: (r, n) => {
    let x = null;
    for (let i = 0; i < n; i++) x = r.read();
    return x;
  },
  radioSend: (r, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = r.send(PAYLOAD);
    return x;
  },
  bleSend: (ble, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = ble.send(SERVICE_DATA);
    return x;
  },
};

// ---- The processor ----

// Processors of a shared or virtual machine do not all run at the same
// speed, and which are slow changes from second to second (a busy
// neighbour on the same core takes part of it). A call with a larger
// working set, the member and the simulator together, loses more on a slow
// one than the small baseline does: a ratio measured there comes out higher
// by up to 0.3. So before each round the benchmark moves to the processor
// where a short probe of the baseline runs fastest (or stays on the one
// asked for with --cpu).
const cpuUse = { rounds: new Map(), fastestNs: Infinity, slowestNs: 0 };
let probeBaseline = null;

function pinFastestCpu(o) {
  if (o.cpu >= 0) return; // pinned once, in main()
  probeBaseline ??= new tools.Baseline();
  const calls = 5000;
  let fastest = null;
  for (const cpu of tools.allowedCpus()) {
    if (!tools.pinToCpu(cpu)) continue;
    LOOPS.baseGetter(probeBaseline, calls);
    const ns = Math.min(cpuPerCall(LOOPS.baseGetter, probeBaseline, calls), cpuPerCall(LOOPS.baseGetter, probeBaseline, calls));
    cpuUse.slowestNs = Math.max(cpuUse.slowestNs, ns);
    if (!fastest || ns < fastest.ns) fastest = { cpu, ns };
  }
  if (!fastest) return; // no processor can be chosen: wherever the system runs it
  tools.pinToCpu(fastest.cpu);
  cpuUse.fastestNs = Math.min(cpuUse.fastestNs, fastest.ns);
  cpuUse.rounds.set(fastest.cpu, (cpuUse.rounds.get(fastest.cpu) ?? 0) + 1);
}

// ---- 1. Member-call cost ----

// Budgets: the module's own work in a member call (its cost without the
// simulator's share) as a multiple of the baseline call.
const NO_SPI_BUDGET = 1.15;
const ONE_MESSAGE_BUDGET = 1.3;

const MEMBERS = [
  { name: 'isRx', what: 'getter, no SPI', loop: 'isRx', base: 'getter', budget: NO_SPI_BUDGET },
  { name: 'channel', what: 'register getter', loop: 'channel', base: 'getter', budget: ONE_MESSAGE_BUDGET },
  { name: 'paLevel =', what: 'setter, read-modify-write', loop: 'paLevel', base: 'getter' },
  { name: 'write', what: '32-byte Buffer', loop: 'write', base: 'method' },
  { name: 'read', what: '32 bytes into a new Buffer', loop: 'read', base: 'method' },
];

// The driver probe's operation for each member: the same work without the
// JavaScript layer.
const PROBE_OPERATION = { isRx: 'isRx', channel: 'channel', paLevel: 'setPaLevel', write: 'write', read: 'read' };

function memberCalls(o) {
  sim.reset(TOPOLOGY);
  // The cheapest bus: nothing answers, so every call takes its full path
  // (STATUS reads 0: the transmit FIFO is never full) and no chip model runs.
  const { radio, spiFd, ceFd } = openRadio(5, 0, { devSpiBus: 1 });
  const floatingProbe = probe.open(6, 1, 1, 10000000);
  const baseline = new tools.Baseline();
  const n = o.calls;
  const warm = Math.max(n, 100000); // warm-up calls: optimised code and caches
  const traces = {};
  for (const m of MEMBERS) {
    LOOPS[m.loop](radio, warm);
    traces[m.loop] = hardwareTrace(() => LOOPS[m.loop](radio, 1));
  }
  LOOPS.baseGetter(baseline, warm);
  LOOPS.baseMethod(baseline, warm);
  MEMBERS.forEach((m, slot) => {
    prepareReplay(slot, traces[m.loop], spiFd, ceFd);
    replayLoop(slot, warm);
  });
  tools.prepareReplay(EMPTY_SLOT, []);
  replayLoop(EMPTY_SLOT, warm);

  const rows = Object.fromEntries(MEMBERS.map((m) => [m.loop, { base: [], total: [], sim: [], own: [], ratio: [], driver: [] }]));
  const baseLoop = { getter: LOOPS.baseGetter, method: LOOPS.baseMethod };
  for (let round = 0; round < o.rounds; round++) {
    pinFastestCpu(o);
    for (const [slot, m] of MEMBERS.entries()) {
      // The baseline, the member and the simulator's share back to back, a
      // few milliseconds each: the speed of a shared machine drifts over
      // seconds, and each ratio is taken within one such moment.
      const baseNs = cpuPerCall(baseLoop[m.base], baseline, n);
      const total = cpuPerCall(LOOPS[m.loop], radio, n);
      // A member without SPI messages or CE writes leaves the simulator
      // nothing to do: its share is 0, not the noise of two empty replays.
      const simNs = traces[m.loop].length === 0 ? 0 : simulatorShareNs(slot, n);
      const own = total - simNs;
      const r = rows[m.loop];
      r.base.push(baseNs);
      r.total.push(total);
      r.sim.push(simNs);
      r.own.push(own);
      r.ratio.push(own / baseNs);
      const driven = probe.run(floatingProbe, PROBE_OPERATION[m.loop], n);
      r.driver.push(driven.ns / n - replayNs(traces[m.loop], spiFd, ceFd, n));
    }
  }
  const result = {
    members: MEMBERS.map((m) => {
      const r = rows[m.loop];
      const trace = traces[m.loop];
      const quiet = quietRounds(r.base);
      return {
        member: m.name,
        what: m.what,
        spiMessages: countOf(trace, 'spi'),
        ceWrites: countOf(trace, 'ce'),
        quietRounds: quiet.length,
        baselineNs: fixed(medianOf(r.base, quiet)),
        totalNs: fixed(medianOf(r.total, quiet)),
        simulatorNs: fixed(medianOf(r.sim, quiet)),
        ownNs: fixed(medianOf(r.own, quiet)),
        driverNs: fixed(medianOf(r.driver, quiet)),
        ratio: fixed(medianOf(r.ratio, quiet)),
        against: m.base,
        budget: m.budget ?? null,
      };
    }),
  };
  result.jsAllocations = MEMBERS.map((m) => ({
    member: m.name,
    perCall: fixed(allocationsPerCall(LOOPS[m.loop], radio, 10000), 3),
  }));
  return result;
}

// ---- 2. FakeBle ----

const BLE_SEND_BUDGET = 2;

// The FakeBle radios clock their SPI at 125 kHz, so that a send polls the
// chip only a few times while its packet is on air. The polls are the
// driver's and the simulator's work, the same in FakeBle.send and in
// Kavra.send; at the default 10 MHz a send makes about 240 of them, whose
// noise would bury FakeBle's own work of a few hundred nanoseconds.
const BLE_SPI_HZ = 125000;

function bleRadio(cePin, chipSelect) {
  const opened = openRadio(cePin, chipSelect, { spiSpeed: BLE_SPI_HZ });
  opened.radio.begin();
  opened.radio.withConfig(kavra.bleConfig());
  return opened;
}

function fakeBle(o) {
  sim.reset(TOPOLOGY);
  const tx = bleRadio(22, 0);
  const rx = bleRadio(24, 1);
  tx.radio.asTx();
  rx.radio.asRx();
  sim.advance(POWER_UP_NS);
  const advertiser = new kavra.FakeBle(tx.radio);
  const scanner = new kavra.FakeBle(rx.radio);
  const baseline = new tools.Baseline();
  const PIECES = 20;
  const n = PIECES * Math.max(50, Math.round(o.calls / 10 / PIECES));

  LOOPS.bleSend(advertiser, n);
  LOOPS.radioSend(tx.radio, n);
  const bleTrace = hardwareTrace(() => advertiser.send(SERVICE_DATA));
  const sendTrace = hardwareTrace(() => tx.radio.send(PAYLOAD));
  // What FakeBle.send asks of the chip besides the send itself: the
  // channel read (and, announcing the PA level, its read).
  const extra = bleTrace.filter((e) => e.kind === 'spi').slice(0, countOf(bleTrace, 'spi') - countOf(sendTrace, 'spi'));

  // One advertisement as the scanner receives it, to hand it again and again.
  rx.radio.flushRx();
  advertiser.send(SERVICE_DATA);
  sim.advance(1e6);
  const received = sim.radio('0.1').rxFifo()[0];
  if (!received) throw new Error('the scanner received no advertisement');
  if (scanner.read() === null) throw new Error('the scanner could not decode the advertisement');
  const readTrace = hardwareTrace(() => {
    sim.radio('0.1').pushRx(received.pipe, received.payload);
    scanner.read();
  }).filter((e) => e.kind !== 'sleep');

  const rows = { bleSend: [], radioSend: [], own: [], ratio: [], read: [], readOwn: [], readRatio: [] };
  const base = [];
  const batches = Math.max(100, Math.round(o.calls / 200));
  for (let round = 0; round < o.rounds; round++) {
    pinFastestCpu(o);
    const baseNs = cpuPerCall(LOOPS.baseMethod, baseline, o.calls);
    base.push(baseNs);
    // FakeBle's own work is a small difference between two sends of about
    // 2 us each, so they alternate in short pieces (a few hundred
    // microseconds) that see the machine in the same state, and the
    // differences of the pieces are taken by their median.
    const pieces = { ble: [], send: [], difference: [] };
    for (let piece = 0; piece < PIECES; piece++) {
      const bleNs = cpuPerCall(LOOPS.bleSend, advertiser, n / PIECES);
      const sendNs = cpuPerCall(LOOPS.radioSend, tx.radio, n / PIECES);
      pieces.ble.push(bleNs);
      pieces.send.push(sendNs);
      pieces.difference.push(bleNs - sendNs);
    }
    const bleNs = median(pieces.ble);
    const sendNs = median(pieces.send);
    const own = median(pieces.difference) - replayNs(extra, tx.spiFd, tx.ceFd, 20000);
    rows.bleSend.push(bleNs);
    rows.radioSend.push(sendNs);
    rows.own.push(own);
    rows.ratio.push(own / baseNs);

    // Reads in batches of the receive FIFO's depth, filled between batches;
    // the clock's own cost is taken off each batch.
    let readNs = 0;
    let clockNs = 0;
    for (let b = 0; b < batches; b++) {
      rx.radio.flushRx();
      for (let i = 0; i < 3; i++) sim.radio('0.1').pushRx(received.pipe, received.payload);
      const t0 = tools.threadCpuNs();
      scanner.read();
      scanner.read();
      scanner.read();
      const t1 = tools.threadCpuNs();
      const t2 = tools.threadCpuNs();
      readNs += t1 - t0;
      clockNs += t2 - t1;
    }
    const perRead = (readNs - clockNs) / (3 * batches);
    const readOwn = perRead - replayNs(readTrace.filter((e) => e.kind === 'spi'), rx.spiFd, rx.ceFd, 20000);
    rows.read.push(perRead);
    rows.readOwn.push(readOwn);
    rows.readRatio.push(readOwn / baseNs);
  }
  rx.radio.flushRx();
  const jsSendAllocations = allocationsPerCall(LOOPS.bleSend, advertiser, 200);
  let readAllocations = Infinity;
  for (let t = 0; t < 3; t++) {
    let count = 0;
    for (let b = 0; b < 100; b++) {
      for (let i = 0; i < 3; i++) sim.radio('0.1').pushRx(received.pipe, received.payload);
      const a0 = tools.allocations();
      scanner.read();
      scanner.read();
      scanner.read();
      count += tools.allocations() - a0;
    }
    readAllocations = Math.min(readAllocations, count / 300);
  }
  const quiet = quietRounds(base);
  const of = (values) => medianOf(values, quiet);
  return {
    quietRounds: quiet.length,
    baselineMethodNs: fixed(of(base)),
    send: {
      spiMessages: countOf(bleTrace, 'spi'),
      ceWrites: countOf(bleTrace, 'ce'),
      sleeps: countOf(bleTrace, 'sleep'),
      totalNs: fixed(of(rows.bleSend)),
      totalRatio: fixed(of(rows.bleSend) / of(base), 1),
      kavraSendNs: fixed(of(rows.radioSend)),
      ownNs: fixed(of(rows.own)),
      ratio: fixed(of(rows.ratio)),
      budget: BLE_SEND_BUDGET,
      jsAllocations: fixed(jsSendAllocations, 3),
    },
    read: {
      spiMessages: countOf(readTrace, 'spi'),
      totalNs: fixed(of(rows.read)),
      ownNs: fixed(of(rows.readOwn)),
      ratio: fixed(of(rows.readRatio)),
      jsAllocations: fixed(readAllocations, 3),
    },
  };
}

// ---- 3. Allocations below the JavaScript layer ----

// Operations that wait for the air run fewer times.
const SLOW_OPERATIONS = new Set(['begin', 'powerUp', 'send', 'bleSend', 'asTx', 'bleConfig']);

function driverAllocations() {
  sim.reset(TOPOLOGY);
  const chipProbe = probe.open(25, 2, 0, 10000000);
  const rows = [];
  for (const name of probe.operations()) {
    const count = SLOW_OPERATIONS.has(name) ? 20 : 500;
    probe.run(chipProbe, name, 2); // first use: lazily made state is not the operation's
    if (name === 'begin') sim.advance(POWER_UP_NS);
    const r = probe.run(chipProbe, name, count);
    rows.push({ operation: name, runs: count, allocations: r.allocations, errors: r.failures });
  }
  return rows;
}

// ---- 4. Air use ----

// The chip's timing, as the simulator models it: the PLL settles before
// every packet, and the receiver turns round before it acknowledges.
const SETTLE_NS = 130000;
const ACK_TURNAROUND_NS = 130000;
const PREAMBLE_BITS = 8;
const CONTROL_BITS = 9;
const CRC_BYTES = 2;
const RATES = [
  { name: '1 Mbps', value: 0, bitNs: 1000 },
  { name: '2 Mbps', value: 1, bitNs: 500 },
  { name: '250 kbps', value: 2, bitNs: 4000 },
];
const STREAM_BUDGET = 0.95;

function airNs(rate, payloadBytes) {
  const bits = PREAMBLE_BITS + 8 * ADDRESS.length + CONTROL_BITS + 8 * payloadBytes + 8 * CRC_BYTES;
  return bits * rate.bitNs;
}

function packetPeriodNs(rate) {
  return SETTLE_NS + airNs(rate, PAYLOAD.length) + ACK_TURNAROUND_NS + airNs(rate, 0);
}

function airLink(rate) {
  sim.reset(TOPOLOGY);
  const tx = new kavra.Kavra(22, 0);
  const rx = new kavra.Kavra(24, 1);
  for (const radio of [tx, rx]) {
    radio.begin();
    radio.dataRate = rate.value;
    radio.setAutoAck(true);
  }
  rx.openRxPipe(1, ADDRESS);
  tx.asTx(ADDRESS);
  rx.asRx();
  sim.advance(POWER_UP_NS);
  sim.clearCapture();
  return { tx, rx };
}

function delivered(t0) {
  const packets = sim.capture().filter((p) => p.start >= t0);
  const data = packets.filter((p) => p.source === '0.0' && !p.ack);
  const acks = packets.filter((p) => p.source === '0.1' && p.ack);
  const starts = data.map((p) => p.start);
  const gaps = starts.slice(1).map((s, i) => s - starts[i]);
  return { acks: acks.length, sent: data.length, periodNs: gaps.length ? median(gaps) : 0 };
}

function airUse(rate, payloads) {
  const limit = 1e9 / packetPeriodNs(rate);
  const result = { rate: rate.name, limitPerSecond: fixed(limit, 1), periodNs: packetPeriodNs(rate) };

  {
    const { tx, rx } = airLink(rate);
    const t0 = sim.now();
    let acked = 0;
    for (let i = 0; i < payloads; i++) {
      if (tx.send(PAYLOAD)) acked++;
      rx.flushRx();
    }
    const seconds = (sim.now() - t0) / 1e9;
    const d = delivered(t0);
    result.send = { payloads: acked, perSecond: fixed(acked / seconds, 1), share: fixed(acked / seconds / limit, 3), sent: d.sent, periodNs: d.periodNs };
  }
  {
    const { tx, rx } = airLink(rate);
    const t0 = sim.now();
    let queued = 0;
    while (queued < payloads) {
      if (tx.write(PAYLOAD)) queued++;
      else rx.flushRx();
    }
    while (tx.getFifoState(true) !== kavra.FifoState.Empty) rx.flushRx();
    const seconds = (sim.now() - t0) / 1e9;
    const d = delivered(t0);
    result.stream = { payloads: d.acks, perSecond: fixed(d.acks / seconds, 1), share: fixed(d.acks / seconds / limit, 3), sent: d.sent, periodNs: d.periodNs };
  }
  return result;
}

// ---- Report ----

function machine() {
  let cpu = 'unknown';
  try {
    const line = fs.readFileSync('/proc/cpuinfo', 'utf8').split('\n').find((l) => l.startsWith('model name'));
    if (line) cpu = line.split(':')[1].trim();
  } catch {
    // not Linux: left unknown
  }
  return { nproc: os.availableParallelism?.() ?? os.cpus().length, cpu, kernel: os.release(), node: process.version };
}

function cpuRecord(o) {
  const used = [...cpuUse.rounds.entries()].sort((a, b) => b[1] - a[1]).map(([cpu, n]) => `CPU ${cpu} ${n}x`).join(', ');
  return o.cpu >= 0 ? { asked: o.cpu } : { used, fastestNs: fixed(cpuUse.fastestNs), slowestNs: fixed(cpuUse.slowestNs) };
}

function main() {
  const o = options();
  if (!process.env[RESTARTED]) {
    buildAddons();
    restartOnSimulator();
  }
  sim = require('../sim');
  kavra = require('..');
  tools = require(path.join(ADDONS, 'kavra_bench_baseline.node'));
  probe = require(path.join(ADDONS, 'kavra_bench_driver.node'));
  sim.setLogging(false);
  if (o.cpu >= 0 && !tools.pinToCpu(o.cpu)) {
    console.error(`bench: cannot run on processor ${o.cpu}`);
    process.exit(2);
  }

  const failures = [];
  const check = (ok, text) => {
    console.log(`  ${ok ? 'ok  ' : 'MISS'} ${text}`);
    if (!ok) failures.push(text);
  };

  const m = machine();
  console.log(`machine: ${m.nproc} CPUs, ${m.cpu}, Linux ${m.kernel}, Node.js ${m.node}`);
  console.log(
    `thread CPU time, ${o.rounds} rounds; each figure the median of the quiet rounds (the baseline within ${Math.round((QUIET_MARGIN - 1) * 100)} % of its fastest)\n`,
  );

  const calls = memberCalls(o);
  console.log(`1. member calls on an empty bus (${o.calls} a loop), against the baseline add-on measured next to each`);
  for (const r of calls.members) {
    console.log(
      `   ${`${r.member} (${r.what})`.padEnd(40)} ${String(r.totalNs).padStart(7)} ns - simulator ${String(r.simulatorNs).padStart(6)} ns` +
        ` (${r.spiMessages} SPI, ${r.ceWrites} CE) = ${String(r.ownNs).padStart(6)} ns = ${r.ratio}x ${r.against} of ${r.baselineNs} ns` +
        `; driver alone ${r.driverNs} ns; ${r.quietRounds} quiet rounds`,
    );
  }
  for (const r of calls.members) {
    if (r.budget) check(r.ratio <= r.budget, `${r.member}: ${r.ratio}x the baseline, budget ${r.budget}x`);
  }

  const ble = fakeBle(o);
  m.cpus = cpuRecord(o);
  console.log(`\n2. FakeBle per advertisement, against the baseline method (${ble.baselineMethodNs} ns; ${ble.quietRounds} quiet rounds)`);
  const s = ble.send;
  console.log(
    `   send: ${s.totalNs} ns in all (${s.totalRatio}x; ${s.spiMessages} SPI messages, the last ones polls while the packet is on air)` +
      `; Kavra.send of the same 32 bytes ${s.kavraSendNs} ns; FakeBle's own work ${s.ownNs} ns = ${s.ratio}x`,
  );
  const rd = ble.read;
  console.log(`   read: ${rd.totalNs} ns in all (${rd.spiMessages} SPI messages); without the simulator ${rd.ownNs} ns = ${rd.ratio}x`);
  check(s.ratio <= s.budget, `FakeBle.send own work: ${s.ratio}x the baseline, budget ${s.budget}x`);

  console.log(
    o.cpu >= 0
      ? `\n   on CPU ${o.cpu}, as asked`
      : `\n   each round on the CPU where a baseline call was fastest just before it: ${m.cpus.used}` +
          ` (a baseline call ${m.cpus.fastestNs} ns on the fastest, ${m.cpus.slowestNs} ns on the slowest probed)`,
  );

  const allocations = driverAllocations();
  const allocating = allocations.filter((r) => r.allocations !== 0);
  const erring = allocations.filter((r) => r.errors !== 0);
  console.log(`\n3. heap allocations below the JavaScript layer: ${allocations.length} driver and BLE operations`);
  console.log(`   ${allocating.length === 0 ? 'none allocates' : allocating.map((r) => `${r.operation}: ${r.allocations} in ${r.runs} runs`).join(', ')}`);
  if (erring.length) console.log(`   returned errors: ${erring.map((r) => `${r.operation} ${r.errors}/${r.runs}`).join(', ')}`);
  const jsAlloc = [...calls.jsAllocations, { member: 'FakeBle.send', perCall: s.jsAllocations }, { member: 'FakeBle.read', perCall: rd.jsAllocations }];
  console.log(`   with the JavaScript layer, per call: ${jsAlloc.map((a) => `${a.member} ${a.perCall}`).join(', ')}`);
  check(allocating.length === 0, `allocations in driver operations: ${allocating.length ? allocating.map((r) => r.operation).join(', ') : 'none'}`);

  const air = RATES.map((rate) => airUse(rate, rate.value === 2 ? 500 : 1000));
  console.log('\n4. air use, 32-byte payloads with auto-ack, payloads per virtual second');
  for (const a of air) {
    console.log(
      `   ${a.rate.padEnd(9)} limit ${String(a.limitPerSecond).padStart(7)} (${a.periodNs / 1000} us a packet)` +
        ` | send loop ${String(a.send.perSecond).padStart(7)} = ${(a.send.share * 100).toFixed(1)} %` +
        ` | write stream ${String(a.stream.perSecond).padStart(7)} = ${(a.stream.share * 100).toFixed(1)} %` +
        ` (${a.stream.sent - a.stream.payloads} resent)`,
    );
  }
  const twoMbps = air.find((a) => a.rate === '2 Mbps');
  check(twoMbps.stream.share >= STREAM_BUDGET, `write stream at 2 Mbps: ${(twoMbps.stream.share * 100).toFixed(1)} % of the air limit, budget ${STREAM_BUDGET * 100} %`);

  console.log(JSON.stringify({ machine: m, rounds: o.rounds, calls, ble, allocations, air }));
  if (failures.length) {
    console.log(`\n${failures.length} budget(s) missed`);
    process.exit(1);
  }
}

main();
