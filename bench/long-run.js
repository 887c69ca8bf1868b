#!/usr/bin/env node
'use strict';
// The long run: a million payloads from one emulated radio to the other,
// each acknowledged with an acknowledgement payload that carries a reply,
// every byte checked, and the resident set size sampled along the way.
//
// Budgets: no payload or reply lost or altered, and the RSS grows by at
// most 8 MiB between the end of the warm-up (a tenth of the run, at most
// 100,000 payloads) and the end of the run.
//
//   node bench/long-run.js [--payloads N]

const harness = require('./harness');

const kSamples = 10;
const kAllowedGrowth = 8 * 1024 * 1024;
const kAddress = Buffer.from([0x4c, 0x6f, 0x6e, 0x67, 0x21]);

const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

function radios({ sim, kavra }) {
  sim.reset();
  // A million exchanges would fill the log; nothing here reads it.
  sim.setLogging(false);
  const sender = new kavra.Kavra(22, 0);
  const receiver = new kavra.Kavra(24, 1);
  for (const radio of [sender, receiver]) {
    radio.begin();
    radio.ackPayloads = true;
  }
  receiver.openRxPipe(1, kAddress);
  receiver.asRx();
  sender.asTx(kAddress);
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

async function run(ctx) {
  const { o, sim } = ctx;
  const payloads = o.payloads;
  const warmUp = Math.min(100_000, Math.floor(payloads / 10));
  const pair = radios(ctx);
  const started = process.hrtime.bigint();
  const virtualStart = sim.now();
  let settled = process.memoryUsage().rss;
  let exchanged = 0;
  let fault = null;
  try {
    for (let i = 0; i < payloads; i += 1) {
      exchange(pair, i);
      exchanged = i + 1;
      // Finalisers of dropped objects run from the event loop.
      if (i % 1000 === 999) await new Promise((resolve) => setImmediate(resolve));
      if (i + 1 === warmUp) settled = process.memoryUsage().rss;
      if ((i + 1) % Math.max(1, Math.floor(payloads / kSamples)) === 0) {
        console.log(`   ${String(i + 1).padStart(8)} payloads  RSS ${mib(process.memoryUsage().rss)}`);
      }
    }
  } catch (error) {
    fault = error.message;
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const virtualSeconds = (sim.now() - virtualStart) / 1e9;
  const growth = process.memoryUsage().rss - settled;
  console.log(
    `   ${exchanged} payloads and replies in ${seconds.toFixed(1)} s ` +
      `(${Math.round(exchanged / seconds)} a second; ${virtualSeconds.toFixed(1)} s of virtual air time)`,
  );
  console.log(
    `   RSS after ${warmUp} payloads ${mib(settled)}, at the end ${mib(settled + growth)}: ` +
      `${growth >= 0 ? '+' : ''}${mib(growth)}`,
  );
  ctx.check(fault === null, `every payload and reply intact${fault ? `: ${fault}` : ''}`);
  ctx.check(growth <= kAllowedGrowth, `RSS growth after the warm-up: ${mib(growth)}, budget ${mib(kAllowedGrowth)}`);
  return { payloads, exchanged, seconds: harness.fixed(seconds, 1), virtualSeconds: harness.fixed(virtualSeconds, 1), settledRss: settled, growth };
}

const family = {
  name: 'longRun',
  title: 'the long run: payloads with acknowledgement payloads, every byte checked, RSS flat',
  options: { payloads: 1_000_000 },
  addons: false,
  run,
};
module.exports = family;
harness.runAlone(family, module);
