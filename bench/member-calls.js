#!/usr/bin/env node
'use strict';
// Member calls against the baseline add-on's getter (napi_get_cb_info,
// napi_unwrap, a number back). Each member runs on the simulator's
// cheapest bus; its SPI messages and CE writes, taken from the log, are
// replayed on the same descriptors from a JavaScript loop, and that share,
// less the cost of an empty replay, is subtracted: what remains is the
// module's own work. The baseline, the member and its share are measured
// back to back in loops of a few milliseconds, each round's ratio taken
// within its own moment.
//
// Budgets: isRx (no SPI) <= 1.15x and channel (one SPI message) <= 1.3x
// of the baseline getter; read() of 32 bytes <= 1.5x read(into); and every
// member at least 5 times faster than the same operation of a
// plain-JavaScript driver over a generic spidev binding (plain-driver.js),
// each less the simulator's share of its own SPI messages.
//
//   node bench/member-calls.js [--rounds N] [--calls N] [--cpu N]

const harness = require('./harness');
const share = require('./share');
const { PlainDriver } = require('./plain-driver');

const { baseLoops, cpuPerCall, quietRounds, medianOf, fixed } = harness;

const kPayload = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
let PaLevel; // the module's enumeration, once the module is loaded

// The module's own work in a member call as a multiple of the baseline call.
const kNoSpiBudget = 1.15;
const kOneMessageBudget = 1.3;
// read() against read(into), and the plain driver against each member.
const kReadBudget = 1.5;
const kPlainBudget = 5;
const kInto = Buffer.alloc(32);

// One loop per member, so that each call site stays monomorphic. `probe`
// names the driver operation behind the member in the driver probe (the
// same work without the JavaScript layer).
const kMembers = [
  {
    name: 'isRx',
    what: 'getter, no SPI',
    base: 'getter',
    budget: kNoSpiBudget,
    probe: 'isRx',
    loop: (r, n) => {
      let x = false;
      for (let i = 0; i < n; i++) x = r.isRx;
      return x;
    },
    plain: (p, n) => {
      let x = false;
      for (let i = 0; i < n; i++) x = p.isRx;
      return x;
    },
  },
  {
    name: 'channel',
    what: 'register getter',
    base: 'getter',
    budget: kOneMessageBudget,
    probe: 'channel',
    loop: (r, n) => {
      let x = 0;
      for (let i = 0; i < n; i++) x = r.channel;
      return x;
    },
    plain: (p, n) => {
      let x = 0;
      for (let i = 0; i < n; i++) x = p.channel;
      return x;
    },
  },
  {
    name: 'paLevel =',
    what: 'setter, read-modify-write',
    base: 'getter',
    probe: 'setPaLevel',
    loop: (r, n) => {
      const level = PaLevel.Low;
      for (let i = 0; i < n; i++) r.paLevel = level;
    },
    plain: (p, n) => {
      const level = PaLevel.Low;
      for (let i = 0; i < n; i++) p.paLevel = level;
    },
  },
  {
    name: 'write',
    what: '32-byte Buffer',
    base: 'method',
    probe: 'write',
    loop: (r, n) => {
      let x = false;
      for (let i = 0; i < n; i++) x = r.write(kPayload);
      return x;
    },
    plain: (p, n) => {
      let x = false;
      for (let i = 0; i < n; i++) x = p.write(kPayload);
      return x;
    },
  },
  {
    name: 'read',
    what: '32 bytes into a new Buffer',
    base: 'method',
    probe: 'read',
    loop: (r, n) => {
      let x = null;
      for (let i = 0; i < n; i++) x = r.read();
      return x;
    },
    plain: (p, n) => {
      let x = null;
      for (let i = 0; i < n; i++) x = p.read();
      return x;
    },
  },
  {
    name: 'read(into)',
    what: '32 bytes into the caller\'s Buffer',
    base: 'method',
    probe: 'read',
    loop: (r, n) => {
      let x = 0;
      for (let i = 0; i < n; i++) x = r.read(kInto);
      return x;
    },
  },
];

function run(ctx) {
  const { o, sim, tools, probe, spidev } = ctx;
  PaLevel = ctx.kavra.PaLevel;
  console.log(`   ${o.calls} calls a loop`);
  const replayLoop = share.replayLoop(tools);
  sim.reset(share.kTopology);
  // The cheapest bus: nothing answers, so every call takes its full path
  // (STATUS reads 0: the transmit FIFO is never full) and no chip model runs.
  const { radio, spiFd, ceFd } = share.openRadio(ctx, 5, 0, { devSpiBus: 1 });
  const floatingProbe = probe.open(6, 1, 1, 10000000);
  // The plain driver on the same descriptors: the same bus, the same line.
  const plain = new PlainDriver(spidev, spiFd, ceFd);
  const kPlainSlot = kMembers.length;
  const baseline = new tools.Baseline();
  const n = o.calls;
  const warm = Math.max(n, 100000); // warm-up calls: optimised code and caches
  const traces = kMembers.map((m) => {
    m.loop(radio, warm);
    return share.hardwareTrace(sim, () => m.loop(radio, 1));
  });
  const plainTraces = kMembers.map((m) => {
    if (!m.plain) return null;
    m.plain(plain, warm);
    return share.hardwareTrace(sim, () => m.plain(plain, 1));
  });
  baseLoops.getter(baseline, warm);
  baseLoops.method(baseline, warm);
  kMembers.forEach((m, slot) => {
    share.prepareReplay(tools, slot, traces[slot], spiFd, ceFd);
    replayLoop(slot, warm);
    if (!plainTraces[slot]) return;
    share.prepareReplay(tools, kPlainSlot + slot, plainTraces[slot], spiFd, ceFd);
    replayLoop(kPlainSlot + slot, warm);
  });
  tools.prepareReplay(share.kEmptySlot, []);
  replayLoop(share.kEmptySlot, warm);

  // The simulator's share of a call whose trace is in `slot`: the replay's
  // cost from a JavaScript loop less that of an empty replay.
  const simulatorShareNs = (slot) =>
    cpuPerCall(tools, replayLoop, slot, n) - cpuPerCall(tools, replayLoop, share.kEmptySlot, n);

  const rows = kMembers.map(() => ({ base: [], total: [], sim: [], own: [], ratio: [], driver: [], plain: [], plainRatio: [] }));
  for (let round = 0; round < o.rounds; round++) {
    ctx.pinFastestCpu();
    for (const [slot, m] of kMembers.entries()) {
      // The baseline, the member and the simulator's share back to back, a
      // few milliseconds each: the speed of a shared machine drifts over
      // seconds, and each ratio is taken within one such moment.
      const baseNs = cpuPerCall(tools, baseLoops[m.base], baseline, n);
      const total = cpuPerCall(tools, m.loop, radio, n);
      // A member without SPI messages or CE writes leaves the simulator
      // nothing to do: its share is 0, not the noise of two empty replays.
      const simNs = traces[slot].length === 0 ? 0 : simulatorShareNs(slot);
      const own = total - simNs;
      const r = rows[slot];
      r.base.push(baseNs);
      r.total.push(total);
      r.sim.push(simNs);
      r.own.push(own);
      r.ratio.push(own / baseNs);
      const driven = probe.run(floatingProbe, m.probe, n);
      r.driver.push(driven.ns / n - share.replayNs(tools, traces[slot], spiFd, ceFd, n));
      if (m.plain) {
        // The plain driver's own work, less the simulator's share of its
        // own messages, against the member's.
        const plainOwn = cpuPerCall(tools, m.plain, plain, n) - simulatorShareNs(kPlainSlot + slot);
        r.plain.push(plainOwn);
        r.plainRatio.push(plainOwn / own);
      }
    }
  }

  const members = kMembers.map((m, slot) => {
    const r = rows[slot];
    const trace = traces[slot];
    const quiet = quietRounds(r.base);
    return {
      member: m.name,
      what: m.what,
      spiMessages: share.countOf(trace, 'spi'),
      ceWrites: share.countOf(trace, 'ce'),
      quietRounds: quiet.length,
      baselineNs: fixed(medianOf(r.base, quiet)),
      totalNs: fixed(medianOf(r.total, quiet)),
      simulatorNs: fixed(medianOf(r.sim, quiet)),
      ownNs: fixed(medianOf(r.own, quiet)),
      driverNs: fixed(medianOf(r.driver, quiet)),
      ratio: fixed(medianOf(r.ratio, quiet)),
      plainNs: m.plain ? fixed(medianOf(r.plain, quiet)) : null,
      plainSpiMessages: m.plain ? share.countOf(plainTraces[slot], 'spi') : null,
      plainTimes: m.plain ? fixed(medianOf(r.plainRatio, quiet)) : null,
      against: m.base,
      budget: m.budget ?? null,
    };
  });

  for (const r of members) {
    console.log(
      `   ${`${r.member} (${r.what})`.padEnd(40)} ${String(r.totalNs).padStart(7)} ns - simulator ${String(r.simulatorNs).padStart(6)} ns` +
        ` (${r.spiMessages} SPI, ${r.ceWrites} CE) = ${String(r.ownNs).padStart(6)} ns = ${r.ratio}x ${r.against} of ${r.baselineNs} ns` +
        `; driver alone ${r.driverNs} ns; ${r.quietRounds} quiet rounds` +
        (r.plainNs === null ? '' : `; the plain-JS driver ${r.plainNs} ns (${r.plainSpiMessages} SPI) = ${r.plainTimes}x`),
    );
  }
  for (const r of members) {
    if (r.budget) ctx.check(r.ratio <= r.budget, `${r.member}: ${r.ratio}x the baseline, budget ${r.budget}x`);
  }
  const byName = Object.fromEntries(members.map((r) => [r.member, r]));
  const readRatio = fixed(byName.read.ownNs / byName['read(into)'].ownNs);
  ctx.check(readRatio <= kReadBudget, `read(): ${readRatio}x read(into), budget ${kReadBudget}x`);
  for (const r of members) {
    if (r.plainTimes === null) continue;
    ctx.check(r.plainTimes >= kPlainBudget, `${r.member}: the plain-JS driver ${r.plainTimes}x slower, budget at least ${kPlainBudget}x`);
  }
  return members;
}

const family = {
  name: 'calls',
  title: 'member calls on an empty bus, against the baseline add-on measured next to each',
  addons: true,
  run,
};
module.exports = family;
harness.runAlone(family, module);
