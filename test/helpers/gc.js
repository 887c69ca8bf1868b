'use strict';
// Garbage collection for the lifetime tests, from inside the process:
//
//   gc()                        a full collection (no --expose-gc needed)
//   collectGarbage(rounds = 4)  collections, each followed by a turn of the
//                               event loop, where Node-API runs deferred finalisers
//   collectGarbageUntil(done, most = 20)
//                               the same until done() holds; returns done()
//   underAddressSanitizer()     whether the process runs with the ASan runtime,
//                               which keeps freed memory in quarantine

const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const turn = () => new Promise((resolve) => setImmediate(resolve));

async function collectGarbageUntil(done, most = 20) {
  for (let round = 0; round < most; round += 1) {
    gc();
    await turn();
    if (done()) return true;
  }
  return done();
}

async function collectGarbage(rounds = 4) {
  await collectGarbageUntil(() => false, rounds);
}

const underAddressSanitizer = () => /libasan/.test(fs.readFileSync('/proc/self/maps', 'utf8'));

module.exports = { gc, collectGarbage, collectGarbageUntil, underAddressSanitizer };
