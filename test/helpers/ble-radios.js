'use strict';
// Two emulated radios in BLE mode: radio 0.0 advertises, radio 0.1 scans.

const kavra = require('../..');
const sim = require('kavra/sim');

const W_TX_PAYLOAD = 0xa0;
const ADVERTISER = '0.0';
const SCANNER = '0.1';

function bleRadio(ce, csn) {
  const radio = new kavra.Kavra(ce, csn);
  radio.begin();
  radio.withConfig(kavra.bleConfig());
  return radio;
}

// A fresh pair; the advertiser is in the transmit role, the scanner listens.
function bleLink() {
  sim.reset();
  const tx = bleRadio(22, 0);
  const rx = bleRadio(24, 1);
  tx.asTx();
  rx.asRx();
  // Powered up by the configuration, the oscillators need 1.5 ms before the scanner listens.
  sim.advance(2_000_000);
  sim.clearLog();
  sim.clearCapture();
  return { tx, rx, advertiser: new kavra.FakeBle(tx), scanner: new kavra.FakeBle(rx) };
}

// The 32-byte payloads the module wrote to a radio's transmit FIFO since the log was cleared.
function writtenPayloads(device = ADVERTISER) {
  return sim
    .log()
    .filter((e) => e.kind === 'spi' && e.ok && e.device === device && e.tx[0] === W_TX_PAYLOAD)
    .map((e) => Buffer.from(e.tx.subarray(1)));
}

// Register writes (W_REGISTER | reg) to a radio since the log was cleared.
function registerWrites(reg, device = ADVERTISER) {
  return sim
    .log()
    .filter((e) => e.kind === 'spi' && e.ok && e.device === device && e.tx[0] === (0x20 | reg))
    .map((e) => e.tx[1]);
}

// Lets the scanner take what is on air, then reads one advertisement if one arrived.
function receive(link) {
  sim.advance(1_000_000);
  if (!link.rx.available()) return undefined;
  return link.scanner.read();
}

module.exports = {
  kavra,
  sim,
  ADVERTISER,
  SCANNER,
  bleLink,
  writtenPayloads,
  registerWrites,
  receive,
};
