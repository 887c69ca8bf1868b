#!/usr/bin/env node
'use strict';
// How to bind a member, by measurement:
//
//   node sim/bin/kavra-sim.js node bench/binding.js [rounds]
//
// after `npm run bench` (or `npm run build` in bench/) has built the
// add-ons. Outside the simulator part 3 is left out.
//
//   1. a getter and a one-number method of the baseline add-on (raw
//      Node-API, napi_unwrap only), of a node-addon-api ObjectWrap, and of
//      raw Node-API with `this` only unwrapped, checked by type tag, or
//      checked against a table of live native objects;
//   2. four ways to read the two boolean fields of write()'s options;
//   3. the module's write() with its options and with null, on the
//      simulator's cheapest bus.
//
// Each figure is the median over rounds of the thread's CPU time per call,
// each round on the processor where the baseline ran fastest just before;
// the ratios are against the baseline measured in the same round.

const path = require('node:path');

const ADDONS = path.join(__dirname, 'build', 'Release');
const tools = require(path.join(ADDONS, 'kavra_bench_baseline.node'));
const probe = require(path.join(ADDONS, 'kavra_bench_binding.node'));

const ROUNDS = Number(process.argv[2] ?? 31);
const CALLS = 20000;

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
};

function cpuPerCall(loop, target) {
  const t0 = tools.threadCpuNs();
  loop(target, CALLS);
  return (tools.threadCpuNs() - t0) / CALLS;
}

// One function per kind of call, so that each call site stays monomorphic.
const getter = () => (o, n) => {
  let x = 0;
  for (let i = 0; i < n; i++) x = o.value;
  return x;
};
const method = () => (o, n) => {
  for (let i = 0; i < n; i++) o.set(75);
};
const baseMethod = (o, n) => {
  let x = 0;
  for (let i = 0; i < n; i++) x = o.get();
  return x;
};
const reader = (fn) => (o, n) => {
  let x = 0;
  for (let i = 0; i < n; i++) x = fn(o);
  return x;
};

function pinFastest(baseline, loop) {
  let fastest = null;
  for (const cpu of tools.allowedCpus()) {
    if (!tools.pinToCpu(cpu)) continue;
    loop(baseline, 5000);
    const ns = cpuPerCall(loop, baseline);
    if (!fastest || ns < fastest.ns) fastest = { cpu, ns };
  }
  if (fastest) tools.pinToCpu(fastest.cpu);
}

function measure(rows, baseLoop, baseline) {
  const figures = rows.map(() => ({ ns: [], ratio: [] }));
  for (const row of rows) row.loop(row.target, 100000);
  for (let round = 0; round < ROUNDS; round++) {
    pinFastest(baseline, baseLoop);
    for (const [i, row] of rows.entries()) {
      const base = cpuPerCall(baseLoop, baseline);
      const ns = cpuPerCall(row.loop, row.target);
      figures[i].ns.push(ns);
      figures[i].ratio.push(ns / base);
    }
  }
  for (const [i, row] of rows.entries()) {
    const f = figures[i];
    console.log(`   ${row.name.padEnd(44)} ${median(f.ns).toFixed(1).padStart(7)} ns = ${median(f.ratio).toFixed(2)}x`);
  }
}

const baseline = new tools.Baseline();
const options = { askNoAck: false, startTx: true };

console.log(`1. a member call, ${ROUNDS} rounds of ${CALLS} calls; ratios against the baseline getter`);
const baseGetter = getter();
measure(
  [
    { name: 'baseline getter (raw, napi_unwrap only)', loop: getter(), target: baseline },
    { name: 'node-addon-api ObjectWrap accessor', loop: getter(), target: new probe.AddonApi() },
    { name: 'raw getter, this only unwrapped', loop: getter(), target: new probe.Raw() },
    { name: 'raw getter, this by type tag', loop: getter(), target: new probe.RawTagged() },
    { name: 'raw getter, this by the live-object table', loop: getter(), target: new probe.RawTable() },
  ],
  baseGetter,
  baseline,
);
console.log('   ratios against the baseline method');
measure(
  [
    { name: 'baseline method (raw, napi_unwrap only)', loop: baseMethod, target: baseline },
    { name: 'node-addon-api ObjectWrap method, one number', loop: method(), target: new probe.AddonApi() },
    { name: 'raw method, one number, this only unwrapped', loop: method(), target: new probe.Raw() },
    { name: 'raw method, one number, this by type tag', loop: method(), target: new probe.RawTagged() },
    { name: 'raw method, one number, this by the table', loop: method(), target: new probe.RawTable() },
  ],
  baseMethod,
  baseline,
);

console.log(`\n2. the two fields of { askNoAck, startTx }; ratios against the baseline method`);
measure(
  [
    { name: 'a key string made per field and call', loop: reader(probe.readKeysPerCall), target: options },
    { name: 'napi_get_named_property', loop: reader(probe.readNamed), target: options },
    { name: 'keys made once, held by a referenced array', loop: reader(probe.readHeldKeys), target: options },
    { name: 'internalized keys made once, held the same way', loop: reader(probe.readHeldInternalizedKeys), target: options },
  ],
  baseMethod,
  baseline,
);
const status = probe.stringReference();
console.log(`   napi_create_reference on a string: status ${status} (${status === 0 ? 'allowed' : 'refused'}) on Node.js ${process.version}`);

// ---- 3. write() itself ----

let sim = null;
try {
  sim = require('../sim');
} catch {
  console.log('\n3. (write() is measured on the simulator only)');
}
if (sim) {
  const kavra = require('..');
  sim.reset({
    gpiochips: [{ number: 0, label: 'kavra-bench', lines: 58 }],
    buses: [{ spidev: '1.0', floating: 0 }],
  });
  sim.setLogging(false);
  const radio = new kavra.Kavra(5, 0, { devSpiBus: 1 });
  const payload = Buffer.alloc(32, 1);
  const writer = (config) => (r, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = r.write(payload, config);
    return x;
  };
  console.log(`\n3. write() of 32 bytes on an empty bus (2 SPI messages, 1 CE write); ratios against the baseline getter`);
  measure(
    [
      { name: 'write(buf, null)', loop: writer(null), target: radio },
      { name: 'write(buf, { askNoAck: false, startTx: true })', loop: writer(options), target: radio },
    ],
    baseGetter,
    baseline,
  );
}
