'use strict';
// A BLE scanner: radio B listens on the BLE advertising channels, moving to
// the next one after each advertisement or every WINDOW, and prints each
// advertisement it decoded: address, name, TX power and the battery,
// temperature and Eddystone-URL service data. It hears what the chip can
// take apart: advertisements at 1 Mbps that fit its 32-byte payload, such as
// those of the `ble-beacon` example. In the `both` role radio A advertises
// meanwhile, so there is something to hear, also on the simulator.
//
// Wiring: radio B, CSN on CE1 (/dev/spidev0.1), CE on GPIO24 (3.3 V, GND,
// SCK, MOSI, MISO); for `both` also radio A, CSN on CE0 (/dev/spidev0.0), CE
// on GPIO22.
//
//   node examples/ble-scanner.js [both|scan] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/ble-scanner.js both 4
//   npx kavra-sim --air lab node node_modules/kavra/examples/ble-scanner.js scan 4  (two programs:
//   npx kavra-sim --air lab node node_modules/kavra/examples/ble-beacon.js beacon 0  a beacon to hear)
//   (in a clone of the repository: examples/ble-scanner.js)

const { TemperatureService } = require('kavra');
const { openRadio, idle, pause, waitFor, parseArgs } = require('./lib/board');
const { BLE_CHANNEL, bleRadio, describe } = require('./lib/ble');

const WINDOW_US = 300000;

async function scan(radio, count, alone) {
  const ble = bleRadio(radio, 'scan');
  if (alone) console.log('scanner: listening on the advertising channels');
  let printed = 0;
  let crcErrors = 0;
  while (printed < count) {
    if (await waitFor(() => radio.available(), WINDOW_US)) {
      const channel = BLE_CHANNEL[radio.channel];
      const payload = ble.read();
      if (payload) {
        console.log(`channel ${channel}: ${describe(payload)}`);
        printed++;
      } else {
        crcErrors++;
      }
    }
    // hopChannel writes RF_CH; the receiver settles on the new channel.
    ble.hopChannel();
    pause(130);
  }
  console.log(`scanner: ${printed} advertisements, ${crcErrors} with a bad CRC`);
}

// The other side of `both`: a small sensor that advertises a temperature.
async function advertise(radio, stop) {
  const ble = bleRadio(radio, 'advertise');
  ble.name = 'sensor';
  ble.macAddress = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05, 0xc6]);
  const temperature = new TemperatureService();
  for (let event = 0; !stop.done; event++) {
    temperature.data = 20 + event / 4;
    for (let hop = 0; hop < 3; hop++) {
      ble.send(temperature.buffer);
      ble.hopChannel();
    }
    await idle(100000);
  }
}

async function main() {
  const { role, count } = parseArgs(['both', 'scan'], 4);
  const b = openRadio('b');
  pause(1500); // power-up of the chip after begin()
  if (role === 'scan') await scan(b, count, true);
  if (role === 'both') {
    const a = openRadio('a');
    pause(1500);
    const stop = { done: false };
    const scanning = scan(b, count, false);
    const advertiser = advertise(a, stop);
    await scanning;
    stop.done = true;
    await advertiser;
  }
}

main();
