'use strict';
// Channel scanner: radio A listens on every channel from 0 to 125 in turn
// and asks the received power detector (`rpd`) whether a signal above about
// -64 dBm was there; after COUNT sweeps it draws how often each channel was
// busy. Wi-Fi, Bluetooth and microwave ovens show up as busy bands.
//
// Wiring: radio A, CSN on CE0 (/dev/spidev0.0), CE on GPIO22 (3.3 V, GND,
// SCK, MOSI, MISO). In the `both` role radio B (CSN on CE1, /dev/spidev0.1,
// CE on GPIO24) puts a constant carrier on channel 40 meanwhile, so that the
// scan has something to find, also on the simulator.
//
//   node examples/scanner.js [both|scan] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/scanner.js both 20
//   npx kavra-sim --air lab node node_modules/kavra/examples/carrier.js carrier 0  (two programs:
//   npx kavra-sim --air lab node node_modules/kavra/examples/scanner.js scan 3  a carrier to find)
//   (in a clone of the repository: examples/scanner.js)

const { PaLevel } = require('kavra');
const { openRadio, pause, idle, parseArgs } = require('./lib/board');

const CHANNELS = 126;
const CARRIER_CHANNEL = 40;
// 130 us for the receiver to settle, then 40 us of signal for the detector.
const LISTEN_US = 200;
const SHADES = ' .:-=+*#%@';

function sweep(radio, hits) {
  for (let channel = 0; channel < CHANNELS; channel++) {
    radio.channel = channel;
    radio.cePin(true);
    pause(LISTEN_US);
    if (radio.rpd) hits[channel]++;
    radio.cePin(false); // leaving the receive state resets the detector
  }
}

// Channel numbers over the columns of the rows below it.
function axis() {
  const line = Array(CHANNELS).fill(' ');
  for (const mark of [0, 25, 50, 75, 100]) line.splice(mark, String(mark).length, ...String(mark));
  line.splice(CHANNELS - 3, 3, ...'125');
  return `       ${line.join('')}`;
}

const shade = (n, of) => SHADES[Math.ceil((n / of) * (SHADES.length - 1))];

function draw(hits, sweeps) {
  console.log(`busy channels over ${sweeps} sweeps (2400 + channel MHz):`);
  console.log(axis());
  console.log(`  all |${hits.map((n) => shade(n, sweeps)).join('')}|`);
  for (let channel = 0; channel < CHANNELS; channel++) {
    if (hits[channel] === 0) continue;
    const bar = '#'.repeat(Math.round((hits[channel] / sweeps) * 40));
    console.log(`  channel ${String(channel).padStart(3)} ${bar} ${hits[channel]}/${sweeps}`);
  }
  if (hits.every((n) => n === 0)) console.log('  no channel was busy');
}

async function main() {
  const { role, count } = parseArgs(['both', 'scan'], 10);
  const scanner = openRadio('a');
  scanner.setAutoAck(false);
  pause(1500); // power-up of the chip after begin()
  scanner.asRx();
  scanner.cePin(false);

  let emitter = null;
  if (role === 'both') {
    emitter = openRadio('b');
    pause(1500);
    emitter.startCarrierWave(PaLevel.Max, CARRIER_CHANNEL);
    console.log(`radio B: constant carrier on channel ${CARRIER_CHANNEL}`);
  }

  // One row per sweep as it happens, then the summary.
  console.log(axis());
  const hits = new Array(CHANNELS).fill(0);
  for (let sweeps = 0; sweeps < count; sweeps++) {
    const busy = new Array(CHANNELS).fill(0);
    sweep(scanner, busy);
    busy.forEach((n, channel) => (hits[channel] += n));
    console.log(`${String(sweeps + 1).padStart(5)} |${busy.map((n) => shade(n, 1)).join('')}|`);
    // A turn of the event loop between sweeps, so that Ctrl-C can end the scan.
    await idle(0);
  }
  draw(hits, count);

  if (emitter) emitter.stopCarrierWave();
}

main();
