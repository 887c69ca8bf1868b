'use strict';
// Child processes of the tests. Node.js and programs built for the target
// are started through lib/node-command.js, which honours the command prefix
// of the arch runner (qemu-user); C programs are built with the target's C
// compiler (CC, else cc).

const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');

const { nodeCommand, targetCommand, prefix } = require('../../lib/node-command');
const binaries = require('../../lib/binaries');

const ROOT = path.join(__dirname, '..', '..');
const LAUNCHER = path.join(ROOT, 'sim', 'bin', 'kavra-sim.js');

// spawnSync / spawn of Node.js with `args`.
function nodeSync(args, options) {
  const [file, ...rest] = nodeCommand(args);
  return spawnSync(file, rest, options);
}
function nodeSpawn(args, options) {
  const [file, ...rest] = nodeCommand(args);
  return spawn(file, rest, options);
}

// spawnSync of a program built for the target.
function programSync(program, args, options) {
  const [file, ...rest] = targetCommand(program, args);
  return spawnSync(file, rest, options);
}

const CC = process.env.CC || 'cc';
// Is this suite running under an emulator (the arch runner's prefix)?
const emulated = prefix().length > 0;

module.exports = { nodeSync, nodeSpawn, programSync, targetCommand, CC, emulated, binaries, LAUNCHER, ROOT };
