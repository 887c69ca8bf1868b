'use strict';
// A BLE beacon: radio A advertises a battery level, a temperature and an
// Eddystone-URL in turn on the three BLE advertising channels, as a
// non-connectable beacon that phones and BLE scanners list (a scanner app,
// or `bluetoothctl scan on`). In the `both` role radio B scans meanwhile
// and prints what it decoded.
//
// Wiring: radio A, CSN on CE0 (/dev/spidev0.0), CE on GPIO22 (3.3 V, GND,
// SCK, MOSI, MISO); for `both` also radio B, CSN on CE1 (/dev/spidev0.1), CE
// on GPIO24. Run with --pcap on the simulator to see the packets in
// Wireshark: npx kavra-sim --pcap beacon.pcapng node examples/ble-beacon.js
//
//   node examples/ble-beacon.js [both|beacon] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/ble-beacon.js both 3
//   npx kavra-sim --air lab node node_modules/kavra/examples/ble-beacon.js beacon 0  (two programs,
//   npx kavra-sim --air lab node node_modules/kavra/examples/ble-scanner.js scan 4  one listens)
//   (in a clone of the repository: examples/ble-beacon.js)

const { BatteryService, TemperatureService, UrlService } = require('kavra');
const { openRadio, idle, pause, waitFor, parseArgs } = require('./lib/board');
const { BLE_CHANNEL, bleRadio, describe } = require('./lib/ble');

const NAME = 'kavra';
const INTERVAL_US = 100000; // between advertising events

// The three advertisements; an Eddystone-URL frame carries its URL alone.
function frames() {
  const battery = new BatteryService();
  battery.data = 87;
  const temperature = new TemperatureService();
  temperature.data = 21.5;
  const url = new UrlService();
  url.data = 'https://example.com/';
  return [
    { what: 'battery', name: NAME, data: battery.buffer },
    { what: 'temperature', name: NAME, data: temperature.buffer },
    { what: 'url', name: '', data: url.buffer },
  ];
}

async function beacon(radio, count) {
  const ble = bleRadio(radio, 'advertise');
  const list = frames();
  for (let event = 0; event < count; event++) {
    const frame = list[event % list.length];
    ble.name = frame.name;
    ble.showPaLevel = frame.name !== '';
    if (ble.lenAvailable(frame.data) < 0) throw new Error(`the ${frame.what} frame does not fit`);
    // One advertising event: the same advertisement on channels 37, 38 and 39.
    for (let hop = 0; hop < 3; hop++) {
      ble.send(frame.data);
      ble.hopChannel();
    }
    console.log(`beacon: advertised ${frame.what}`);
    await idle(INTERVAL_US);
  }
}

async function scanner(radio, count) {
  const ble = bleRadio(radio, 'scan');
  for (let heard = 0; heard < count; heard++) {
    if (!(await waitFor(() => radio.available(), 5000000))) break;
    const payload = ble.read();
    const channel = BLE_CHANNEL[radio.channel];
    console.log(`scanner: channel ${channel}: ${payload ? describe(payload) : 'bad CRC'}`);
  }
}

async function main() {
  const { role, count } = parseArgs(['both', 'beacon'], 3);
  const a = openRadio('a');
  pause(1500); // power-up of the chip after begin()
  if (role === 'beacon') await beacon(a, count);
  if (role === 'both') {
    const b = openRadio('b');
    pause(1500);
    await Promise.all([scanner(b, count), beacon(a, count)]);
  }
}

main();
