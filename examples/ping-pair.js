'use strict';
// Getting started: radio A sends "ping N" to radio B, B answers "pong N",
// and A reports the round trip.
//
// Wiring: two transceivers, A with CSN on CE0 (/dev/spidev0.0) and CE on
// GPIO22, B with CSN on CE1 (/dev/spidev0.1) and CE on GPIO24 (3.3 V, GND,
// SCK, MOSI, MISO shared). With one transceiver per board, wire it as A on
// one board and as B on the other, and start `pong` first: run alone, it
// waits for the first ping as long as it takes.
//
//   node examples/ping-pair.js [both|ping|pong] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/ping-pair.js both 5  (on the simulator)
//   npx kavra-sim --air lab node node_modules/kavra/examples/ping-pair.js pong 5  (two programs
//   npx kavra-sim --air lab node node_modules/kavra/examples/ping-pair.js ping 5  on one air)
//   (in a clone of the repository: examples/ping-pair.js)

const { openRadio, idle, pause, finishAck, waitFor, parseArgs, clockUs } = require('./lib/board');

const PING_ADDRESS = Buffer.from('PING1');
const PONG_ADDRESS = Buffer.from('PONG1');
const ANSWER_TIMEOUT_US = 200000;

// A receiver hears nothing until the chip has settled in the receive role.
function listen(radio) {
  radio.asRx();
  pause(130);
}

async function ping(radio, count, alone) {
  radio.openRxPipe(1, PONG_ADDRESS);
  let answered = 0;
  for (let i = 0; i < count; i++) {
    radio.asTx(PING_ADDRESS);
    const start = clockUs();
    if (!radio.send(Buffer.from(`ping ${i}`))) {
      console.log(`ping ${i}: not acknowledged`);
      await idle(10000);
      continue;
    }
    listen(radio);
    if (await waitFor(() => radio.available(), ANSWER_TIMEOUT_US)) {
      const answer = radio.read().toString();
      const roundTrip = ((clockUs() - start) / 1000).toFixed(2);
      console.log(`ping ${i}: "${answer}" after ${roundTrip} ms`);
      if (alone) finishAck();
      answered++;
    } else {
      console.log(`ping ${i}: no answer`);
    }
  }
  console.log(`ping: ${answered} of ${count} answered`);
}

async function pong(radio, count, alone) {
  radio.openRxPipe(1, PING_ADDRESS);
  listen(radio);
  if (alone) console.log(`pong: listening for pings on ${PING_ADDRESS}`);
  let answered = 0;
  let heard = 0;
  while (answered < count) {
    const first = alone && heard === 0;
    if (!(await waitFor(() => radio.available(), first ? Infinity : 5000000))) {
      console.log('pong: nothing heard for 5 s, stopping');
      break;
    }
    const request = radio.read().toString();
    heard++;
    if (alone) finishAck();
    radio.asTx(PONG_ADDRESS);
    const ok = radio.send(Buffer.from(request.replace('ping', 'pong')));
    if (ok) answered++;
    listen(radio);
  }
  console.log(`pong: answered ${answered}`);
}

async function main() {
  const { role, count } = parseArgs(['both', 'ping', 'pong'], 5);
  // Both sides start from the same settings: the defaults of begin(), with
  // payloads that carry their own length.
  const setup = (which) => {
    const radio = openRadio(which);
    radio.dynamicPayloads = true;
    pause(1500); // power-up of the chip after begin()
    return radio;
  };
  if (role === 'ping') await ping(setup('a'), count, true);
  if (role === 'pong') await pong(setup('b'), count, true);
  if (role === 'both') await Promise.all([pong(setup('b'), count, false), ping(setup('a'), count, false)]);
}

main();
