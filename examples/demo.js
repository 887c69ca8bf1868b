'use strict';
// The demo: two radios exchange payloads with acknowledgement payloads and
// report what they measured, then one advertises as a BLE beacon and the
// other scans and prints the advertisements it decoded.
//
// Runs on the simulator's default topology (`npm run demo`), or on a board
// with two transceivers: radio A with CSN on CE0 (/dev/spidev0.0) and CE on
// GPIO22, radio B with CSN on CE1 (/dev/spidev0.1) and CE on GPIO24.
//
//   node examples/demo.js [COUNT]      (COUNT payloads, default 100)

const { BatteryService, TemperatureService, UrlService } = require('kavra');
const { openRadio, pause, clockUs, elapsed } = require('./lib/board');
const { BLE_CHANNEL, bleRadio, describe } = require('./lib/ble');

const ADDRESS = Buffer.from('1Node');

function exchange(a, b, count) {
  for (const radio of [a, b]) radio.ackPayloads = true; // with dynamic payloads
  b.openRxPipe(1, ADDRESS);
  b.writeAckPayload(1, Buffer.from('ack 0'));
  b.asRx();
  pause(130); // the receiver settles before it hears anything
  a.asTx(ADDRESS);

  let delivered = 0;
  let retries = 0;
  let ackPayloads = 0;
  let received = 0;
  const start = clockUs();
  for (let i = 0; i < count; i++) {
    if (a.send(Buffer.from(`ping ${i}`))) delivered++;
    retries += a.getLastArc();
    while (a.available()) {
      a.read();
      ackPayloads++;
    }
    while (b.available()) {
      b.read();
      received++;
      // The answer rides on the acknowledgement of the next payload.
      b.writeAckPayload(1, Buffer.from(`ack ${received}`));
    }
  }
  console.log(`  A sent ${count} payloads: ${delivered} delivered, ${retries} retransmissions`);
  console.log(`  B received ${received}; A got ${ackPayloads} ack payloads back`);
  console.log(`  ${elapsed(start)}`);
}

function beacon(a, b) {
  const advertiser = bleRadio(a, 'advertise');
  const scanner = bleRadio(b, 'scan');
  advertiser.showPaLevel = true;

  const battery = new BatteryService();
  battery.data = 85;
  const temperature = new TemperatureService();
  temperature.data = 21.5;
  const url = new UrlService();
  url.data = 'https://example.com/';
  // An Eddystone-URL frame carries its URL alone: there is no room for the name as well.
  const frames = [
    ['kavra', battery.buffer],
    ['kavra', temperature.buffer],
    ['', url.buffer],
  ];

  for (const [name, data] of frames) {
    advertiser.name = name;
    advertiser.showPaLevel = name !== '';
    for (let hop = 0; hop < 3; hop++) {
      const sent = advertiser.send(data);
      const channel = BLE_CHANNEL[b.channel];
      if (!sent) console.log(`  channel ${channel}: the advertisement was not sent`);
      else if (!b.available()) console.log(`  channel ${channel}: nothing heard`);
      else {
        const payload = scanner.read();
        console.log(`  channel ${channel}: ${payload ? describe(payload) : 'a packet with a bad CRC'}`);
      }
      advertiser.hopChannel();
      scanner.hopChannel(); // the scanner follows the advertiser
      pause(130);
    }
  }
}

const count = Number(process.argv[2] ?? 100);
if (!Number.isInteger(count) || count < 1) {
  console.error('usage: node examples/demo.js [COUNT]');
  process.exit(2);
}
const a = openRadio('a');
const b = openRadio('b');
pause(1500); // the chips power up after begin()
console.log('Radio link, A -> B with ack payloads:');
exchange(a, b, count);
console.log('BLE beacon, A advertises and B scans:');
beacon(a, b);
