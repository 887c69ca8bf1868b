'use strict';
// Getting started without blocking: ping-pair.js in the asynchronous style.
// Radio A sends "ping N" to radio B with sendAsync, B answers "pong N" from
// its 'payload' events, and A awaits the answer with `for await` on
// radio.receive(), giving up after 200 ms (AbortSignal.timeout). Every wait
// for the radio is on the event loop: a 1 ms timer, standing for the rest
// of a program (an HTTP server, MQTT, a UI), keeps ticking throughout.
//
// Wiring: two transceivers, A with CSN on CE0 (/dev/spidev0.0), CE on
// GPIO22 and IRQ on GPIO23, B with CSN on CE1 (/dev/spidev0.1), CE on
// GPIO24 and IRQ on GPIO25 (3.3 V, GND, SCK, MOSI, MISO shared). Without
// the IRQ wires, make `irq: true` below `irq: false`: the module then
// polls the chip's STATUS from a timer every millisecond. With one
// transceiver per board, wire it as A on one board and as B on the other,
// and start `pong` first: run alone, it waits for the first ping as long as
// it takes.
//
//   node examples/ping-pair-async.js [both|ping|pong] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/ping-pair-async.js both 5
//   npx kavra-sim --air lab node node_modules/kavra/examples/ping-pair-async.js pong 5  (two
//   npx kavra-sim --air lab node node_modules/kavra/examples/ping-pair-async.js ping 5  programs)
//   (in a clone of the repository: examples/ping-pair-async.js)

const { setTimeout: delay } = require('node:timers/promises');
const { openRadio, ackSent, parseArgs, clockUs } = require('./lib/board');

const PING_ADDRESS = Buffer.from('PING1');
const PONG_ADDRESS = Buffer.from('PONG1');
const ANSWER_TIMEOUT_MS = 200;
const QUIET_MS = 5000;

const ms = (us) => `${(us / 1000).toFixed(2)} ms`;

// The first payload that arrives, or null when `signal` aborts first.
// receive() starts receiving (the receive role) and stops it again when the
// loop is left.
async function firstPayload(radio, signal) {
  try {
    for await (const { data } of radio.receive({ signal })) return data;
  } catch (err) {
    if (signal.aborted) return null;
    throw err;
  }
  return null;
}

// The rest of the program: a 1 ms timer. Returns a function that stops it
// and tells how often it ran and its longest gap.
function otherWork() {
  let ticks = 0;
  let last = clockUs();
  let longest = 0;
  const timer = setInterval(() => {
    const now = clockUs();
    longest = Math.max(longest, now - last);
    last = now;
    ticks++;
  }, 1);
  return () => {
    clearInterval(timer);
    return `a 1 ms timer ticked ${ticks} times, at most ${ms(longest)} apart`;
  };
}

async function ping(radio, count) {
  radio.openRxPipe(1, PONG_ADDRESS);
  const stopWork = otherWork();
  let answered = 0;
  for (let i = 0; i < count; i++) {
    radio.asTx(PING_ADDRESS);
    const start = clockUs();
    if (!(await radio.sendAsync(Buffer.from(`ping ${i}`)))) {
      console.log(`ping ${i}: not acknowledged`);
      await delay(10);
      continue;
    }
    const answer = await firstPayload(radio, AbortSignal.timeout(ANSWER_TIMEOUT_MS));
    if (answer) {
      console.log(`ping ${i}: "${answer}" after ${ms(clockUs() - start)}`);
      answered++;
      // Leaving the receive role at once would cut the acknowledgement short.
      await ackSent();
    } else {
      console.log(`ping ${i}: no answer`);
    }
  }
  console.log(`ping: ${answered} of ${count} answered`);
  console.log(`ping: meanwhile ${stopWork()}`);
}

// Answers each ping from the 'payload' event; the receiving radio keeps the
// process alive until it stops.
function pong(radio, count, alone) {
  radio.openRxPipe(1, PING_ADDRESS);
  return new Promise((resolve) => {
    let answered = 0;
    let quiet = null;
    const stop = (why) => {
      clearTimeout(quiet);
      radio.stopReceiving();
      radio.off('payload', onPayload);
      if (why) console.log(`pong: ${why}, stopping`);
      console.log(`pong: answered ${answered}`);
      resolve();
    };
    const listen = (first) => {
      radio.startReceiving();
      if (!first) quiet = setTimeout(() => stop(`nothing heard for ${QUIET_MS / 1000} s`), QUIET_MS);
    };
    async function onPayload({ data }) {
      // One ping at a time: no more events until this one is answered.
      radio.stopReceiving();
      clearTimeout(quiet);
      try {
        await ackSent();
        radio.asTx(PONG_ADDRESS);
        if (await radio.sendAsync(Buffer.from(data.toString().replace('ping', 'pong')))) answered++;
      } catch (err) {
        process.exitCode = 1;
        return stop(err.message);
      }
      if (answered < count) listen(false);
      else stop();
    }
    radio.on('payload', onPayload);
    radio.on('error', (err) => {
      process.exitCode = 1;
      stop(err.message);
    });
    listen(alone);
    if (alone) console.log(`pong: listening for pings on ${PING_ADDRESS}`);
  });
}

async function main() {
  const { role, count } = parseArgs(['both', 'ping', 'pong'], 5);
  // Both sides start from the same settings: the defaults of begin(), with
  // payloads that carry their own length.
  const setup = (which) => {
    const radio = openRadio(which, { irq: true });
    radio.dynamicPayloads = true;
    return radio;
  };
  const a = role !== 'pong' ? setup('a') : null;
  const b = role !== 'ping' ? setup('b') : null;
  await delay(2); // power-up of the chips after begin(), 1.5 ms
  if (role === 'ping') await ping(a, count);
  if (role === 'pong') await pong(b, count, true);
  if (role === 'both') await Promise.all([pong(b, count, false), ping(a, count)]);
}

main();
