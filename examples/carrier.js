'use strict';
// The constant carrier test mode: radio A puts an unmodulated carrier on one
// channel, for measuring output power and frequency with a spectrum analyser
// or an SDR, and ends it after COUNT seconds. In the `both` role radio B
// checks once a second with its received power detector that the channel is
// busy, and that it is quiet again afterwards.
//
// Wiring: radio A, CSN on CE0 (/dev/spidev0.0), CE on GPIO22 (3.3 V, GND,
// SCK, MOSI, MISO); for `both` also radio B, CSN on CE1 (/dev/spidev0.1), CE
// on GPIO24.
//
//   node examples/carrier.js [both|carrier] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/carrier.js both 3
//   npx kavra-sim --air lab node node_modules/kavra/examples/carrier.js carrier 0  (two programs,
//   npx kavra-sim --air lab node node_modules/kavra/examples/scanner.js scan 3  one finds it)
//   (in a clone of the repository: examples/carrier.js)

const { PaLevel } = require('kavra');
const { openRadio, pause, idle, parseArgs } = require('./lib/board');

const CHANNEL = 60; // 2460 MHz

// Whether B's detector hears something on the carrier's channel.
function busy(listener) {
  listener.cePin(true);
  pause(200); // 130 us to settle, then 40 us of signal for the detector
  const heard = listener.rpd;
  listener.cePin(false);
  return heard;
}

async function main() {
  const { role, count } = parseArgs(['both', 'carrier'], 3);
  const radio = openRadio('a');
  pause(1500); // power-up of the chip after begin()

  let listener = null;
  if (role === 'both') {
    listener = openRadio('b');
    listener.channel = CHANNEL;
    pause(1500);
    listener.asRx();
    listener.cePin(false);
  }

  radio.startCarrierWave(PaLevel.Max, CHANNEL);
  console.log(`carrier on channel ${CHANNEL} (${2400 + CHANNEL} MHz) at PA level Max`);
  for (let second = 1; second <= count; second++) {
    // Waits on the event loop, so that Ctrl-C can end a carrier left on.
    await idle(1000000);
    const check = listener ? `, radio B hears ${busy(listener) ? 'a carrier' : 'nothing'}` : '';
    console.log(`  ${second} s${check}`);
  }
  radio.stopCarrierWave();
  // The carrier mode changed settings and powered down: begin() again before normal use.
  radio.begin();
  console.log(`carrier off${listener ? `, radio B hears ${busy(listener) ? 'a carrier' : 'nothing'}` : ''}`);
}

main();
