'use strict';
// Streaming without blocking: streaming.js in the asynchronous style. The
// transmitter (A) keeps the chip's three-entry transmit FIFO full with
// writeAsync, which resolves as soon as its payload is queued and, when the
// FIFO is full, waits on the event loop for the chip to make room; the
// receiver (B) takes the payloads from its 'payload' events, each IRQ
// draining the whole receive FIFO. Both report the rate.
//
// Wiring: two transceivers, A with CSN on CE0 (/dev/spidev0.0), CE on
// GPIO22 and IRQ on GPIO23, B with CSN on CE1 (/dev/spidev0.1), CE on
// GPIO24 and IRQ on GPIO25 (3.3 V, GND, SCK, MOSI, MISO shared). Without
// the IRQ wires, make `irq: true` below `irq: false`: the module then
// polls the chip's STATUS from a timer every millisecond or so, which the
// three-entry FIFOs bridge at this rate. With one transceiver per
// board, wire it as A on one board and as B on the other, and start `rx`
// first: run alone, it waits for the first payload as long as it takes.
//
//   node examples/streaming-async.js [both|tx|rx] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/streaming-async.js both 300
//   npx kavra-sim --air lab node node_modules/kavra/examples/streaming-async.js rx 300  (two programs
//   npx kavra-sim --air lab node node_modules/kavra/examples/streaming-async.js tx 300  on one air)
//   (in a clone of the repository: examples/streaming-async.js)

const { setTimeout: delay } = require('node:timers/promises');
const { DataRate, FifoState } = require('kavra');
const { openRadio, ackSent, parseArgs, clockUs, elapsed } = require('./lib/board');

const ADDRESS = Buffer.from('Strm1');
const PAYLOAD_LENGTH = 32;
const QUIET_MS = 5000;

function setup(which) {
  const radio = openRadio(which, { irq: true });
  radio.payloadLength = PAYLOAD_LENGTH;
  radio.dataRate = DataRate.Mbps2; // the fastest
  radio.setAutoRetries(1, 15); // 500 us between retries, up to 15 of them
  return radio;
}

// Payload n: its number in the first four bytes, then a pattern.
function payload(n) {
  const buf = Buffer.alloc(PAYLOAD_LENGTH, n & 0xff);
  buf.writeUInt32LE(n, 0);
  return buf;
}

const kbps = (count, startUs) =>
  ((count * PAYLOAD_LENGTH * 8) / ((clockUs() - startUs) / 1e6) / 1000).toFixed(0);

async function transmitter(radio, count) {
  radio.asTx(ADDRESS);
  const start = clockUs();
  let queued = 0;
  let stalls = 0;
  while (queued < count) {
    // false: the FIFO stayed full because its head ran out of retries; the
    // head stays and goes again with the next write.
    if (await radio.writeAsync(payload(queued))) queued++;
    else stalls++;
  }
  // The last payloads leave the FIFO on their own; a timer looks every
  // millisecond, for a second at most.
  let drained = false;
  for (let i = 0; i < 1000 && !drained; i++) {
    drained = radio.getFifoState(true) === FifoState.Empty;
    if (!drained) await delay(1);
  }
  console.log(`tx: ${count} payloads of ${PAYLOAD_LENGTH} bytes in ${elapsed(start)}: ${kbps(count, start)} kbit/s`);
  console.log(`tx: ${stalls} times out of retries, transmit FIFO ${drained ? 'empty' : 'not empty'}`);
  radio.cePin(false); // standby: stop transmitting
}

// Counts the payloads of the 'payload' events; the receiving radio keeps
// the process alive until it stops.
function receiver(radio, count, alone) {
  radio.openRxPipe(1, ADDRESS);
  return new Promise((resolve) => {
    let received = 0;
    let inOrder = 0;
    let start = 0;
    let quiet = null;
    let done = false;
    const stop = async (why) => {
      done = true;
      clearTimeout(quiet);
      radio.stopReceiving();
      if (why) console.log(`rx: ${why}, stopping`);
      if (alone) await ackSent(); // the last acknowledgement is on the air
      console.log(`rx: ${received} payloads, the first ${inOrder} in order`);
      if (received > 1) console.log(`rx: ${kbps(received - 1, start)} kbit/s after the first payload`);
      resolve();
    };
    const hush = () => {
      clearTimeout(quiet);
      quiet = setTimeout(() => stop(`nothing heard for ${QUIET_MS / 1000} s`), QUIET_MS);
    };
    radio.on('payload', ({ data }) => {
      if (done) return;
      if (received === 0) start = clockUs();
      if (data.readUInt32LE(0) === inOrder) inOrder++;
      received++;
      if (received === count) stop();
      else hush();
    });
    radio.on('error', (err) => {
      process.exitCode = 1;
      stop(err.message);
    });
    radio.startReceiving();
    if (alone) console.log(`rx: listening on ${ADDRESS}`);
    else hush();
  });
}

async function main() {
  const { role, count } = parseArgs(['both', 'tx', 'rx'], 100);
  const a = role !== 'rx' ? setup('a') : null;
  const b = role !== 'tx' ? setup('b') : null;
  await delay(2); // power-up of the chips after begin(), 1.5 ms
  if (role === 'tx') await transmitter(a, count);
  if (role === 'rx') await receiver(b, count, true);
  if (role === 'both') await Promise.all([receiver(b, count, false), transmitter(a, count)]);
}

main();
