#!/usr/bin/env node
'use strict';
// `npm run bench`: every benchmark family, one after another, on the
// simulator; exits 1 when a budget is missed. Each family also runs alone
// (node bench/FAMILY.js); bench/README.md gives the method and the figures.
//
//   node bench/run.js [--rounds N] [--calls N] [--cpu N] [--messages N] [--bytes N]
//                     [--sends N] [--stream N] [--waits N] [--payloads N]

const { main, kCouldNotRun } = require('./harness');

// The installs first: the timed families pin the process, and with it the
// builds it starts, to one processor.
const kFamilies = ['./install', './member-calls', './binding', './fake-ble', './sim-message', './async', './waiting', './long-run'].map((f) => require(f));

main(kFamilies, __filename).catch((err) => {
  console.error(`bench: ${err.stack ?? err.message}`);
  process.exit(kCouldNotRun);
});
