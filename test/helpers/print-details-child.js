'use strict';
// Run as a child process under the simulator: sets up a radio as the named
// scenario says, calls printDetails() and reports on standard error, as one
// JSON line, what happened: { error, spiMessages, after }. Standard output
// carries the report alone.
//
//   kavra-sim node print-details-child.js SCENARIO [closed-stdout | wait-for-stdin]

const fs = require('node:fs');
const { DataRate, PaLevel } = require('../..');
const { sim, openRadio } = require('./radios');
const { REG, CMD, chip } = require('./chip');
const { sent } = require('./trace');

const scenarios = {
  begin: () => {},
  asRx: (r) => r.asRx(),
  powerDown: (r) => r.powerDown(),
  maxRt: (r) => {
    r.setAutoRetries(3, 9);
    r.send(Buffer.from([1, 2, 3]));
  },
  zeroUpperBytes: (r) => r.openRxPipe(1, Buffer.from([0x01, 0x00, 0x00, 0x00, 0x00])),
  slowAndQuiet: (r) => {
    r.dataRate = DataRate.Kbps250;
    r.paLevel = PaLevel.Min;
    r.dynamicPayloads = true;
  },
  channel125: (r) => {
    r.channel = 125;
  },
  rfSetupCorrupt: () => chip().override(REG.RF_SETUP, 0x28),
  setupAw4: () => chip().override(REG.SETUP_AW, 0x04),
  setupAwFF: () => chip().override(REG.SETUP_AW, 0xff),
};

// How many address bytes the next transmit-role switch writes to TX_ADDR,
// to show the cached address length.
function txAddressWrite(radio) {
  sim.clearLog();
  radio.asTx(Buffer.alloc(8, 0x11));
  const [address] = sent(CMD.W_REGISTER | REG.TX_ADDR);
  return address ? address.length : null;
}

function run(name, mode) {
  const radio = openRadio();
  scenarios[name](radio);
  if (mode === 'closed-stdout') fs.closeSync(1);
  sim.clearLog();
  let error = null;
  try {
    radio.printDetails();
  } catch (e) {
    error = { message: e.message, code: e.code };
  }
  const spiMessages = sim.log().filter((e) => e.kind === 'spi').length;
  const after = { txAddressWrite: txAddressWrite(radio) };
  fs.writeSync(2, `${JSON.stringify({ error, spiMessages, after })}\n`);
}

const [name, mode] = process.argv.slice(2);
if (mode === 'wait-for-stdin') {
  // The parent closes its end of the stdout pipe first, then lets the
  // report begin.
  process.stdin.resume();
  process.stdin.on('end', () => run(name, mode));
} else {
  run(name, mode);
}
