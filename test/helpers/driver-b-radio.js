'use strict';
// Fixtures for the pipe, transmit, receive, status and diagnostics suites:
// radios on the simulator and the simulator's log as readable lines.

const sim = require('../../sim');
const kavra = require('../..');

// The chip is usable 1.5 ms after PWR_UP is set, and listens 130 us after
// entering the receive role; these leave room for both.
const POWER_UP_NS = 5e6;
const SETTLE_NS = 1e6;

// The two radios of the default topology.
const RADIO_A = { ce: 22, cs: 0, device: '0.0' };
const RADIO_B = { ce: 24, cs: 1, device: '0.1' };

function hex(bytes) {
  return Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ');
}

// Command bytes whose data bytes are read from the chip: R_REGISTER (0x00 to
// 0x1F), R_RX_PL_WID and R_RX_PAYLOAD. The bytes such a message sends after
// the command are leftovers of the buffer, so the trace shows what came back.
function isRead(command) {
  return command < 0x20 || command === 0x60 || command === 0x61;
}

function spiLine(e) {
  const command = e.tx[0];
  if (isRead(command) && e.tx.length > 1) return `read ${hex([command])}: ${hex(e.rx.subarray(1))}`;
  return hex(e.tx);
}

// One line per log entry: an SPI message as its sent bytes (a read as
// "read CC: bytes received"), "CE 1" / "CE 0" for the chip's CE input,
// "sleep N" (nanoseconds). Other kinds are left out.
function trace(entries) {
  const lines = [];
  for (const e of entries) {
    if (e.kind === 'spi') lines.push(spiLine(e));
    else if (e.kind === 'ce') lines.push(`CE ${e.ce ? 1 : 0}`);
    else if (e.kind === 'sleep') lines.push(`sleep ${e.ns}`);
  }
  return lines;
}

// A fresh simulator with the default topology (or the one given) and a
// begun radio, powered up; the log cleared.
function begunRadio(wiring = RADIO_A, topology) {
  sim.reset(topology);
  const radio = new kavra.Kavra(wiring.ce, wiring.cs, wiring.hardware);
  radio.begin();
  sim.advance(POWER_UP_NS);
  sim.clearLog();
  return radio;
}

// Both radios of the default topology, begun and given the time their
// oscillators need to start (begin() itself does not wait for it); the log
// cleared.
function begunPair() {
  sim.reset();
  const a = new kavra.Kavra(RADIO_A.ce, RADIO_A.cs);
  const b = new kavra.Kavra(RADIO_B.ce, RADIO_B.cs);
  a.begin();
  b.begin();
  sim.advance(POWER_UP_NS);
  sim.clearLog();
  return { a, b };
}

// Lets a receiver that entered the receive role start listening.
function settle() {
  sim.advance(SETTLE_NS);
}

// Runs fn and gives the trace of what it did.
function traced(fn) {
  sim.clearLog();
  fn();
  return trace(sim.log());
}

module.exports = { RADIO_A, RADIO_B, sim, kavra, hex, begunRadio, begunPair, settle, traced };
