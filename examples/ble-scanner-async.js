'use strict';
// The BLE scanner without blocking: ble-scanner.js in the asynchronous
// style. Radio B scans with `for await` on FakeBle.scan(): the radio
// receives (payload events, from its IRQ line), a timer moves it to the
// next advertising channel every DWELL_MS, and each advertisement comes out
// decoded with the channel it was heard on. In the `both` role radio A
// advertises meanwhile with FakeBle.advertise(), one advertising event
// every INTERVAL_MS on channels 37, 38 and 39, until an AbortController
// stops it. Nothing waits on the JavaScript thread: the event loop stays
// free for the rest of a program.
//
// Wiring: radio B, CSN on CE1 (/dev/spidev0.1), CE on GPIO24, IRQ on GPIO25
// (3.3 V, GND, SCK, MOSI, MISO); for `both` also radio A, CSN on CE0
// (/dev/spidev0.0), CE on GPIO22, IRQ on GPIO23. Without the IRQ wires,
// make `irq: true` below `irq: false`: the module then polls the chip's
// STATUS from a timer every millisecond.
//
//   node examples/ble-scanner-async.js [both|scan] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/ble-scanner-async.js both 4
//   npx kavra-sim --air lab node node_modules/kavra/examples/ble-scanner-async.js scan 4  (two programs:
//   npx kavra-sim --air lab node node_modules/kavra/examples/ble-beacon.js beacon 0  a beacon to hear)
//   (in a clone of the repository: examples/ble-scanner-async.js)

const { setTimeout: delay } = require('node:timers/promises');
const { TemperatureService } = require('kavra');
const { openRadio, parseArgs } = require('./lib/board');
const { bleRadio, describe } = require('./lib/ble');

const DWELL_MS = 150; // on each advertising channel
const INTERVAL_MS = 100; // between advertising events

// Prints `count` advertisements; leaving the loop stops the scan (and the
// receiving it started).
async function scan(radio, count, alone) {
  const ble = bleRadio(radio, 'scan');
  if (alone) console.log('scanner: listening on the advertising channels');
  let heard = 0;
  for await (const { channel, payload } of ble.scan({ dwell: DWELL_MS })) {
    console.log(`channel ${channel}: ${describe(payload)}`);
    if (++heard >= count) break;
  }
  console.log(`scanner: ${heard} advertisements`);
}

// The other side of `both`: a small sensor that advertises a temperature,
// a new reading at each advertising event, until `signal` aborts.
async function advertise(radio, signal) {
  const ble = bleRadio(radio, 'advertise');
  ble.name = 'sensor';
  ble.macAddress = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05, 0xc6]);
  const temperature = new TemperatureService();
  const events = await ble.advertise((event) => {
    temperature.data = 20 + event / 4;
    return temperature.buffer;
  }, { interval: INTERVAL_MS, signal });
  console.log(`advertiser: ${events} advertising events`);
}

async function main() {
  const { role, count } = parseArgs(['both', 'scan'], 4);
  const b = openRadio('b', { irq: true });
  const a = role === 'both' ? openRadio('a', { irq: true }) : null;
  await delay(2); // power-up of the chips after begin(), 1.5 ms
  if (role === 'scan') await scan(b, count, true);
  if (role === 'both') {
    const stop = new AbortController();
    const advertising = advertise(a, stop.signal);
    await scan(b, count, false);
    stop.abort();
    await advertising;
  }
}

main();
