'use strict';
// What every example shares: the two radios of the wiring, the command line
// (a role and a count), the clock and waiting. Nothing here knows about the
// simulator: a program runs on it unchanged (`npx kavra-sim node ...`).
//
// A program on a board usually drives one radio; on the simulator both
// radios live in one process. Each example therefore writes each side as an
// async function that awaits `idle()` whenever it waits for the other side:
// run alone, a side drives its radio on its own board; in the `both` role the
// two sides run side by side in one process, taking turns at every `idle()`.
//
// A program that runs until stopped (COUNT 0) ends on SIGINT (Ctrl-C) or
// SIGTERM by closing its radios, which leaves them quiet (CE low, powered
// down), and exiting with 128 + the signal's number, as a shell reports it.
//
// Wiring (SPI0 of a Raspberry Pi style header, see the README):
//   radio A: CSN on CE0 (/dev/spidev0.0), CE on GPIO22, IRQ on GPIO23
//   radio B: CSN on CE1 (/dev/spidev0.1), CE on GPIO24, IRQ on GPIO25
// The IRQ wires are for the asynchronous examples (`*-async.js`); the others
// leave them unused.

const { Kavra } = require('kavra');

const RADIOS = {
  a: { cePin: 22, chipSelect: 0, irqPin: 23 },
  b: { cePin: 24, chipSelect: 1, irqPin: 25 },
};

const opened = [];

function stopOn(signal) {
  process.on(signal, () => {
    for (const radio of opened) radio.close();
    process.exit(128 + require('node:os').constants.signals[signal]);
  });
}
stopOn('SIGINT');
stopOn('SIGTERM');

// Opens radio `which` ('a' or 'b') and begins it. With `{ irq: true }` the
// module watches the radio's IRQ line for the asynchronous members; without
// it they poll the chip's STATUS from a timer every millisecond.
function openRadio(which, { irq = false } = {}) {
  const { cePin, chipSelect, irqPin } = RADIOS[which];
  const radio = new Kavra(cePin, chipSelect, irq ? { irqPin } : undefined);
  opened.push(radio);
  radio.begin();
  return radio;
}

// Microseconds of the monotonic clock.
function clockUs() {
  return Number(process.hrtime.bigint() / 1000n);
}

const pauseCell = new Int32Array(new SharedArrayBuffer(4));

// Blocks for `us` microseconds. The module's own waits block the same way;
// this one is for the chip's settling times (130 us after entering a role)
// and a receiver's listening window.
function pause(us) {
  Atomics.wait(pauseCell, 0, 0, us / 1000);
}

// A receiver acknowledges a packet 130 us after it ends, and the
// acknowledgement is on the air up to about 1.3 ms more (a 32-byte payload
// at 250 kbps). Leaving the receive role or closing the radio right after
// reading cuts it short, and the sender counts the packet as lost. A side
// whose other side runs elsewhere (another program or board) waits this
// long first; in the `both` role the other side's turn gives that time.
function finishAck() {
  pause(1500);
}

// The same wait without blocking, for an asynchronous program: a Promise
// that settles 3 ms later, when the acknowledgement is over.
function ackSent() {
  return new Promise((resolve) => setTimeout(resolve, 3));
}

// Lets the other side run: the event loop gets `us` microseconds, at least
// a millisecond (libuv's timers count whole milliseconds).
function idle(us = 250) {
  return new Promise((resolve) => setTimeout(resolve, Math.max(1, Math.ceil(us / 1000))));
}

// Waits until `ready()` is true or `timeoutUs` has passed; tells which.
async function waitFor(ready, timeoutUs) {
  const deadline = clockUs() + timeoutUs;
  while (!ready()) {
    if (clockUs() >= deadline) return false;
    await idle();
  }
  return true;
}

// `node example.js [ROLE] [COUNT]`: ROLE is one of `roles` (default `both`),
// COUNT the number of rounds (default `count`; 0 runs until stopped).
function parseArgs(roles, count) {
  const [role = 'both', rounds = String(count)] = process.argv.slice(2);
  if (!roles.includes(role) || !/^\d+$/.test(rounds)) {
    const name = require('node:path').basename(process.argv[1]);
    console.error(`usage: node ${name} [${roles.join('|')}] [COUNT]`);
    process.exit(2);
  }
  const n = Number(rounds);
  return { role, count: n === 0 ? Infinity : n };
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const elapsed = (startUs) => `${((clockUs() - startUs) / 1000).toFixed(2)} ms`;

module.exports = {
  openRadio,
  clockUs,
  pause,
  finishAck,
  ackSent,
  idle,
  waitFor,
  parseArgs,
  hex,
  elapsed,
};
