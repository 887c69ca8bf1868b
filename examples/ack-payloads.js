'use strict';
// Acknowledgement payloads: the transmitter (A) sends a counter, the
// receiver (B) puts its answer into the acknowledgement itself, so data flows
// both ways without either radio changing role.
//
// Wiring: two transceivers, A with CSN on CE0 (/dev/spidev0.0) and CE on
// GPIO22, B with CSN on CE1 (/dev/spidev0.1) and CE on GPIO24 (3.3 V, GND,
// SCK, MOSI, MISO shared). With one transceiver per board, wire it as A on
// one board and as B on the other, and start `rx` first: run alone, it
// waits for the first packet as long as it takes.
//
//   node examples/ack-payloads.js [both|tx|rx] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/ack-payloads.js both 5
//   npx kavra-sim --air lab node node_modules/kavra/examples/ack-payloads.js rx 5  (two programs
//   npx kavra-sim --air lab node node_modules/kavra/examples/ack-payloads.js tx 5  on one air)
//   (in a clone of the repository: examples/ack-payloads.js)

const { openRadio, idle, pause, finishAck, waitFor, parseArgs, clockUs, elapsed } = require('./lib/board');

const ADDRESS = Buffer.from('1Node');
const PIPE = 1;
// Between two sends: the receiver notices a payload by polling its FIFO
// (every millisecond or so, later on a busy machine) and only then queues
// the answer for the next one, which comes back empty if it is sent first.
const GAP_US = 20000;

function setup(which) {
  const radio = openRadio(which);
  radio.ackPayloads = true; // also turns on dynamic payloads, which ack payloads need
  pause(1500); // power-up of the chip after begin()
  return radio;
}

async function transmitter(radio, count) {
  radio.asTx(ADDRESS);
  const start = clockUs();
  let delivered = 0;
  for (let i = 0; i < count; i++) {
    const ok = radio.send(Buffer.from(`hello ${i}`));
    // The acknowledgement carried the receiver's answer into our receive FIFO.
    const answer = ok && radio.available() ? `"${radio.read()}"` : 'no ack payload';
    console.log(`tx: hello ${i} ${ok ? 'delivered' : 'lost'}, ${radio.getLastArc()} retries, ack: ${answer}`);
    if (ok) delivered++;
    await idle(GAP_US);
  }
  console.log(`tx: ${delivered} of ${count} delivered in ${elapsed(start)}`);
}

async function receiver(radio, count, alone) {
  radio.openRxPipe(PIPE, ADDRESS);
  let next = 0;
  // The first acknowledgement needs its payload queued before the packet comes.
  radio.writeAckPayload(PIPE, Buffer.from(`ack ${next}`));
  radio.asRx();
  pause(130);
  if (alone) console.log(`rx: listening on ${ADDRESS}`);
  while (next < count) {
    const first = alone && next === 0;
    if (!(await waitFor(() => radio.available(), first ? Infinity : 5000000))) {
      console.log('rx: nothing heard for 5 s, stopping');
      break;
    }
    const { pipe } = radio.availablePipe();
    const payload = radio.read();
    console.log(`rx: "${payload}" on pipe ${pipe}`);
    next++;
    if (next < count) radio.writeAckPayload(PIPE, Buffer.from(`ack ${next}`));
  }
  if (alone) finishAck();
}

async function main() {
  const { role, count } = parseArgs(['both', 'tx', 'rx'], 5);
  if (role === 'tx') await transmitter(setup('a'), count);
  if (role === 'rx') await receiver(setup('b'), count, true);
  if (role === 'both') await Promise.all([receiver(setup('b'), count, false), transmitter(setup('a'), count)]);
}

main();
