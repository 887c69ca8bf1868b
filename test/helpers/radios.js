'use strict';
// Radios on the simulator, the way every test opens them. The open* helpers
// start from a fresh simulator (sim.reset) and leave its log empty; a begun
// radio has also had the time its oscillator needs after begin() powered it
// up (begin() itself does not wait for it).
//
//   sim                     the simulator's control API
//   RADIO_A, RADIO_B        the two radios of the default topology, which can
//                           talk: { ce, chipSelect, spidev, gpiochip, irq }
//   topologyWith(change)    a copy of the default topology changed by change
//   olderVariant()          the default topology with radio A of the older variant
//   openRadio({ wiring, topology, hardware, begin })
//                           a Kavra (radio A unless told), begun unless begin is false
//   openPair({ topology, begin })
//                           { a, b }: radios A and B, begun unless begin is false
//   radioOnEmptyBus(floating)
//                           a Kavra on spidev 1.0, a bus with nothing attached
//                           whose MISO reads `floating` (0x00 or 0xFF)
//   newRadio(wiring, hardware)
//                           a Kavra in the current world, as it stands
//   settle()                lets a radio that entered the receive role listen
//   pipeLink(tx, rx, address)
//                           two begun radios, rx listening on pipe 1 at address
//                           (settled) and tx transmitting to it: { tx, rx }
//   bleAdvertiser()         a FakeBle on radio A, begun in BLE mode in the
//                           transmit role, that alone refers to the radio:
//                           { advertiser, radio: a WeakRef to the Kavra }
//   bleLink(tx, rx)         two begun radios in BLE mode, tx advertising to rx
//                           listening: { tx, rx, advertiser, scanner }
//   blePair()               bleLink of radios A and B on a fresh simulator, with
//                           the log and the capture emptied
//   receive(link)           what the scanner reads once the air has carried an
//                           advertisement; undefined when nothing arrived

const sim = require('../../sim');
const { Kavra, FakeBle, bleConfig } = require('../..');

const RADIO_A = { ce: 22, chipSelect: 0, spidev: '0.0', gpiochip: 0, irq: 23 };
const RADIO_B = { ce: 24, chipSelect: 1, spidev: '0.1', gpiochip: 0, irq: 25 };

// The chip is usable 1.5 ms after PWR_UP is set, and listens 130 us after
// entering the receive role; these leave room for both.
const POWER_UP_NS = 5e6;
const SETTLE_NS = 1e6;
// Time for a receiver in BLE mode to listen, and for one advertisement to
// reach it.
const BLE_LISTEN_NS = 2e6;
const BLE_AIR_NS = 1e6;

function topologyWith(change) {
  const topology = sim.defaultTopology();
  change(topology);
  return topology;
}

const olderVariant = () => topologyWith((topology) => (topology.radios[0].variant = 'older'));

const newRadio = (wiring = RADIO_A, hardware = undefined) =>
  new Kavra(wiring.ce, wiring.chipSelect, hardware);

function openRadio({ wiring = RADIO_A, topology, hardware, begin = true } = {}) {
  sim.reset(topology);
  const radio = newRadio(wiring, hardware);
  if (begin) {
    radio.begin();
    sim.advance(POWER_UP_NS);
  }
  sim.clearLog();
  return radio;
}

function openPair({ topology, begin = true } = {}) {
  sim.reset(topology);
  const a = newRadio(RADIO_A);
  const b = newRadio(RADIO_B);
  if (begin) {
    a.begin();
    b.begin();
    sim.advance(POWER_UP_NS);
  }
  sim.clearLog();
  return { a, b };
}

function radioOnEmptyBus(floating) {
  sim.reset(topologyWith((topology) => topology.buses.push({ spidev: '1.0', floating })));
  const radio = new Kavra(5, 0, { devSpiBus: 1 });
  sim.clearLog();
  return radio;
}

const settle = () => sim.advance(SETTLE_NS);

function pipeLink(tx, rx, address) {
  rx.openRxPipe(1, address);
  rx.asRx();
  settle();
  tx.asTx(address);
  return { tx, rx };
}

function advertising(radio) {
  radio.withConfig(bleConfig());
  radio.asTx();
  return radio;
}

function bleAdvertiser() {
  const radio = advertising(openRadio());
  return { advertiser: new FakeBle(radio), radio: new WeakRef(radio) };
}

function bleLink(tx, rx) {
  advertising(tx);
  rx.withConfig(bleConfig());
  rx.asRx();
  sim.advance(BLE_LISTEN_NS);
  return { tx, rx, advertiser: new FakeBle(tx), scanner: new FakeBle(rx) };
}

function blePair() {
  const { a, b } = openPair();
  const link = bleLink(a, b);
  sim.clearLog();
  sim.clearCapture();
  return link;
}

function receive(link) {
  sim.advance(BLE_AIR_NS);
  if (!link.rx.available()) return undefined;
  return link.scanner.read();
}

// A topology whose radio A has `wiring` (radio B sound).
const withWiring = (wiring) => topologyWith((topology) => (topology.radios[0].wiring = wiring));

// Radio A on a board with `wiring`, begun unless told.
function faultyRadio(wiring, { hardware, begin = false } = {}) {
  sim.reset(withWiring(wiring));
  const radio = newRadio(RADIO_A, hardware);
  if (begin) {
    radio.begin();
    sim.advance(5e6);
  }
  sim.clearLog();
  return radio;
}

module.exports = {
  sim,
  withWiring,
  faultyRadio,
  RADIO_A,
  RADIO_B,
  topologyWith,
  olderVariant,
  newRadio,
  openRadio,
  openPair,
  radioOnEmptyBus,
  settle,
  pipeLink,
  bleAdvertiser,
  bleLink,
  blePair,
  receive,
};
