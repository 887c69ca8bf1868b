'use strict';
// Streaming: the transmitter (A) keeps the chip's three-entry transmit FIFO
// full with `write`, which queues without waiting for the outcome, and the
// receiver (B) empties its receive FIFO as fast as it fills. A `send` per
// payload would wait for each acknowledgement in turn.
//
// Wiring: two transceivers, A with CSN on CE0 (/dev/spidev0.0) and CE on
// GPIO22, B with CSN on CE1 (/dev/spidev0.1) and CE on GPIO24 (3.3 V, GND,
// SCK, MOSI, MISO shared). With one transceiver per board, wire it as A on
// one board and as B on the other, and start `rx` first: run alone, it
// waits for the first payload as long as it takes.
//
//   node examples/streaming.js [both|tx|rx] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/streaming.js both 100
//   npx kavra-sim --air lab node node_modules/kavra/examples/streaming.js rx 100  (two programs
//   npx kavra-sim --air lab node node_modules/kavra/examples/streaming.js tx 100  on one air)
//   (in a clone of the repository: examples/streaming.js)

const { DataRate, FifoState } = require('kavra');
const { openRadio, idle, pause, finishAck, waitFor, parseArgs, clockUs, elapsed } = require('./lib/board');

const ADDRESS = Buffer.from('Strm1');
const PAYLOAD_LENGTH = 32;

function setup(which) {
  const radio = openRadio(which);
  radio.payloadLength = PAYLOAD_LENGTH;
  radio.dataRate = DataRate.Mbps2; // the fastest
  radio.setAutoRetries(1, 15); // 500 us between retries, up to 15 of them
  pause(1500); // power-up of the chip after begin()
  return radio;
}

// Payload n: its number in the first four bytes, then a pattern.
function payload(n) {
  const buf = Buffer.alloc(PAYLOAD_LENGTH, n & 0xff);
  buf.writeUInt32LE(n, 0);
  return buf;
}

async function transmitter(radio, count) {
  radio.asTx(ADDRESS);
  const start = clockUs();
  let queued = 0;
  let stalls = 0;
  while (queued < count) {
    if (radio.write(payload(queued))) {
      queued++;
      continue;
    }
    // The FIFO is full. The flags were read before write() cleared them: a
    // payload that ran out of retries stays at the head and goes again.
    if (radio.getStatusFlags().txDf) stalls++;
    await idle(300);
  }
  const drained = await waitFor(() => radio.getFifoState(true) === FifoState.Empty, 1000000);
  const seconds = (clockUs() - start) / 1e6;
  const kbps = ((count * PAYLOAD_LENGTH * 8) / seconds / 1000).toFixed(0);
  console.log(`tx: ${count} payloads of ${PAYLOAD_LENGTH} bytes in ${elapsed(start)}: ${kbps} kbit/s`);
  console.log(`tx: ${stalls} times out of retries, transmit FIFO ${drained ? 'empty' : 'not empty'}`);
  radio.cePin(false); // standby: stop transmitting
}

async function receiver(radio, count, alone) {
  radio.openRxPipe(1, ADDRESS);
  radio.asRx();
  pause(130);
  if (alone) console.log(`rx: listening on ${ADDRESS}`);
  let received = 0;
  let inOrder = 0;
  while (received < count) {
    const first = alone && received === 0;
    if (!(await waitFor(() => radio.available(), first ? Infinity : 5000000))) {
      console.log('rx: nothing heard for 5 s, stopping');
      break;
    }
    while (radio.available()) {
      const n = radio.read().readUInt32LE(0);
      if (n === inOrder) inOrder++;
      received++;
    }
  }
  if (alone) finishAck();
  console.log(`rx: ${received} payloads, the first ${inOrder} in order`);
}

async function main() {
  const { role, count } = parseArgs(['both', 'tx', 'rx'], 100);
  if (role === 'tx') await transmitter(setup('a'), count);
  if (role === 'rx') await receiver(setup('b'), count, true);
  if (role === 'both') await Promise.all([receiver(setup('b'), count, false), transmitter(setup('a'), count)]);
}

main();
