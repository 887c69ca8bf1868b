'use strict';
// A radio on the simulator for the configuration, power and RF tests, and the
// log of what the module did to it as short readable lines:
//   'spi 27 70'        an SPI message, its transmitted bytes in hex
//   'read 06 -> 07'    a register read: its command byte and the bytes received
//                      after STATUS (the bytes sent after the command are dummies)
//   'spi-failed 27 70' a message that an injected fault made fail
//   'ce low'           a CE write, by the level the chip's CE input gets
//   'sleep 5000000'    a sleep, in nanoseconds

const sim = require('../../sim');
const { Kavra } = require('../..');

const CE_LINE = 22;
const CHIP_SELECT = 0;
const NAME = '0.0';
const W_REGISTER = 0x20;

const hex = (bytes) => Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ');
const bytes = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

function topologyWith(change) {
  const topology = sim.defaultTopology();
  change(topology);
  return topology;
}

// A Kavra on radio 0.0 of a fresh simulator; begun unless begin is false.
// The log starts empty.
function freshRadio({ topology, begin = true } = {}) {
  sim.reset(topology);
  const radio = new Kavra(CE_LINE, CHIP_SELECT);
  if (begin) radio.begin();
  sim.clearLog();
  return radio;
}

function describe(entry) {
  switch (entry.kind) {
    case 'spi':
      if (!entry.ok) return `spi-failed ${hex(entry.tx)}`;
      if (entry.tx[0] < W_REGISTER) {
        return `read ${hex(entry.tx.subarray(0, 1))} -> ${hex(entry.rx.subarray(1))}`;
      }
      return `spi ${hex(entry.tx)}`;
    case 'ce':
      return entry.ok ? `ce ${entry.ce ? 'high' : 'low'}` : 'ce-failed';
    case 'sleep':
      return `sleep ${entry.ns}`;
    default:
      return null;
  }
}

// What the module did since the log was last cleared, and clears it.
function traffic() {
  const lines = sim.log().map(describe).filter((line) => line !== null);
  sim.clearLog();
  return lines;
}

// Runs action and returns the traffic it caused.
function trafficOf(action) {
  sim.clearLog();
  action();
  return traffic();
}

const chip = () => sim.radio(NAME);

// withConfig with the record of `new RadioConfig()`, message by message.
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

// The registers a default configuration leaves in the chip.
const DEFAULT_REGISTERS = {
  0x00: 0x0e,
  0x01: 0x3f,
  0x02: 0x03,
  0x03: 0x03,
  0x04: 0x5f,
  0x05: 76,
  0x06: 0x07,
  0x0a: 'e7e7e7e7e7',
  0x0b: 'c2c2c2c2c2',
  0x0c: 0xc3,
  0x0d: 0xc4,
  0x0e: 0xc5,
  0x0f: 0xc6,
  0x10: 'e7e7e7e7e7',
  0x11: 32,
  0x12: 32,
  0x13: 32,
  0x14: 32,
  0x15: 32,
  0x16: 32,
  0x1c: 0x00,
  0x1d: 0x00,
};

// The chip's registers named in expected ({ address: number or hex text }),
// in the same form, for one deepEqual.
function registersOf(expected) {
  const actual = {};
  for (const address of Object.keys(expected)) {
    const value = chip().register(Number(address));
    actual[address] = Buffer.isBuffer(value) ? value.toString('hex') : value;
  }
  return actual;
}

// Asserts that action throws an Error with this message and code (each a
// string, or a RegExp).
function throwsWith(assert, action, message, code = 'GenericFailure') {
  assert.throws(action, (error) => {
    assert.ok(error instanceof Error);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    if (code instanceof RegExp) assert.match(error.code, code);
    else assert.equal(error.code, code);
    return true;
  });
}

module.exports = {
  sim,
  hex,
  bytes,
  topologyWith,
  freshRadio,
  traffic,
  trafficOf,
  chip,
  registersOf,
  throwsWith,
  DEFAULT_CONFIG_TRAFFIC,
  DEFAULT_REGISTERS,
};
