'use strict';
// The fault sweep of the asynchronous members (test/helpers/async-sweep.js)
// where the timer polls STATUS: a poll finds the transmission under way,
// and every step fails once, the polls while it is under way among them.
//
// In the deterministic model, so that the count of polls is exact: the
// loop turns while time passes in small steps, as a busy loop on a board
// sees it, and the call comes just before the loop's clock turns a whole
// millisecond, where the timer's first poll falls, so that even an
// advertisement, which no one acknowledges, is still on the air then. The
// air loses every packet until that poll, so that a partner acknowledges
// only a later attempt and a full transmit FIFO stays full meanwhile.

require('./helpers/time').deterministic();

const test = require('node:test');

const { sim } = require('./helpers/radios');
const { ASYNC_MEMBERS, caseName } = require('./helpers/reliability-members');
const { WIRINGS, ofRadio, isPoll, sweepTest } = require('./helpers/async-sweep');

// The call this long before a whole millisecond of the program's monotonic
// clock, which the loop's timers count.
const BEFORE_THE_MILLISECOND_NS = 100e3;
const STEP_NS = 10e3;

const turn = () => new Promise(setImmediate);

function nearTheMillisecond() {
  const phase = Number(process.hrtime.bigint() % 1000000n);
  sim.advance((1e6 - BEFORE_THE_MILLISECOND_NS - phase + 1e6) % 1e6);
}

const A_POLL_BEFORE = {
  polls: 2,
  before: () => sim.setLoss({ loss: 1 }),
  beforeCall: nearTheMillisecond,
  wait: async (state) => {
    while (!state.settled && !ofRadio(sim.log()).some(isPoll)) {
      sim.advance(STEP_NS);
      await turn();
    }
    sim.setLoss({ loss: 0 });
  },
};

for (const wiring of WIRINGS.filter((w) => w.polls)) {
  for (const entry of ASYNC_MEMBERS) {
    test(`a failure at each step of ${caseName(entry)} ${wiring.name}, a poll before the outcome`,
      sweepTest(entry, wiring, A_POLL_BEFORE));
  }
}
