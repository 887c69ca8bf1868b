#!/usr/bin/env node
'use strict';
// `npm run bench`: every benchmark family, one after another, on the
// simulator; exits 1 when a budget is missed. Each family also runs alone
// (node bench/FAMILY.js); bench/README.md gives the method and the figures.
//
//   node bench/run.js [--rounds N] [--calls N] [--cpu N] [--messages N] [--bytes N] [--payloads N]

const { main } = require('./harness');

main([require('./member-calls'), require('./fake-ble'), require('./sim-message'), require('./long-run')], __filename).catch(
  (err) => {
    console.error(`bench: ${err.stack ?? err.message}`);
    process.exit(1);
  },
);
