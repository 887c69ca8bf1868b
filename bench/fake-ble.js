#!/usr/bin/env node
'use strict';
// FakeBle per advertisement against the baseline add-on's method:
// FakeBle.send, and FakeBle's own work in it (building the advertisement,
// CRC-24, whitening: the difference to a Kavra.send of the same length,
// less the simulator's share of the SPI messages FakeBle.send adds), and
// FakeBle.read with and without the simulator's share.
//
// Budget: FakeBle.send's own work <= 2x the baseline method.
//
//   node bench/fake-ble.js [--rounds N] [--calls N] [--cpu N]

const harness = require('./harness');
const share = require('./share');

const { baseLoops, cpuPerCall, median, quietRounds, medianOf, fixed } = harness;

const kBleSendBudget = 2;

const kPowerUpNs = 5e6;
const kPayload = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
// A Battery Service data structure (AD length, type, UUID 0x180F, 85 %).
const kServiceData = Buffer.from([0x04, 0x16, 0x0f, 0x18, 0x55]);

// The FakeBle radios clock their SPI at 125 kHz, so that a send polls the
// chip only a few times while its packet is on air. The polls are the
// driver's and the simulator's work, the same in FakeBle.send and in
// Kavra.send; at the default 10 MHz a send makes about 240 of them, whose
// noise would bury FakeBle's own work of a few hundred nanoseconds.
const kBleSpiHz = 125000;

// FakeBle.send and Kavra.send alternate in pieces of a few hundred
// microseconds each.
const kPieces = 20;

const loops = {
  bleSend: (ble, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = ble.send(kServiceData);
    return x;
  },
  radioSend: (r, n) => {
    let x = false;
    for (let i = 0; i < n; i++) x = r.send(kPayload);
    return x;
  },
};

function bleRadio(ctx, cePin, chipSelect) {
  const opened = share.openRadio(ctx, cePin, chipSelect, { spiSpeed: kBleSpiHz });
  opened.radio.begin();
  opened.radio.withConfig(ctx.kavra.bleConfig());
  return opened;
}

function run(ctx) {
  const { o, sim, kavra, tools } = ctx;
  sim.reset(share.kTopology);
  const tx = bleRadio(ctx, 22, 0);
  const rx = bleRadio(ctx, 24, 1);
  tx.radio.asTx();
  rx.radio.asRx();
  sim.advance(kPowerUpNs);
  const advertiser = new kavra.FakeBle(tx.radio);
  const scanner = new kavra.FakeBle(rx.radio);
  const baseline = new tools.Baseline();
  const n = kPieces * Math.max(50, Math.round(o.calls / 10 / kPieces));

  loops.bleSend(advertiser, n);
  loops.radioSend(tx.radio, n);
  const bleTrace = share.hardwareTrace(sim, () => advertiser.send(kServiceData));
  const sendTrace = share.hardwareTrace(sim, () => tx.radio.send(kPayload));
  // What FakeBle.send asks of the chip besides the send itself: the
  // channel read (and, announcing the PA level, its read).
  const spiCount = share.countOf(bleTrace, 'spi') - share.countOf(sendTrace, 'spi');
  const extra = bleTrace.filter((e) => e.kind === 'spi').slice(0, spiCount);

  // One advertisement as the scanner receives it, to hand it again and again.
  rx.radio.flushRx();
  advertiser.send(kServiceData);
  sim.advance(1e6);
  const scannerChip = sim.radio('0.1');
  const received = scannerChip.rxFifo()[0];
  if (!received) throw new Error('the scanner received no advertisement');
  if (scanner.read() === null) throw new Error('the scanner could not decode the advertisement');
  const readTrace = share
    .hardwareTrace(sim, () => {
      scannerChip.pushRx(received.pipe, received.payload);
      scanner.read();
    })
    .filter((e) => e.kind !== 'sleep');
  const readMessages = readTrace.filter((e) => e.kind === 'spi');

  const rows = { base: [], bleSend: [], radioSend: [], own: [], ratio: [], read: [], readOwn: [], readRatio: [] };
  const batches = Math.max(100, Math.round(o.calls / 200));
  for (let round = 0; round < o.rounds; round++) {
    ctx.pinFastestCpu();
    const baseNs = cpuPerCall(tools, baseLoops.method, baseline, o.calls);
    rows.base.push(baseNs);
    // FakeBle's own work is a small difference between two sends of about
    // 2 us each, so they alternate in short pieces that see the machine in
    // the same state, and the differences of the pieces are taken by their
    // median.
    const pieces = { ble: [], send: [], difference: [] };
    for (let piece = 0; piece < kPieces; piece++) {
      const bleNs = cpuPerCall(tools, loops.bleSend, advertiser, n / kPieces);
      const sendNs = cpuPerCall(tools, loops.radioSend, tx.radio, n / kPieces);
      pieces.ble.push(bleNs);
      pieces.send.push(sendNs);
      pieces.difference.push(bleNs - sendNs);
    }
    const own = median(pieces.difference) - share.replayNs(tools, extra, tx.spiFd, tx.ceFd, 20000);
    rows.bleSend.push(median(pieces.ble));
    rows.radioSend.push(median(pieces.send));
    rows.own.push(own);
    rows.ratio.push(own / baseNs);

    // Reads in batches of the receive FIFO's depth, filled between batches;
    // the clock's own cost is taken off each batch.
    let readNs = 0;
    let clockNs = 0;
    for (let b = 0; b < batches; b++) {
      rx.radio.flushRx();
      for (let i = 0; i < 3; i++) scannerChip.pushRx(received.pipe, received.payload);
      const t0 = tools.threadCpuNs();
      scanner.read();
      scanner.read();
      scanner.read();
      const t1 = tools.threadCpuNs();
      const t2 = tools.threadCpuNs();
      readNs += t1 - t0;
      clockNs += t2 - t1;
    }
    const perRead = (readNs - clockNs) / (3 * batches);
    const readOwn = perRead - share.replayNs(tools, readMessages, rx.spiFd, rx.ceFd, 20000);
    rows.read.push(perRead);
    rows.readOwn.push(readOwn);
    rows.readRatio.push(readOwn / baseNs);
  }
  rx.radio.flushRx();

  const quiet = quietRounds(rows.base);
  const of = (values) => medianOf(values, quiet);
  const result = {
    quietRounds: quiet.length,
    baselineMethodNs: fixed(of(rows.base)),
    send: {
      spiMessages: share.countOf(bleTrace, 'spi'),
      ceWrites: share.countOf(bleTrace, 'ce'),
      sleeps: share.countOf(bleTrace, 'sleep'),
      totalNs: fixed(of(rows.bleSend)),
      totalRatio: fixed(of(rows.bleSend) / of(rows.base), 1),
      kavraSendNs: fixed(of(rows.radioSend)),
      ownNs: fixed(of(rows.own)),
      ratio: fixed(of(rows.ratio)),
      budget: kBleSendBudget,
    },
    read: {
      spiMessages: share.countOf(readTrace, 'spi'),
      totalNs: fixed(of(rows.read)),
      ownNs: fixed(of(rows.readOwn)),
      ratio: fixed(of(rows.readRatio)),
    },
  };

  const s = result.send;
  const rd = result.read;
  console.log(`   the baseline method ${result.baselineMethodNs} ns; ${result.quietRounds} quiet rounds`);
  console.log(
    `   send: ${s.totalNs} ns in all (${s.totalRatio}x; ${s.spiMessages} SPI messages, the last ones polls while the packet is on air)` +
      `; Kavra.send of the same 32 bytes ${s.kavraSendNs} ns; FakeBle's own work ${s.ownNs} ns = ${s.ratio}x`,
  );
  console.log(`   read: ${rd.totalNs} ns in all (${rd.spiMessages} SPI messages); without the simulator ${rd.ownNs} ns = ${rd.ratio}x`);
  ctx.check(s.ratio <= s.budget, `FakeBle.send own work: ${s.ratio}x the baseline, budget ${s.budget}x`);
  return result;
}

const family = {
  name: 'ble',
  title: 'FakeBle per advertisement, against the baseline method',
  addons: true,
  run,
};
module.exports = family;
harness.runAlone(family, module);
