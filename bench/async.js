#!/usr/bin/env node
'use strict';
// The asynchronous members: what they leave to the event loop, how fast an
// IRQ-driven stream goes, and what the Promise and the wake-up cost.
//
// Budgets:
//   - the event loop's delay during 1,000 sendAsync to an address nobody
//     listens on (every one runs through all its retries), on the IRQ line:
//     p99 of perf_hooks.monitorEventLoopDelay <= 2 ms and <= the same with
//     the timer fallback (no IRQ line), the synchronous send's delay per
//     call beside them as the baseline;
//   - a writeAsync stream at 2 Mbps, received with 'payload' events, both
//     radios on their IRQ lines: >= 95 % of the air limit, every payload
//     delivered once and in order;
//   - sendAsync's own cost (the Promise and the wake-up) <= twice the
//     floor of an awaited wake-up (a Promise awaited across one turn of
//     the loop) above send's, in thread CPU time, to a receiver that
//     acknowledges at once.
//
// The loop's delay and the stream are measured in a child process in the
// simulator's deterministic time model (KAVRA_SIM_TIME=deterministic): there
// the program's clocks read virtual time, so the chip's waits that the
// JavaScript thread makes (send's retries, the CE pulse, the bus time of
// each SPI message) count as they would on a board, and the loop's own
// waits for the IRQ or a timer jump to the next event instead of taking
// real time. The own cost, thread CPU time, is measured in the benchmark's
// own process, outside that mode. bench/README.md says why.
//
//   node bench/async.js [--rounds N] [--calls N] [--cpu N] [--sends N] [--stream N]

const { spawnSync } = require('node:child_process');
const harness = require('./harness');
const share = require('./share');

const { median, quietRounds, medianOf, fixed, baseLoops, cpuPerCall } = harness;

const kChild = 'KAVRA_BENCH_ASYNC_CHILD';

const kDelayBudgetNs = 2e6; // p99 of the loop's delay
const kStreamShareBudget = 0.95; // of the air limit
const kOwnCostBudgetFloors = 2; // sendAsync above send, in awaited wake-ups

// monitorEventLoopDelay's finest resolution: its histogram records the time
// between two of its timer's turns, so an idle loop records 1 ms.
const kResolutionMs = 1;

const kPowerUpNs = 5e6;
const kSettleNs = 1e6;
const kPayload = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
const kNobody = Buffer.from('nobdy');
const kAddress = Buffer.from('async');

// The default board (sim.defaultTopology()): radio A on spidev 0.0, CE 22,
// IRQ 23; radio B on spidev 0.1, CE 24, IRQ 25.
const kRadioA = { ce: 22, chipSelect: 0, irq: 23, spidev: '0.0' };
const kRadioB = { ce: 24, chipSelect: 1, irq: 25, spidev: '0.1' };

const turn = () => new Promise((resolve) => setImmediate(resolve));
const virtualNs = () => Number(process.hrtime.bigint()); // the virtual clock, in this mode

// ---- 1. The event loop's delay ----

async function loopDelay(ctx, irq) {
  const { sim, kavra, o } = ctx;
  const { monitorEventLoopDelay } = require('node:perf_hooks');
  sim.reset();
  const tx = new kavra.Kavra(kRadioA.ce, kRadioA.chipSelect, irq ? { irqPin: kRadioA.irq } : {});
  tx.begin();
  sim.advance(kPowerUpNs);
  tx.asTx(kNobody);

  const histogram = monitorEventLoopDelay({ resolution: kResolutionMs });
  let acknowledged = 0;
  let t0 = virtualNs();
  histogram.reset();
  histogram.enable();
  for (let i = 0; i < o.sends; i++) if (await tx.sendAsync(kPayload)) acknowledged++;
  histogram.disable();
  const asyncPerCallNs = (virtualNs() - t0) / o.sends;
  const asyncDelay = {
    calls: o.sends,
    acknowledged,
    perCallMs: fixed(asyncPerCallNs / 1e6, 3),
    samples: histogram.count,
    p50Ms: fixed(histogram.percentile(50) / 1e6, 3),
    p99Ms: fixed(histogram.percentile(99) / 1e6, 3),
    maxMs: fixed(histogram.max / 1e6, 3),
  };

  // The baseline: send, each call its own turn of the loop, the monitor on.
  const sends = Math.max(10, Math.round(o.sends / 20));
  const blocked = [];
  histogram.reset();
  histogram.enable();
  for (let i = 0; i < sends; i++) {
    t0 = virtualNs();
    if (tx.send(kPayload)) acknowledged++;
    blocked.push(virtualNs() - t0);
    await turn();
  }
  histogram.disable();
  const sendDelay = {
    calls: sends,
    blockedMs: fixed(median(blocked) / 1e6, 3),
    p99Ms: fixed(histogram.percentile(99) / 1e6, 3),
  };
  tx.close();
  return { async: asyncDelay, send: sendDelay, acknowledged };
}

// ---- 3. sendAsync's own cost ----

// The transmitter clocks its SPI at 125 kHz, so that send polls STATUS only
// a few times while its packet and the acknowledgement are on air: at the
// default 10 MHz it makes some 360 polls, whose cost (tens of
// microseconds, nearly all the simulator's) would have to be taken off
// and would bury a difference of a few microseconds in its noise.
const kCostSpiHz = 125000;

// tx (IRQ line wired) transmitting to rx, which acknowledges at once; each
// call followed by the receiver's flush, the same in both loops.
function acknowledgedLink(ctx, topology) {
  const { sim } = ctx;
  sim.reset(topology);
  const a = share.openRadio(ctx, kRadioA.ce, kRadioA.chipSelect, { irqPin: kRadioA.irq, spiSpeed: kCostSpiHz });
  const rx = new ctx.kavra.Kavra(kRadioB.ce, kRadioB.chipSelect);
  a.radio.begin();
  rx.begin();
  sim.advance(kPowerUpNs);
  rx.openRxPipe(1, kAddress);
  rx.asRx();
  sim.advance(kSettleNs);
  a.radio.asTx(kAddress);
  return { ...a, sim, tx: a.radio, rx };
}

// Outside the virtual loop nothing moves the simulator's clock while the
// loop waits, so each call is followed by the same advance of it: after
// sendAsync the transmission happens there and the IRQ line falls, and the
// awaited Promise settles at the loop's next look at its descriptors, as on
// a board where the edge is there by the time the loop looks; after send,
// whose polls let the transmission happen, it finds nothing to do.
const kOutcomeNs = 1e6;
const sendLoop = ({ sim, tx, rx }, n) => {
  for (let i = 0; i < n; i++) {
    if (!tx.send(kPayload)) throw new Error('a send was not acknowledged');
    sim.advance(kOutcomeNs);
    rx.flushRx();
  }
};
const sendAsyncLoop = async ({ sim, tx, rx }, n) => {
  for (let i = 0; i < n; i++) {
    const outcome = tx.sendAsync(kPayload);
    sim.advance(kOutcomeNs);
    if (!(await outcome)) throw new Error('a sendAsync was not acknowledged');
    rx.flushRx();
  }
};

// The SPI messages of trace a that trace b lacks and those of b that a
// lacks (as multisets, grouped by their bytes); both must make the same CE
// writes, and only reads may differ (replaying them changes nothing).
function traceDifference(a, b) {
  const ce = (t) => t.filter((e) => e.kind === 'ce').map((e) => e.value).join();
  if (ce(a) !== ce(b)) throw new Error('send and sendAsync make different CE writes');
  const counts = (t) => {
    const m = new Map();
    for (const e of t) {
      if (e.kind !== 'spi') continue;
      const key = e.tx.toString('hex');
      m.set(key, (m.get(key) ?? 0) + 1);
    }
    return m;
  };
  const ca = counts(a);
  const cb = counts(b);
  const only = (x, y) =>
    [...x.entries()]
      .map(([key, count]) => ({ tx: Buffer.from(key, 'hex'), count: count - (y.get(key) ?? 0) }))
      .filter((e) => e.count > 0);
  const onlyA = only(ca, cb);
  const onlyB = only(cb, ca);
  const kReadLimit = 0x20; // R_REGISTER commands are below, NOP is 0xff
  for (const e of [...onlyA, ...onlyB]) {
    if (e.tx[0] >= kReadLimit && e.tx[0] !== 0xff) throw new Error(`send and sendAsync differ in a write (${e.tx.toString('hex')})`);
  }
  return { onlyA, onlyB };
}

const describe = (extra) => extra.map((e) => `${e.count}x ${e.tx.toString('hex')}`).join(', ');

async function ownCost(ctx) {
  const { sim, tools, o } = ctx;
  sim.setLogging(false);
  const link = acknowledgedLink(ctx, sim.defaultTopology());
  const n = Math.max(100, Math.round(o.calls / 100));
  const baseline = new tools.Baseline();
  sendLoop(link, 1000);
  await sendAsyncLoop(link, 1000);
  baseLoops.getter(baseline, 100000);

  // The transmitter's SPI messages and CE writes of one call of each (its
  // sleep, the CE pulse, is the same in both). The messages both make (the
  // start of a transmission) cancel in the difference; those only one of
  // them makes (send's polls of STATUS, sendAsync's one read after the IRQ)
  // are reads, replayed on the transmitter's descriptor: the simulator's
  // share of the difference, on a board the kernel's SPI stack.
  const ofTx = (entries) =>
    entries
      .filter((e) => e.kind === 'ce' || (e.kind === 'spi' && e.device === kRadioA.spidev))
      .map((e) => (e.kind === 'spi' ? { kind: 'spi', tx: Buffer.from(e.tx) } : { kind: 'ce', value: e.value }));
  const sendTrace = ofTx(share.hardwareTrace(sim, () => sendLoop(link, 1)));
  sim.setLogging(true);
  sim.clearLog();
  await sendAsyncLoop(link, 1);
  const asyncLog = sim.log();
  const asyncTrace = ofTx(asyncLog);
  // Woken by the IRQ line: the edge was read from its event handle.
  const irqWake = asyncLog.some((e) => e.kind === 'gpio' && e.request === 'EVENTREAD' && e.ok);
  sim.setLogging(false);
  sim.clearLog();
  const { onlyA: sendExtra, onlyB: asyncExtra } = traceDifference(sendTrace, asyncTrace);
  const replayed = (extra) => {
    let ns = 0;
    for (const { tx, count } of extra) {
      const r = tools.spiLoop(link.spiFd, n, tx);
      if (r.failures) throw new Error('a replayed SPI message failed');
      ns += (count * r.ns) / n;
    }
    return ns;
  };
  const shareNs = () => replayed(asyncExtra) - replayed(sendExtra);
  shareNs();

  // The least any wake-up costs: a Promise awaited across one turn of the
  // loop (setImmediate), the same advance and flush around it.
  const turnLoop = async ({ rx }, count) => {
    for (let i = 0; i < count; i++) {
      sim.advance(kOutcomeNs);
      await turn();
      rx.flushRx();
    }
  };
  await turnLoop(link, 1000);
  // The advance and the flush alone: the turn above them is the floor of
  // any wake-up awaited across the loop.
  const quietLoop = ({ rx }, count) => {
    for (let i = 0; i < count; i++) {
      sim.advance(kOutcomeNs);
      rx.flushRx();
    }
  };
  quietLoop(link, 1000);
  const r = { base: [], send: [], async: [], share: [], own: [], raw: [], turn: [], floor: [] };
  for (let round = 0; round < o.rounds; round++) {
    ctx.pinFastestCpu();
    const baseNs = cpuPerCall(tools, baseLoops.getter, baseline, 20000);
    let t = tools.threadCpuNs();
    sendLoop(link, n);
    const sendNs = (tools.threadCpuNs() - t) / n;
    t = tools.threadCpuNs();
    await sendAsyncLoop(link, n);
    const asyncNs = (tools.threadCpuNs() - t) / n;
    t = tools.threadCpuNs();
    await turnLoop(link, n);
    const turnNs = (tools.threadCpuNs() - t) / n;
    t = tools.threadCpuNs();
    quietLoop(link, n);
    r.turn.push(turnNs);
    r.floor.push(turnNs - (tools.threadCpuNs() - t) / n);
    const simNs = shareNs();
    r.base.push(baseNs);
    r.send.push(sendNs);
    r.async.push(asyncNs);
    r.share.push(simNs);
    r.raw.push(asyncNs - sendNs);
    r.own.push(asyncNs - sendNs - simNs);
  }
  link.tx.close();
  link.rx.close();
  const quiet = quietRounds(r.base);
  const m = (values) => fixed(medianOf(values, quiet));
  return {
    callsPerLoop: n,
    irqWake,
    turnNs: m(r.turn),
    floorNs: m(r.floor),
    quietRounds: quiet.length,
    baselineNs: m(r.base),
    send: { ns: m(r.send), spiMessages: share.countOf(sendTrace, 'spi'), only: describe(sendExtra) },
    sendAsync: { ns: m(r.async), spiMessages: share.countOf(asyncTrace, 'spi'), only: describe(asyncExtra) },
    rawDifferenceNs: m(r.raw),
    simulatorDifferenceNs: m(r.share),
    ownDifferenceNs: m(r.own),
  };
}

// ---- 2. The stream ----

// The air limit at 2 Mbps from the simulator's timing model, as one
// acknowledged send shows it: the settling from CE's rise to the packet,
// the packet, the receiver's turnaround and the acknowledgement.
function airLimit(ctx, link) {
  const { sim } = ctx;
  sim.setLogging(true);
  sim.clearLog();
  sim.clearCapture();
  if (!link.tx.send(kPayload)) throw new Error('the timing probe was not acknowledged');
  const rise = sim.log().find((e) => e.kind === 'ce' && e.radio === kRadioA.spidev && e.value === 1);
  const packets = sim.capture();
  sim.setLogging(false);
  sim.clearLog();
  // The stream starts as at a fresh receiver: FIFO empty, RX_DR clear.
  link.rx.flushRx();
  link.rx.clearStatusFlags();
  const data = packets.find((p) => p.source === kRadioA.spidev && !p.ack);
  const ack = packets.find((p) => p.source === kRadioB.spidev && p.ack);
  const parts = {
    settleNs: data.start - rise.t,
    packetNs: data.end - data.start,
    turnaroundNs: ack.start - data.end,
    ackNs: ack.end - ack.start,
  };
  const periodNs = parts.settleNs + parts.packetNs + parts.turnaroundNs + parts.ackNs;
  return { ...parts, periodNs, perSecond: 1e9 / periodNs };
}

const streamPayload = (i) => {
  const p = Buffer.from(kPayload);
  p.writeUInt32LE(i, 0);
  return p;
};

async function stream(ctx) {
  const { sim, kavra, o } = ctx;
  sim.reset();
  const tx = new kavra.Kavra(kRadioA.ce, kRadioA.chipSelect, { irqPin: kRadioA.irq });
  const rx = new kavra.Kavra(kRadioB.ce, kRadioB.chipSelect, { irqPin: kRadioB.irq });
  if (typeof tx.writeAsync !== 'function' || typeof rx.startReceiving !== 'function') {
    tx.close();
    rx.close();
    return null;
  }
  for (const radio of [tx, rx]) {
    radio.begin();
    radio.dataRate = kavra.DataRate.Mbps2;
  }
  sim.advance(kPowerUpNs);
  rx.openRxPipe(1, kAddress);
  rx.asRx();
  sim.advance(kSettleNs);
  tx.asTx(kAddress);
  const limit = airLimit(ctx, { tx, rx });

  const payloads = o.stream;
  const got = [];
  let firstNs = 0;
  let lastNs = 0;
  let done;
  const all = new Promise((resolve) => (done = resolve));
  rx.on('payload', ({ pipe, data }) => {
    got.push(pipe === 1 && data.length === kPayload.length && data.subarray(4).equals(kPayload.subarray(4)) ? data.readUInt32LE(0) : -1);
    lastNs = virtualNs();
    if (got.length === 1) firstNs = lastNs;
    if (got.length === payloads) done();
  });
  rx.startReceiving();
  let refused = 0;
  for (let i = 0; i < payloads; ) {
    if (await tx.writeAsync(streamPayload(i))) i++;
    else {
      // The head ran out of retries (the receiver's FIFO was full through
      // all of them): it stays at the head; send it again.
      refused++;
      if (refused > payloads) throw new Error('the stream stalls: its head runs out of retries again and again');
      await tx.resendAsync();
    }
  }
  await Promise.race([all, new Promise((resolve) => setTimeout(resolve, 1000))]);
  rx.stopReceiving();
  // The steady rate: from the first payload's arrival to the last's, one
  // period for each payload after the first.
  const seconds = (lastNs - firstNs) / 1e9;
  let inOrder = got.length === payloads;
  for (let i = 0; inOrder && i < payloads; i++) inOrder = got[i] === i;
  tx.close();
  rx.close();
  return {
    payloads,
    received: got.length,
    inOrder,
    refused,
    virtualSeconds: fixed(seconds, 6),
    perSecond: fixed((got.length - 1) / seconds, 1),
    limit: Object.fromEntries(Object.entries(limit).map(([k, v]) => [k, fixed(v, 1)])),
    share: fixed((got.length - 1) / seconds / limit.perSecond, 4),
  };
}

// ---- The child: every measurement, one JSON line ----

async function child() {
  const o = JSON.parse(process.env[kChild]);
  const sim = require('../sim');
  sim.setLogging(false);
  const tools = require('./build/Release/kavra_bench_baseline.node');
  if (o.cpu >= 0 && !tools.pinToCpu(o.cpu)) throw new Error(`cannot run on processor ${o.cpu}`);
  const ctx = { o, sim, kavra: require('..'), tools };
  const record = { delay: await loopDelay(ctx, true), timerDelay: (await loopDelay(ctx, false)).async };
  record.stream = await stream(ctx);
  process.stdout.write(`${JSON.stringify(record)}\n`);
}

// ---- The family: the child's figures printed and checked ----

async function run(ctx) {
  const { o } = ctx;
  const r = spawnSync(process.execPath, [__filename], {
    env: { ...process.env, KAVRA_SIM_TIME: 'deterministic', [kChild]: JSON.stringify(o) },
    encoding: 'utf8',
    maxBuffer: 1 << 24,
  });
  const line = (r.stdout ?? '').trim().split('\n').pop();
  if (r.status !== 0 || !line) {
    process.stderr.write(r.stderr ?? '');
    throw new Error(`the measuring child (in the deterministic time model) failed with status ${r.status}`);
  }
  const record = JSON.parse(line);
  const { delay, timerDelay, stream: s } = record;
  const cost = await ownCost(ctx);
  record.cost = cost;

  console.log(`   in the deterministic time model; monitorEventLoopDelay at ${kResolutionMs} ms (an idle loop records ${kResolutionMs} ms)`);
  console.log(
    `   ${delay.async.calls} sendAsync to nobody (${delay.async.perCallMs} ms each, ${delay.async.acknowledged} acknowledged):` +
      ` loop delay p50 ${delay.async.p50Ms} ms, p99 ${delay.async.p99Ms} ms, max ${delay.async.maxMs} ms (${delay.async.samples} samples)`,
  );
  console.log(
    `   the same without the IRQ line (the timer polls STATUS): ${timerDelay.perCallMs} ms each,` +
      ` loop delay p50 ${timerDelay.p50Ms} ms, p99 ${timerDelay.p99Ms} ms, max ${timerDelay.maxMs} ms`,
  );
  console.log(
    `   baseline: ${delay.send.calls} send to nobody block the loop ${delay.send.blockedMs} ms each` +
      ` (loop delay p99 ${delay.send.p99Ms} ms)`,
  );
  console.log(
    `   to a receiver acknowledging at once, CPU per call (${cost.callsPerLoop} a loop, ${cost.quietRounds} quiet rounds):` +
      ` send ${cost.send.ns} ns (${cost.send.spiMessages} SPI), sendAsync ${cost.sendAsync.ns} ns (${cost.sendAsync.spiMessages} SPI)`,
  );
  console.log(
    `   sendAsync above send: ${cost.rawDifferenceNs} ns as measured; the SPI messages only one makes` +
      ` (send: ${cost.send.only || 'none'}; sendAsync: ${cost.sendAsync.only || 'none'}) cost the simulator ${cost.simulatorDifferenceNs} ns;` +
      ` sendAsync's own cost above send ${cost.ownDifferenceNs} ns (baseline getter ${cost.baselineNs} ns)`,
  );
  console.log(
    `   for scale: a Promise awaited across one turn of the loop (setImmediate) with the same advance and flush, ${cost.turnNs} ns,` +
      ` ${cost.floorNs} ns above them (the least an awaited wake-up costs);` +
      ` the wake-up came from ${cost.irqWake ? 'the IRQ line' : "the timer polling STATUS (the IRQ line's edge was never read)"}`,
  );
  if (s) {
    const l = s.limit;
    console.log(
      `   2 Mbps stream: ${s.received} of ${s.payloads} payloads, ${s.inOrder ? 'in order' : 'NOT in order'}, ${s.perSecond} a second` +
        ` of ${l.perSecond} (settling ${l.settleNs} + packet ${l.packetNs} + turnaround ${l.turnaroundNs} + ack ${l.ackNs} ns)` +
        ` = ${fixed(s.share * 100, 1)} %; ${s.refused} heads ran out of retries`,
    );
  } else {
    console.log('   2 Mbps stream: not measured, this build has no writeAsync or receive events');
  }

  ctx.check(delay.async.acknowledged === 0, `nobody acknowledged: ${delay.async.acknowledged} of ${delay.async.calls} acknowledged`);
  ctx.check(
    delay.async.p99Ms * 1e6 <= kDelayBudgetNs,
    `loop delay during sendAsync: p99 ${delay.async.p99Ms} ms, budget ${kDelayBudgetNs / 1e6} ms (send blocks ${delay.send.blockedMs} ms a call)`,
  );
  ctx.check(
    delay.async.p99Ms <= timerDelay.p99Ms,
    `loop delay during sendAsync on the IRQ line: p99 ${delay.async.p99Ms} ms, budget the timer fallback's ${timerDelay.p99Ms} ms`,
  );
  if (s) {
    ctx.check(s.received === s.payloads && s.inOrder, `stream: ${s.received} of ${s.payloads} payloads, ${s.inOrder ? 'in order' : 'out of order'}`);
    ctx.check(s.share >= kStreamShareBudget, `stream: ${fixed(s.share * 100, 1)} % of the air limit, budget ${kStreamShareBudget * 100} %`);
  }
  ctx.check(cost.irqWake, `sendAsync woken by the IRQ line${cost.irqWake ? '' : ': no, by the timer polling STATUS'}`);
  const ownBudgetNs = fixed(kOwnCostBudgetFloors * cost.floorNs);
  ctx.check(
    cost.ownDifferenceNs <= ownBudgetNs,
    `sendAsync's own cost above send: ${cost.ownDifferenceNs} ns = ${fixed(cost.ownDifferenceNs / cost.floorNs)} awaited wake-ups,` +
      ` budget ${kOwnCostBudgetFloors} (${ownBudgetNs} ns)`,
  );
  return record;
}

const family = {
  name: 'async',
  title: 'the asynchronous members: the loop left free, an IRQ-driven stream, the Promise and the wake-up',
  options: { sends: 1000, stream: 2000 },
  addons: true,
  run,
};
module.exports = family;

if (process.env[kChild]) {
  child().catch((err) => {
    console.error(`bench/async (child): ${err.stack ?? err.message}`);
    process.exit(1);
  });
} else {
  harness.runAlone(family, module);
}
