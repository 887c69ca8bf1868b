'use strict';
// The simulator's time model of a test file. The suite runs in the default
// model, real time. A file whose tests state exact virtual times (the log's,
// the capture's, now()'s, a chip's mode at a given moment) runs in the
// deterministic model, chosen at its top:
//
//   deterministic()           the file starts again in the deterministic
//                             model, in the same process (execve, so the
//                             test runner sees one file and its report);
//                             the programs it starts inherit the model
//   deterministicPrograms()   the programs the file starts run in it, the
//                             file itself stays in real time (its own
//                             timers, a child's timeout, keep real time)


const binaries = require('../../lib/binaries');
const { nodeCommand } = require('../../lib/node-command');
const sim = require('../../sim');
const { onPath } = require('./process');

function deterministic() {
  if (sim.timeModel() === 'deterministic') return;
  const env = { ...process.env, KAVRA_SIM_TIME: 'deterministic' };
  delete env.KAVRA_SIM_VIRTUAL_LOOP;
  const [command, ...args] = nodeCommand([...process.execArgv, ...process.argv.slice(1)], env);
  const errno = require(binaries.control()).exec(onPath(command, env) ?? command, [command, ...args], env);
  throw new Error(`${process.argv[1]} cannot start again in the deterministic model (errno ${errno})`);
}

function deterministicPrograms() {
  process.env.KAVRA_SIM_TIME = 'deterministic';
  delete process.env.KAVRA_SIM_VIRTUAL_LOOP;
}

module.exports = { deterministic, deterministicPrograms };
