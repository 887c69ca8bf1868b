#!/usr/bin/env node
'use strict';
// The long run: one million payloads from one emulated radio to the other,
// each acknowledged with an acknowledgement payload that carries a reply,
// every byte checked, and the resident set size sampled along the way. It
// must stay flat once the run has warmed up.
//
//   node sim/bin/kavra-sim.js node bench/long-run.js [PAYLOADS]
//
// Exits with 1 when a payload is lost or altered, or when the RSS grows by
// more than 8 MiB between the end of the warm-up and the end of the run.

const { Kavra } = require('..');
const sim = require('../sim');

const PAYLOADS = Number(process.argv[2] ?? 1_000_000);
const WARM_UP = Math.min(100_000, Math.floor(PAYLOADS / 10));
const SAMPLES = 10;
const ALLOWED_GROWTH = 8 * 1024 * 1024;
const ADDRESS = Buffer.from([0x4c, 0x6f, 0x6e, 0x67, 0x21]);

const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

function radios() {
  sim.reset();
  // A million exchanges would fill the log; nothing here reads it.
  sim.setLogging(false);
  const sender = new Kavra(22, 0);
  const receiver = new Kavra(24, 1);
  for (const radio of [sender, receiver]) {
    radio.begin();
    radio.ackPayloads = true;
  }
  receiver.openRxPipe(1, ADDRESS);
  receiver.asRx();
  sender.asTx(ADDRESS);
  return { sender, receiver };
}

// Payload i: 1 to 32 bytes that depend on i, so that a stale or mixed-up
// payload cannot pass for the right one.
function payloadFor(i, salt) {
  const payload = Buffer.alloc(1 + (i % 32));
  for (let k = 0; k < payload.length; k += 1) payload[k] = (i * 31 + k * 7 + salt) & 0xff;
  return payload;
}

function exchange({ sender, receiver }, i) {
  const reply = payloadFor(i, 0x55);
  if (!receiver.writeAckPayload(1, reply)) throw new Error(`payload ${i}: no room for the reply`);
  const payload = payloadFor(i, 0);
  if (!sender.send(payload)) throw new Error(`payload ${i} was not acknowledged`);
  if (!receiver.read().equals(payload)) throw new Error(`payload ${i} arrived altered`);
  if (!sender.available() || !sender.read().equals(reply)) {
    throw new Error(`the reply to payload ${i} was lost or altered`);
  }
}

async function main() {
  const pair = radios();
  const samples = [];
  const started = process.hrtime.bigint();
  const virtualStart = sim.now();
  let settled = null;
  for (let i = 0; i < PAYLOADS; i += 1) {
    exchange(pair, i);
    // Finalisers of dropped objects run from the event loop.
    if (i % 1000 === 999) await new Promise((resolve) => setImmediate(resolve));
    if (i + 1 === WARM_UP) settled = process.memoryUsage().rss;
    if ((i + 1) % Math.max(1, Math.floor(PAYLOADS / SAMPLES)) === 0) {
      samples.push({ payloads: i + 1, rss: process.memoryUsage().rss });
      process.stdout.write(`${String(i + 1).padStart(8)} payloads  RSS ${mib(samples.at(-1).rss)}\n`);
    }
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const virtualSeconds = (sim.now() - virtualStart) / 1e9;
  const growth = process.memoryUsage().rss - settled;
  process.stdout.write(
    `${PAYLOADS} payloads and replies in ${seconds.toFixed(1)} s ` +
      `(${Math.round(PAYLOADS / seconds)} a second; ${virtualSeconds.toFixed(1)} s of virtual air time)\n` +
      `RSS after ${WARM_UP} payloads ${mib(settled)}, at the end ${mib(settled + growth)}: ` +
      `${growth >= 0 ? '+' : ''}${mib(growth)}\n`,
  );
  if (growth > ALLOWED_GROWTH) {
    process.stderr.write(`long-run: RSS grew by ${mib(growth)} after the warm-up\n`);
    process.exitCode = 1;
  }
}

main().catch((error) => {
  process.stderr.write(`long-run: ${error.message}\n`);
  process.exitCode = 1;
});
