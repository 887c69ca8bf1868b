'use strict';
// The simulator's log in one readable rendering, for every test that checks
// what went over the bus or to the devices. One line per entry:
//
//   'spi 27 70'          an SPI message: the bytes sent
//   'read 06 -> 07'      a message that reads (R_REGISTER, R_RX_PL_WID,
//                        R_RX_PAYLOAD): its command byte and the bytes
//                        received after STATUS (the bytes sent after the
//                        command are whatever the buffer held)
//   'spi-failed 27 70'   a message that an injected fault made fail
//   'ce high', 'ce low'  a CE write, by the chip's CE input afterwards;
//                        'ce-failed' for a write that failed
//   'sleep 5000000'      a sleep of the radio thread, in nanoseconds
//   'opendir /dev', 'open /dev/spidev0.0', 'close /dev/spidev0.0',
//   'gpio LINEHANDLE chip 0', 'spi-config WR_MODE 0'
//                        the device work of a constructor; '-failed' follows
//                        the kind when the request failed
//
//   trace(entries, kinds)   the lines of those entries of the log given; the
//                           kinds are the bus's (spi, ce, sleep) unless told
//   DEVICE_WORK             the kinds of a constructor's work
//   traffic(kinds)          the lines since the log was last cleared; clears it
//   trafficOf(action, kinds)
//                           the lines of what action did
//   registerRead(register, ...bytes), registerWrite(register, ...bytes)
//                           the line of a register read or write
//   DEFAULT_CONFIG_TRAFFIC  withConfig with a default record, message by message
//   sent(command, spidev)   the bytes after the command byte of each message
//                           with that command that went through to a radio
//   payloadsWritten(spidev) the payloads W_TX_PAYLOAD put in the transmit FIFO
//   registerWrites(register, spidev)
//                           the values W_REGISTER wrote to the register

const { sim, RADIO_A } = require('./radios');
const { CMD, readsData } = require('./chip');
const { hex } = require('./bytes');

const BUS = ['spi', 'ce', 'sleep'];
const DEVICE_WORK = ['opendir', 'open', 'close', 'gpio', 'spi-config', 'spi', 'ce'];

function describeSpi(entry) {
  if (!entry.ok) return `spi-failed ${hex(entry.tx)}`;
  if (entry.tx.length > 1 && readsData(entry.tx[0])) {
    return `read ${hex(entry.tx.subarray(0, 1))} -> ${hex(entry.rx.subarray(1))}`;
  }
  return `spi ${hex(entry.tx)}`;
}

function describe(entry) {
  const kind = entry.ok === false ? `${entry.kind}-failed` : entry.kind;
  switch (entry.kind) {
    case 'spi':
      return describeSpi(entry);
    case 'ce':
      return entry.ok ? `ce ${entry.ce ? 'high' : 'low'}` : kind;
    case 'sleep':
      return `sleep ${entry.ns}`;
    case 'opendir':
    case 'open':
    case 'close':
      return `${kind} ${entry.path}`;
    case 'gpio':
      return `${kind} ${entry.request} chip ${entry.chip}`;
    case 'spi-config':
      return `${kind} ${entry.request} ${entry.value}`;
    default:
      return `${kind}`;
  }
}

const trace = (entries, kinds = BUS) =>
  entries.filter((entry) => kinds.includes(entry.kind)).map(describe);

function traffic(kinds) {
  const lines = trace(sim.log(), kinds);
  sim.clearLog();
  return lines;
}

function trafficOf(action, kinds) {
  sim.clearLog();
  action();
  return traffic(kinds);
}

const registerRead = (register, ...values) =>
  `read ${hex([CMD.R_REGISTER | register])} -> ${hex(values)}`;
const registerWrite = (register, ...values) => `spi ${hex([CMD.W_REGISTER | register, ...values])}`;

const DEFAULT_CONFIG_TRAFFIC = [
  'ce low',
  'spi 27 70', // STATUS: clear RX_DR, TX_DS, MAX_RT
  'spi e2', // FLUSH_RX
  'spi e1', // FLUSH_TX
  'spi 23 03', // SETUP_AW: 5-byte addresses
  'spi 24 5f', // SETUP_RETR: delay code 5, 15 retries
  'spi 21 3f', // EN_AA: all six pipes
  'spi 3c 00', // DYNPD
  'spi 3d 00', // FEATURE
  'spi 26 07', // RF_SETUP: LNA, power Max, 1 Mbps
  'spi 2b c2 c2 c2 c2 c2', // RX_ADDR_P1
  'spi 2c c3',
  'spi 2d c4',
  'spi 2e c5',
  'spi 2f c6',
  'spi 30 e7 e7 e7 e7 e7', // TX_ADDR
  'spi 2a e7 e7 e7 e7 e7', // RX_ADDR_P0 carries the transmit address
  'spi 22 03', // EN_RXADDR: pipe 1, and pipe 0 for acknowledgements
  'spi 31 20',
  'spi 32 20',
  'spi 33 20',
  'spi 34 20',
  'spi 35 20',
  'spi 36 20',
  'spi 25 4c', // RF_CH 76
  'spi 20 0e', // CONFIG: 16-bit CRC, powered up, transmit role
];

const sent = (command, spidev = RADIO_A.spidev) =>
  sim
    .log()
    .filter((e) => e.kind === 'spi' && e.ok && e.device === spidev && e.tx[0] === command)
    .map((e) => Buffer.from(e.tx.subarray(1)));

const payloadsWritten = (spidev) => sent(CMD.W_TX_PAYLOAD, spidev);

const registerWrites = (register, spidev) =>
  sent(CMD.W_REGISTER | register, spidev).map((data) => data[0]);

module.exports = {
  DEVICE_WORK,
  describe,
  trace,
  traffic,
  trafficOf,
  registerRead,
  registerWrite,
  DEFAULT_CONFIG_TRAFFIC,
  sent,
  payloadsWritten,
  registerWrites,
};
