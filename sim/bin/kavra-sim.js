#!/usr/bin/env node
'use strict';
// kavra-sim [--topology FILE] [--pcap FILE] [--air NAME] [--board NAME] [--time MODEL | --deterministic] COMMAND [ARGS...]
//
// Runs COMMAND on the simulator: the preload library is put in front of
// LD_PRELOAD, so the command and every process it starts see the virtual
// GPIO chips and spidev devices (each process has its own virtual world,
// or the shared one of its air). After its checks the launcher replaces
// itself with the command (execve), so the command has the launcher's
// process, its signals and its exit status; nothing relays them. Until
// then it leaves stdin and stdout alone: Node.js would restore a terminal's
// state at exit, and with exec it never exits.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');

const binaries = require('../../lib/binaries');
const { nodeCommand } = require('../../lib/node-command');
const { ensureServer, preloadWith, validName, NAME_RULE } = require('../lib/air');

const LIBRARY = binaries.preload();

// The time models: the chips' clock in real time, or in virtual time only.
const MODELS = ['real', 'deterministic'];

const usage = (model) => `Usage: kavra-sim [--topology FILE] [--pcap FILE] [--air NAME] [--board NAME] [--time MODEL | --deterministic] COMMAND [ARGS...]

Runs COMMAND on the kavra simulator, for example: npx kavra-sim node app.js

  --topology FILE  the simulated board (JSON); default: two radios on
                   /dev/spidev0.0 (CE on GPIO 22) and /dev/spidev0.1 (CE on GPIO 24)
  --pcap FILE      write every packet on the virtual air to FILE
  --air NAME       share the air NAME with the other programs started with it
                   (its server is started when none runs)
  --board NAME     the board the program is on, within its air
  --time MODEL     the chips' clock (KAVRA_SIM_TIME):
                     real           follows the program's monotonic clock, never
                                    behind it; sleeps of a program alone on its
                                    air return at once and put it ahead (the default)
                     deterministic  moves only by sleeps, bus time and waits that
                                    jump to the chips' next event; the same
                                    program gives the same result every run
                                    (not with an air)
  --deterministic  the same as --time deterministic (--virtual-loop too)
  --help           show this text

The time model that runs: ${model}.`;

// The usage, saying which model runs: the environment's, else the default.
function USAGE() {
  const asked = process.env.KAVRA_SIM_TIME;
  if (asked) return usage(`${asked} (KAVRA_SIM_TIME)`);
  if (process.env.KAVRA_SIM_VIRTUAL_LOOP === '1') return usage('deterministic (KAVRA_SIM_VIRTUAL_LOOP=1)');
  return usage('real, the default');
}

const NAMES = { air: 'KAVRA_SIM_AIR', board: 'KAVRA_SIM_BOARD' };

function fail(message, code = 2) {
  process.stderr.write(`kavra-sim: ${message}\n`);
  process.exit(code);
}

function checkName(name, where) {
  if (!validName(name)) fail(`${where} must be ${NAME_RULE}, not '${name}'`);
  return name;
}

function parseArgs(argv) {
  const options = { topology: null, pcap: null, air: null, board: null, time: null };
  // A model asked for twice must be the same model.
  const setTime = (model, how) => {
    if (options.time !== null && options.time.model !== model) {
      fail(`${how} contradicts ${options.time.how}\n${USAGE()}`);
    }
    options.time = { model, how };
  };
  let i = 0;
  while (i < argv.length) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(`${USAGE()}\n`);
      process.exit(0);
    }
    if (arg === '--') {
      i++;
      break;
    }
    if (arg === '--deterministic' || arg === '--virtual-loop') {
      setTime('deterministic', arg);
      i++;
      continue;
    }
    const match = /^--(topology|pcap|air|board|time)(?:=(.*))?$/.exec(arg);
    if (!match) {
      if (arg.startsWith('--')) fail(`unknown option ${arg}\n${USAGE()}`);
      break;
    }
    const option = match[1];
    let value = match[2];
    if (value === undefined) {
      i++;
      value = argv[i];
    }
    if (option === 'time') {
      if (value === undefined) fail(`--time needs a model: ${MODELS.join(' or ')}`);
      if (!MODELS.includes(value)) fail(`unknown time model '${value}': ${MODELS.join(' or ')}`);
      setTime(value, `--time ${value}`);
    } else if (option in NAMES) {
      if (value === undefined) fail(`--${option} needs a name`);
      options[option] = checkName(value, `the name of --${option}`);
    } else {
      if (value === undefined || value === '') fail(`--${option} needs a file name`);
      options[option] = path.resolve(value);
    }
    i++;
  }
  options.command = argv.slice(i);
  return options;
}

// The parsed topology; the simulator checks the rest of it in the program.
function readTopology(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    fail(`cannot read the topology file ${file}: ${err.message}`);
  }
  try {
    return JSON.parse(text);
  } catch (err) {
    fail(`the topology file ${file} is not valid JSON: ${err.message}`);
  }
}

// The simulator creates (or empties) the pcap file when the command
// starts; a file it cannot write is refused here first. Nothing is opened
// yet: the file may be a FIFO that a live capture reads.
function checkPcap(file) {
  try {
    let writable = file;
    const stat = fs.statSync(file, { throwIfNoEntry: false });
    if (stat === undefined) writable = path.dirname(file);
    else if (stat.isDirectory()) fail(`cannot write the pcap file ${file}: it is a directory`);
    fs.accessSync(writable, fs.constants.W_OK);
  } catch (err) {
    fail(`cannot write the pcap file ${file}: ${err.message}`);
  }
}

// The file execve runs for `name`, looked up on PATH as a shell does when
// it holds no slash: the first entry that is a file and executable; one
// that is a file but not executable counts when no other is found.
function resolveCommand(name, env) {
  if (name.includes('/')) return { file: name };
  let found = null;
  for (const dir of (env.PATH ?? '/usr/local/bin:/usr/bin:/bin').split(':')) {
    const file = path.join(dir || '.', name);
    const stat = fs.statSync(file, { throwIfNoEntry: false });
    if (stat === undefined || stat.isDirectory()) continue;
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return { file };
    } catch {
      found ??= { file, error: 'EACCES' };
    }
  }
  return found ?? { file: name, error: 'ENOENT' };
}

function cannotRun(command, error) {
  if (error === 'ENOENT') fail(`command not found: ${command}`, 127);
  if (error === 'EACCES') fail(`command not executable: ${command}`, 126);
  fail(`cannot run ${command}: ${error}`, 126);
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.command.length === 0) fail(`no command given\n${USAGE()}`);
  if (!fs.existsSync(LIBRARY)) {
    fail(
      `the simulator library is not built (${path.relative(process.cwd(), LIBRARY) || LIBRARY} ` +
        'is missing); run `npm install` or `npm run build` in the kavra package first',
      1,
    );
  }
  const topology = options.topology ? readTopology(options.topology) : null;
  if (options.pcap) checkPcap(options.pcap);

  const env = { ...process.env };
  env.LD_PRELOAD = preloadWith(env.LD_PRELOAD, LIBRARY);
  if (options.topology) env.KAVRA_SIM_TOPOLOGY = options.topology;
  if (options.pcap) env.KAVRA_SIM_PCAP = options.pcap;
  if (options.time) {
    // The option wins over the environment's setting, the older variable
    // included.
    env.KAVRA_SIM_TIME = options.time.model;
    delete env.KAVRA_SIM_VIRTUAL_LOOP;
  }
  // The option, else what the environment holds (empty: not set), else the
  // topology's member: the simulator's own order, so that one topology file
  // serves every program and the command line picks the air. The launcher
  // starts the server of an air it was given; a variable inherited from a
  // program on an air names an air whose server runs, and the simulator
  // checks it (a program without a server stops and says how to start it).
  let serve = false;
  for (const [kind, variable] of Object.entries(NAMES)) {
    let name = options[kind];
    const member = topology !== null && typeof topology === 'object' ? topology[kind] : undefined;
    if (name === null && !env[variable] && member !== undefined) {
      if (!validName(member)) {
        fail(`the topology file ${options.topology} is not usable: topology.${kind} must be a string of ${NAME_RULE}`);
      }
      name = member;
    }
    if (name === null) continue;
    env[variable] = name;
    if (kind === 'air') serve = true;
  }
  // The simulator refuses the model on an air too; this says so before a
  // server is started for nothing.
  let deterministic = null; // what asked for the deterministic model
  if (options.time) {
    if (options.time.model === 'deterministic') deterministic = options.time.how;
  } else if (env.KAVRA_SIM_TIME === 'deterministic') {
    deterministic = 'KAVRA_SIM_TIME=deterministic';
  } else if (!env.KAVRA_SIM_TIME && env.KAVRA_SIM_VIRTUAL_LOOP === '1') {
    deterministic = 'KAVRA_SIM_VIRTUAL_LOOP=1';
  }
  if (serve && deterministic) {
    fail(`${deterministic} cannot be used with an air: the air's clock is real time, kept by its server for every program on it`);
  }

  // `node` is the Node.js that runs the launcher, not whichever is first on
  // PATH, behind the command prefix of this architecture (qemu-user's under
  // the arch runner: an exec from inside the emulator runs on the machine).
  const [command, ...args] =
    options.command[0] === 'node' || options.command[0] === process.execPath
      ? nodeCommand(options.command.slice(1), env)
      : options.command;
  const { file, error } = resolveCommand(command, env);
  if (error) cannotRun(command, error);

  let control;
  try {
    control = require(binaries.control());
  } catch (err) {
    fail(`the simulator's control add-on cannot be loaded: ${err.message}`, 1);
  }

  if (serve) {
    try {
      // The air's server; it answers for the name from then on.
      await ensureServer({ name: env.KAVRA_SIM_AIR, library: LIBRARY, env });
    } catch (err) {
      fail(String(err.message).replace(/^kavra-sim: /, ''), 1);
    }
  }

  const errno = control.exec(file, [command, ...args], env);
  const name = Object.keys(os.constants.errno).find((key) => os.constants.errno[key] === errno);
  const message = name === 'ENOEXEC' ? 'exec format error' : util.getSystemErrorMap().get(-errno)?.[1];
  cannotRun(command, name === 'ENOENT' || name === 'EACCES' ? name : (message ?? `errno ${errno}`));
}

main();
