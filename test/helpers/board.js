'use strict';
// Programs on one board of a shared air, as the tests start them: each
// through the launcher with the air's and the board's names, the air's
// server started first.
//
//   programEnv(env, preload)  the environment of such a program
//   newAir()                  a new air of this test process, its server running
//   on(air, board)            the launcher's options for a program on `board` of `air`
//   start(args, env)          a program that runs until it is told to stop (or
//                             killed): { child, exited, stderr(), next() }, next()
//                             its next line of standard output
//   stopAll()                 kills every program start() started and that runs still

const readline = require('node:readline');

const { SIM_LIBRARY, spawnLaunch, withoutSimulator } = require('./process');
const { ensureServer } = require('../../sim/lib/air');

// `env` without the simulator (the launcher puts it in front) and without
// air settings of its own, with `preload` after what else is preloaded (a
// sanitizer's runtime).
function programEnv(env = process.env, preload) {
  const out = withoutSimulator(env);
  for (const key of ['KAVRA_SIM_AIR', 'KAVRA_SIM_BOARD', 'KAVRA_SIM_TOPOLOGY', 'KAVRA_SIM_PCAP']) delete out[key];
  if (preload) out.LD_PRELOAD = [out.LD_PRELOAD, preload].filter(Boolean).join(':');
  return out;
}

let airs = 0;
async function newAir() {
  const name = `board-${process.pid}-${airs++}`;
  await ensureServer({ name, library: SIM_LIBRARY });
  return name;
}

const on = (air, board) => ['--air', air, '--board', board];

const running = new Set();

function stopAll() {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
}

function start(args, env) {
  const child = spawnLaunch(args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    stderr: () => stderr,
    async next() {
      const { value, done } = await lines.next();
      if (done) throw new Error(`${args.join(' ')} ended early: ${stderr}`);
      return value;
    },
  };
}

module.exports = { programEnv, newAir, on, start, stopAll };
