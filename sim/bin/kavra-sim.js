#!/usr/bin/env node
'use strict';
// kavra-sim [--topology FILE] [--pcap FILE] COMMAND [ARGS...]
//
// Runs COMMAND on the simulator: the preload library is put in front of
// LD_PRELOAD, so the command and every process it starts see the virtual
// GPIO chips and spidev devices (each process has its own virtual world).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const binaries = require('../../lib/binaries');
const { nodeCommand } = require('../../lib/node-command');

const LIBRARY = binaries.preload();

// LD_PRELOAD with the library in front, or right behind the sanitizer
// runtimes that lead it (a sanitizer must see every allocation first). A list
// that holds the library already is kept as it is.
function preloadWith(list) {
  const entries = (list ?? '').split(/[:\s]+/).filter(Boolean);
  if (entries.includes(LIBRARY)) return entries.join(':');
  const sanitizer = /^lib(asan|hwasan|tsan|msan|ubsan|lsan)\.so|^libclang_rt\.(asan|hwasan|tsan|msan|ubsan)/;
  let front = 0;
  while (front < entries.length && sanitizer.test(path.basename(entries[front]))) front++;
  entries.splice(front, 0, LIBRARY);
  return entries.join(':');
}

const USAGE = `Usage: kavra-sim [--topology FILE] [--pcap FILE] COMMAND [ARGS...]

Runs COMMAND on the kavra simulator, for example: npx kavra-sim node app.js

  --topology FILE  the simulated board (JSON); default: two radios on
                   /dev/spidev0.0 (CE on GPIO 22) and /dev/spidev0.1 (CE on GPIO 24)
  --pcap FILE      write every packet on the virtual air to FILE
  --help           show this text`;

function fail(message, code = 2) {
  process.stderr.write(`kavra-sim: ${message}\n`);
  process.exit(code);
}

function parseArgs(argv) {
  const options = { topology: null, pcap: null };
  let i = 0;
  while (i < argv.length) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(`${USAGE}\n`);
      process.exit(0);
    }
    if (arg === '--') {
      i++;
      break;
    }
    const match = /^--(topology|pcap)(?:=(.*))?$/.exec(arg);
    if (!match) {
      if (arg.startsWith('--')) fail(`unknown option ${arg}\n${USAGE}`);
      break;
    }
    let value = match[2];
    if (value === undefined) {
      i++;
      value = argv[i];
    }
    if (value === undefined || value === '') fail(`--${match[1]} needs a file name`);
    options[match[1]] = path.resolve(value);
    i++;
  }
  options.command = argv.slice(i);
  return options;
}

function checkTopology(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    fail(`cannot read the topology file ${file}: ${err.message}`);
  }
  try {
    JSON.parse(text);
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

function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.command.length === 0) fail(`no command given\n${USAGE}`);
  if (!fs.existsSync(LIBRARY)) {
    fail(
      `the simulator library is not built (${path.relative(process.cwd(), LIBRARY) || LIBRARY} ` +
        'is missing); run `npm install` or `npm run build` in the kavra package first',
      1,
    );
  }
  if (options.topology) checkTopology(options.topology);
  if (options.pcap) checkPcap(options.pcap);

  const env = { ...process.env };
  env.LD_PRELOAD = preloadWith(env.LD_PRELOAD);
  if (options.topology) env.KAVRA_SIM_TOPOLOGY = options.topology;
  if (options.pcap) env.KAVRA_SIM_PCAP = options.pcap;

  // `node` is the Node.js that runs the launcher, not whichever is first on PATH.
  const [command, ...args] =
    options.command[0] === 'node' || options.command[0] === process.execPath
      ? nodeCommand(options.command.slice(1))
      : options.command;
  const child = spawn(command, args, { stdio: 'inherit', env });

  // Signals meant for the program go to it; the launcher ends when it does.
  const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2'];
  const handlers = new Map();
  for (const signal of forwarded) {
    const handler = () => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    };
    handlers.set(signal, handler);
    process.on(signal, handler);
  }

  child.on('error', (err) => {
    if (err.code === 'ENOENT') fail(`command not found: ${command}`, 127);
    if (err.code === 'EACCES') fail(`command not executable: ${command}`, 126);
    fail(`cannot run ${command}: ${err.message}`, 1);
  });

  child.on('exit', (code, signal) => {
    for (const [sig, handler] of handlers) process.removeListener(sig, handler);
    if (signal) {
      // End the same way, so that the caller sees the signal too.
      process.kill(process.pid, signal);
      return;
    }
    process.exit(code ?? 1);
  });
}

main();
