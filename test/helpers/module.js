'use strict';
// Shared fixtures for the tests of the module frame and the constructor.
//
//   sim                 the simulator's control API
//   newKavra(options)   resets the simulator (to options.topology or the
//                       default) and returns new Kavra(22, 0) on radio 0.0
//   withTopology(fn)    a copy of the default topology changed by fn
//   moduleDescriptors() the simulator's open descriptors of the module
//   throwsWith(fn, message, code)
//                       asserts fn throws an Error with that message (a
//                       string, or a RegExp) and code
//   collectGarbage()    runs a full collection and lets finalisers run

const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');

const sim = require('../../sim');
const kavra = require('../..');

const CE_PIN = 22;
const CHIP_SELECT = 0;

function withTopology(change) {
  const topology = sim.defaultTopology();
  change(topology);
  return topology;
}

function newKavra({ topology } = {}) {
  sim.reset(topology);
  return new kavra.Kavra(CE_PIN, CHIP_SELECT);
}

function moduleDescriptors() {
  return sim.openDescriptors();
}

function throwsWith(fn, message, code) {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof Error, `expected an Error, got ${error}`);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// Finalisers of wrapped objects may be deferred to the event loop, so a few
// turns are given to them.
async function collectGarbage(until = () => true) {
  for (let round = 0; round < 20; round += 1) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (until()) return true;
  }
  return until();
}

module.exports = {
  sim,
  kavra,
  CE_PIN,
  CHIP_SELECT,
  withTopology,
  newKavra,
  moduleDescriptors,
  throwsWith,
  collectGarbage,
};
