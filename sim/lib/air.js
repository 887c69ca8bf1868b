'use strict';
// The air server of a shared air (sim/server): one process per air name holds
// the world that the programs on that air share. ensureServer() starts it
// when none answers for the name; the server ends by itself a few seconds
// after its last program left.
//
//   ensureServer({ name, library, env }) -> Promise<void>
//     name     the air's name: 1 to 64 characters of A-Z a-z 0-9 . _ -
//     library  the simulator's library (kavra_sim.so) the server loads
//     env      the environment the server starts from (default
//              process.env; its KAVRA_EXEC_PREFIX is honoured)
//   socketName(name)   the server's socket in the abstract namespace
//   validName(name)    whether a name is a valid air or board name (the
//                      air server's rule, NAME_RULE in words)
//   preloadWith(list, library)
//                      LD_PRELOAD's value `list` with `library` in front

const { spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const { nodeCommand } = require('../../lib/node-command');

const NAME = /^[A-Za-z0-9._-]{1,64}$/;
const NAME_RULE = '1 to 64 characters of A-Z a-z 0-9 . _ -';
// How long a starting server may take to answer (under an emulator too).
const START_TIMEOUT_MS = 20000;

const validName = (name) => typeof name === 'string' && NAME.test(name);

function socketName(name) {
  return `\0kavra-air-${os.userInfo().uid}-${name}`;
}

// LD_PRELOAD with the library in front, or right behind the sanitizer
// runtimes that lead it (a sanitizer must see every allocation first). A list
// that holds the library already is kept as it is.
function preloadWith(list, library) {
  const entries = (list ?? '').split(/[:\s]+/).filter(Boolean);
  if (entries.includes(library)) return entries.join(':');
  const sanitizer = /^lib(asan|hwasan|tsan|msan|ubsan|lsan)\.so|^libclang_rt\.(asan|hwasan|tsan|msan|ubsan)/;
  let front = 0;
  while (front < entries.length && sanitizer.test(path.basename(entries[front]))) front++;
  entries.splice(front, 0, library);
  return entries.join(':');
}

async function ensureServer({ name, library, env = process.env } = {}) {
  if (!validName(name)) throw new TypeError(`the air's name must be ${NAME_RULE}, not ${JSON.stringify(name)}`);
  if (typeof library !== 'string' || library === '') throw new TypeError('library must be the path of kavra_sim.so');
  const serverEnv = { ...env, LD_PRELOAD: preloadWith(env.LD_PRELOAD, library), KAVRA_SIM_AIR_SERVE: name };
  // The server is no program on the air: it holds the air.
  for (const key of ['KAVRA_SIM_AIR', 'KAVRA_SIM_BOARD', 'KAVRA_SIM_TOPOLOGY', 'KAVRA_SIM_PCAP']) {
    delete serverEnv[key];
  }
  // Node.js carries the library: its constructor serves the air and the
  // process runs nothing else, so the script is never reached. A server
  // started while another holds the name waits until that one accepts
  // connections and exits; either way "ready" on its standard output says
  // that programs can connect. (Node.js's net module cannot reach a socket
  // in the abstract namespace, so the server itself is the probe.)
  const [file, ...args] = nodeCommand(['-e', ''], serverEnv);
  const child = spawn(file, args, { env: serverEnv, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      finish(new Error(`kavra-sim: the air server for '${name}' did not answer`));
    }, START_TIMEOUT_MS);
    const finish = (err) => {
      clearTimeout(timer);
      child.stdout.destroy();
      child.removeAllListeners();
      child.unref();
      if (err) reject(err);
      else resolve();
    };
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('ready\n')) finish(null);
    });
    child.once('error', (err) => finish(new Error(`kavra-sim: the air server for '${name}' did not start (${err.message})`)));
    // 'close', not 'exit': a server that lost the race writes "ready" and
    // exits at once, and its exit may be seen before its output is read.
    child.once('close', (code, signal) => {
      if (out.includes('ready\n')) return;
      finish(new Error(`kavra-sim: the air server for '${name}' did not start (${signal ?? `exit code ${code}`})`));
    });
  });
}

module.exports = { ensureServer, socketName, validName, preloadWith, NAME_RULE };
