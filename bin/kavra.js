#!/usr/bin/env node
'use strict';
// `kavra`: first contact with a transceiver on a board (lib/cli/). Ctrl-C
// (SIGINT) and SIGTERM abort the running subcommand, which closes its radio
// (CE low, powered down) and ends; a second one ends the process at once,
// and the module's exit handler still quiets the radio.

const { constants } = require('node:os');
const { main } = require('../lib/cli');

const controller = new AbortController();
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (controller.signal.aborted) process.exit(128 + constants.signals[signal]);
    controller.abort(signal);
  });
}

const io = { stdout: process.stdout, stderr: process.stderr, env: process.env, signal: controller.signal };
main(process.argv.slice(2), io).then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    process.stderr.write(`kavra: ${error && error.stack ? error.stack : error}\n`);
    process.exitCode = 1;
  },
);
