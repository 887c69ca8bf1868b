#!/usr/bin/env node
'use strict';
// What a program that waits costs on the simulator: the CPU time of a
// program awaiting `sendAsync` to an address nobody listens on (each runs
// through all its retries, about 28 ms with the defaults), as a share of
// the wall time it takes, in the simulator's default time model. The
// baseline, measured in the same run, is the same program idle for the
// same wall time (one timer): what Node.js itself costs while it waits.
//
// Budget: the waiting program's CPU time <= 1 % of its wall time.
//
//   node bench/waiting.js [--waits N]

const { spawnSync } = require('node:child_process');
const harness = require('./harness');

const { fixed } = harness;

const kChild = 'KAVRA_BENCH_WAITING_CHILD';
const kShareBudget = 0.01;

const kPowerUpNs = 5e6;
const kPayload = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
const kNobody = Buffer.from('nobdy');

// Process CPU time (user and system, every thread) and wall time of `fn`.
async function measured(fn) {
  const cpu0 = process.cpuUsage();
  const wall0 = process.hrtime.bigint();
  const value = await fn();
  const wallNs = Number(process.hrtime.bigint() - wall0);
  const cpu = process.cpuUsage(cpu0);
  return { value, wallNs, cpuNs: (cpu.user + cpu.system) * 1000 };
}

async function child() {
  const o = JSON.parse(process.env[kChild]);
  const sim = require('../sim');
  sim.setLogging(false);
  const { Kavra } = require('..');
  // Radio A of the default board, its IRQ on line 23.
  const tx = new Kavra(22, 0, { irqPin: 23 });
  tx.begin();
  sim.advance(kPowerUpNs);
  tx.asTx(kNobody);
  await tx.sendAsync(kPayload); // warm-up: the code paths compiled once
  const waiting = await measured(async () => {
    let acknowledged = 0;
    for (let i = 0; i < o.waits; i++) if (await tx.sendAsync(kPayload)) acknowledged++;
    return acknowledged;
  });
  tx.close();
  const idle = await measured(() => new Promise((resolve) => setTimeout(resolve, waiting.wallNs / 1e6)));
  const record = {
    model: sim.timeModel?.() ?? 'paced',
    waits: o.waits,
    acknowledged: waiting.value,
    perWaitMs: fixed(waiting.wallNs / o.waits / 1e6, 3),
    cpuPerWaitUs: fixed(waiting.cpuNs / o.waits / 1e3, 1),
    share: waiting.cpuNs / waiting.wallNs,
    idleShare: idle.cpuNs / idle.wallNs,
  };
  process.stdout.write(`${JSON.stringify(record)}\n`);
}

function run(ctx) {
  const { o } = ctx;
  const env = { ...process.env, [kChild]: JSON.stringify(o) };
  // The default model, whatever the benchmark's own process runs in.
  for (const variable of ['KAVRA_SIM_TIME', 'KAVRA_SIM_VIRTUAL_LOOP', 'KAVRA_SIM_PACED']) delete env[variable];
  const r = spawnSync(process.execPath, [__filename], { env, encoding: 'utf8', maxBuffer: 1 << 24 });
  const line = (r.stdout ?? '').trim().split('\n').pop();
  if (r.status !== 0 || !line) {
    process.stderr.write(r.stderr ?? '');
    throw new Error(`the waiting program failed with status ${r.status}`);
  }
  const w = JSON.parse(line);
  const percent = (share) => `${fixed(share * 100, 2)} %`;
  console.log(
    `   ${w.waits} sendAsync to nobody (${w.model} time), ${w.perWaitMs} ms each, ${w.cpuPerWaitUs} us of CPU each:` +
      ` ${percent(w.share)} of the wall time; the same program idle as long: ${percent(w.idleShare)}` +
      ` (ratio ${fixed(w.share / Math.max(w.idleShare, 1e-9), 1)})`,
  );
  ctx.check(w.acknowledged === 0, `nobody acknowledged: ${w.acknowledged} of ${w.waits} acknowledged`);
  ctx.check(
    w.share <= kShareBudget,
    `a waiting program's CPU time: ${percent(w.share)} of its wall time, budget ${percent(kShareBudget)}`,
  );
  return { ...w, share: fixed(w.share, 5), idleShare: fixed(w.idleShare, 5) };
}

const family = {
  name: 'waiting',
  title: 'a program waiting on the simulator: its CPU time against its wall time',
  options: { waits: 1000 },
  addons: false,
  run,
};
module.exports = family;

if (process.env[kChild]) {
  child().catch((err) => {
    console.error(`bench/waiting (child): ${err.stack ?? err.message}`);
    process.exit(1);
  });
} else {
  harness.runAlone(family, module);
}
