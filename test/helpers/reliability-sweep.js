'use strict';
// The fault sweep of one entry of the member table: its sequence of SPI
// messages and CE writes is recorded once without a fault, then each step
// in turn is made to fail. Each time the call must throw the step's error,
// nothing after the failed step may run, and a following begin() must make
// a round trip between the two radios work again.
//
// beforeCall(name) runs right before each call of the member (the recording
// is named 'recorded', the faulted calls 'step N'); the printing members use
// it to mark their output.

const assert = require('node:assert/strict');
const {
  sim,
  UNDER_TEST,
  pair,
  roundTrip,
  steps,
  sleepsAndSteps,
  describeStep,
  faultFor,
  sameStep,
} = require('./reliability-radios');
const { caseName } = require('./reliability-members');

function callAfterSetup(entry, ctx, fault) {
  if (entry.setup) entry.setup(ctx);
  sim.clearLog();
  if (fault) sim.inject(fault);
  try {
    entry.call(ctx);
    return null;
  } catch (error) {
    return error;
  } finally {
    sim.clearFaults();
  }
}

const ofRadioUnderTest = (step) =>
  step.kind === 'spi' ? step.device === UNDER_TEST.spidev : step.line === UNDER_TEST.ce;

// Every faulted call comes after a round trip, which leaves counters such as
// the retries of the last transmission behind; so does the recording.
function record(entry, beforeCall) {
  roundTrip(pair(), `${caseName(entry)}, before recording`);
  beforeCall('recorded');
  const error = callAfterSetup(entry, pair(), null);
  if (error) throw error;
  const recorded = steps(sim.log());
  assert.ok(
    recorded.every(ofRadioUnderTest),
    `${caseName(entry)} touched another radio: ${recorded.map(describeStep)}`,
  );
  assert.ok(recorded.every((step) => step.ok), `${caseName(entry)} failed without a fault`);
  return recorded;
}

function checkFailedAt(entry, recorded, i, error) {
  const where = `${caseName(entry)}, step ${i} (${describeStep(recorded[i])})`;
  assert.ok(error instanceof Error, `${where}: expected an Error, got ${error}`);
  const { message } = faultFor(recorded, i);
  if (recorded[i].kind === 'ce' && entry.ceError) assert.match(error.message, entry.ceError, where);
  else assert.equal(error.message, message, where);
  assert.equal(error.code, 'GenericFailure', where);

  const ran = sleepsAndSteps(sim.log());
  const done = steps(ran);
  assert.equal(done.length, i + 1, `${where}: ran ${done.map(describeStep)}`);
  done.slice(0, i).forEach((step, j) => {
    assert.ok(step.ok && sameStep(step, recorded[j]), `${where}: step ${j} was ${describeStep(step)}`);
  });
  assert.ok(sameStep(done[i], recorded[i]) && !done[i].ok, `${where}: the failed step was another`);
  assert.equal(ran.at(-1), done[i], `${where}: a sleep ran after the failed step`);
}

// Returns the number of steps swept.
function sweep(entry, beforeCall = () => {}) {
  const recorded = record(entry, beforeCall);
  assert.ok(recorded.length > 0, `${caseName(entry)} caused no traffic`);
  for (let i = 0; i < recorded.length; i += 1) {
    const ctx = pair();
    beforeCall(`step ${i}`);
    const error = callAfterSetup(entry, ctx, faultFor(recorded, i).fault);
    checkFailedAt(entry, recorded, i, error);
    roundTrip(ctx, `${caseName(entry)}, after step ${i}`);
  }
  return recorded.length;
}

module.exports = { sweep, callAfterSetup };
