#!/usr/bin/env node
'use strict';
// How to bind a member, by measurement (why the module binds raw Node-API
// and checks `this` against its table of live objects):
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
// the ratios are against the baseline measured in the same round. No
// budget: the figures say why the module is bound as it is.
//
//   node bench/binding.js [--rounds N] [--calls N] [--cpu N]

const path = require('node:path');
const harness = require('./harness');

const { median } = harness;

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

function run(ctx) {
  const { o, tools, sim, kavra } = ctx;
  const probe = require(path.join(__dirname, 'build', 'Release', 'kavra_bench_binding.node'));
  const cpuPerCall = (loop, target) => harness.cpuPerCall(tools, loop, target, o.calls);
  const record = {};

  function measure(key, rows, baseLoop, baseline) {
    const figures = rows.map(() => ({ ns: [], ratio: [] }));
    for (const row of rows) row.loop(row.target, 100000);
    for (let round = 0; round < o.rounds; round++) {
      ctx.pinFastestCpu();
      for (const [i, row] of rows.entries()) {
        const base = cpuPerCall(baseLoop, baseline);
        const ns = cpuPerCall(row.loop, row.target);
        figures[i].ns.push(ns);
        figures[i].ratio.push(ns / base);
      }
    }
    record[key] = {};
    for (const [i, row] of rows.entries()) {
      const f = figures[i];
      record[key][row.name] = { ns: harness.fixed(median(f.ns), 1), ratio: harness.fixed(median(f.ratio)) };
      console.log(`   ${row.name.padEnd(48)} ${median(f.ns).toFixed(1).padStart(7)} ns = ${median(f.ratio).toFixed(2)}x`);
    }
  }

  const baseline = new tools.Baseline();
  const options = { askNoAck: false, startTx: true };

  console.log(`   a. a member call, ${o.rounds} rounds of ${o.calls} calls; ratios against the baseline getter`);
  const baseGetter = getter();
  measure(
    'getter',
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
  console.log('      ratios against the baseline method');
  measure(
    'method',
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

  console.log('   b. the two fields of { askNoAck, startTx }; ratios against the baseline method');
  measure(
    'options',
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
  record.stringReference = status;
  console.log(`      napi_create_reference on a string: status ${status} (${status === 0 ? 'allowed' : 'refused'}) on Node.js ${process.version}`);

  // write() itself, on an empty bus.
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
  console.log('   c. write() of 32 bytes on an empty bus (2 SPI messages, 1 CE write); ratios against the baseline getter');
  try {
    measure(
      'write',
      [
        { name: 'write(buf, null)', loop: writer(null), target: radio },
        { name: 'write(buf, { askNoAck: false, startTx: true })', loop: writer(options), target: radio },
      ],
      baseGetter,
      baseline,
    );
  } finally {
    radio.close();
    sim.reset();
  }
  return record;
}

const family = {
  name: 'binding',
  title: 'how to bind a member: raw Node-API against node-addon-api, and ways to read options',
  addons: true,
  run,
};
module.exports = family;
harness.runAlone(family, module);
