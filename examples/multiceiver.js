'use strict';
// One receiver, several transmitters: the receiver (B) listens on all six
// pipes at once, each transmitter sends to the address of its own pipe, and
// the receiver tells them apart by the pipe number.
//
// Wiring: the receiver is radio B, CSN on CE1 (/dev/spidev0.1), CE on
// GPIO24; each transmitter is a radio A, CSN on CE0 (/dev/spidev0.0), CE on
// GPIO22, on a board of its own, started with its node number 0 to 5 (3.3 V,
// GND, SCK, MOSI, MISO as usual). With two radios on one board, `both` lets
// radio A play the six nodes in turn. Start `rx` first: run alone, it
// takes COUNT packets in all, from whichever nodes come and go, and waits
// for each as long as it takes.
//
//   node examples/multiceiver.js [both|rx|node0|...|node5] [COUNT]
//   npx kavra-sim node node_modules/kavra/examples/multiceiver.js both 2
//   npx kavra-sim --air lab node node_modules/kavra/examples/multiceiver.js rx 4  (three programs
//   npx kavra-sim --air lab node node_modules/kavra/examples/multiceiver.js node2 2  on one air)
//   npx kavra-sim --air lab node node_modules/kavra/examples/multiceiver.js node5 2
//   (in a clone of the repository: examples/multiceiver.js)

const { openRadio, idle, pause, finishAck, waitFor, parseArgs, hex } = require('./lib/board');

const NODES = 6;
// Pipes 1 to 5 share the upper four address bytes; only the first byte
// (the least significant) differs. Pipe 0 has an address of its own.
const SHARED = [0xb3, 0xb4, 0xb5, 0xb6];
const addressOf = (node) =>
  node === 0 ? Buffer.from([0x78, 0x78, 0x78, 0x78, 0x78]) : Buffer.from([0xc0 + node, ...SHARED]);

function setup(which) {
  const radio = openRadio(which);
  radio.dynamicPayloads = true;
  pause(1500); // power-up of the chip after begin()
  return radio;
}

async function node(radio, id, count) {
  let delivered = 0;
  radio.asTx(addressOf(id));
  for (let i = 0; i < count; i++) {
    if (radio.send(Buffer.from(`node ${id} #${i}`))) delivered++;
    await idle(2000);
  }
  console.log(`node ${id}: ${delivered} of ${count} delivered to ${hex(addressOf(id))}`);
}

async function receiver(radio, expected, alone) {
  for (let pipe = 0; pipe < NODES; pipe++) radio.openRxPipe(pipe, addressOf(pipe));
  radio.asRx();
  pause(130);
  if (alone) console.log(`rx: listening on pipes 0 to ${NODES - 1}`);
  const perPipe = new Array(NODES).fill(0);
  let total = 0;
  while (total < expected) {
    if (!(await waitFor(() => radio.available(), alone ? Infinity : 5000000))) {
      console.log('rx: nothing heard for 5 s, stopping');
      break;
    }
    const { pipe } = radio.availablePipe();
    console.log(`rx: pipe ${pipe}: "${radio.read()}"`);
    perPipe[pipe]++;
    total++;
  }
  if (alone) finishAck();
  console.log(`rx: per pipe ${perPipe.join(' ')}`);
}

async function main() {
  const roles = ['both', 'rx', ...Array.from({ length: NODES }, (_, n) => `node${n}`)];
  const { role, count } = parseArgs(roles, 2);
  if (role === 'rx') await receiver(setup('b'), count, true);
  if (role.startsWith('node')) await node(setup('a'), Number(role.slice(4)), count);
  if (role === 'both') {
    const rx = receiver(setup('b'), NODES * count, false);
    const a = setup('a');
    for (let id = 0; id < NODES; id++) await node(a, id, count);
    await rx;
  }
}

main();
