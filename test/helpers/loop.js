'use strict';
// The event loop's side of the asynchronous tests.
//
//   program(source)    a temporary .js file holding source, and its removal:
//                      { file, remove() }
//
// The simulator's chips keep the program's time by themselves (its real-time
// model): no test moves the clock for them. The two pumps below are left for
// the asynchronous suites that still call them while their layer is rebuilt;
// neither is needed any more, and new code must not use them.
//
//   pumped(fn, step)   runs fn with `step` ns of virtual time more passing
//                      per millisecond of the loop (1 ms default, 5 ms
//                      under an emulator)
//   emulatorPump()     under an emulator, such a pump for the rest of the
//                      file; elsewhere it does nothing

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sim = require('../../sim');
const { EMULATED } = require('./process');

// Under an emulator a timer of 1 ms fires far less often than each
// millisecond, while the module's bound on a wait is real time: there each
// tick lets more virtual time pass.
const STEP_NS = EMULATED ? 5e6 : 1e6;

async function pumped(fn, step = STEP_NS) {
  const pump = setInterval(() => sim.advance(step), 1);
  try {
    return await fn();
  } finally {
    clearInterval(pump);
  }
}

function emulatorPump() {
  if (EMULATED) setInterval(() => sim.advance(STEP_NS), 1).unref();
}

function program(source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-loop-'));
  const file = path.join(dir, 'program.js');
  fs.writeFileSync(file, source);
  return { file, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { pumped, emulatorPump, program };
