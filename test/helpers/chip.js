'use strict';
// The transceiver as its documentation describes it, written out here for
// the tests alone: they state the bytes they expect from these names and
// values, never from the driver's or the simulator's headers, so that a wrong
// header cannot pass its own tests.
//
//   REG                     register addresses
//   CMD                     SPI command bytes
//   STATUS_BITS             the event flags of STATUS
//   readsData(command)      whether the bytes after the command are read from the chip
//   carriesData(command)    whether the bytes after the command are data for the chip
//   DEFAULT_REGISTERS       what a default configuration leaves in the chip
//   chip(spidev)            the simulator's handle of a transceiver (radio A
//                           unless told)
//   registersOf(expected)   the chip's registers named in expected, in its form

const { sim, RADIO_A } = require('./radios');

const REG = {
  CONFIG: 0x00,
  EN_AA: 0x01,
  EN_RXADDR: 0x02,
  SETUP_AW: 0x03,
  SETUP_RETR: 0x04,
  RF_CH: 0x05,
  RF_SETUP: 0x06,
  STATUS: 0x07,
  OBSERVE_TX: 0x08,
  RPD: 0x09,
  RX_ADDR_P0: 0x0a,
  RX_ADDR_P1: 0x0b,
  RX_ADDR_P2: 0x0c,
  RX_ADDR_P3: 0x0d,
  RX_ADDR_P4: 0x0e,
  RX_ADDR_P5: 0x0f,
  TX_ADDR: 0x10,
  RX_PW_P0: 0x11,
  RX_PW_P1: 0x12,
  RX_PW_P2: 0x13,
  RX_PW_P3: 0x14,
  RX_PW_P4: 0x15,
  RX_PW_P5: 0x16,
  FIFO_STATUS: 0x17,
  DYNPD: 0x1c,
  FEATURE: 0x1d,
};

const CMD = {
  R_REGISTER: 0x00, // | register
  W_REGISTER: 0x20, // | register
  ACTIVATE: 0x50, // followed by 0x73
  R_RX_PL_WID: 0x60,
  R_RX_PAYLOAD: 0x61,
  W_TX_PAYLOAD: 0xa0,
  W_ACK_PAYLOAD: 0xa8, // | pipe
  W_TX_PAYLOAD_NOACK: 0xb0,
  FLUSH_TX: 0xe1,
  FLUSH_RX: 0xe2,
  REUSE_TX_PL: 0xe3,
  NOP: 0xff,
};

const STATUS_BITS = { RX_DR: 0x40, TX_DS: 0x20, MAX_RT: 0x10 };

// Registers are 0x00 to 0x1F: R_REGISTER and W_REGISTER take 32 command bytes each.
const isRegisterRead = (command) => command < CMD.R_REGISTER + 0x20;
const isRegisterWrite = (command) => command >= CMD.W_REGISTER && command < CMD.W_REGISTER + 0x20;
const isAckPayloadWrite = (command) => command >= CMD.W_ACK_PAYLOAD && command <= (CMD.W_ACK_PAYLOAD | 5);

const readsData = (command) =>
  isRegisterRead(command) || command === CMD.R_RX_PL_WID || command === CMD.R_RX_PAYLOAD;

const carriesData = (command) =>
  isRegisterWrite(command) ||
  isAckPayloadWrite(command) ||
  [CMD.ACTIVATE, CMD.W_TX_PAYLOAD, CMD.W_TX_PAYLOAD_NOACK].includes(command);

// Addresses as hex text, the other registers as numbers.
const DEFAULT_REGISTERS = {
  [REG.CONFIG]: 0x0e, // 16-bit CRC, powered up, transmit role
  [REG.EN_AA]: 0x3f,
  [REG.EN_RXADDR]: 0x03,
  [REG.SETUP_AW]: 0x03,
  [REG.SETUP_RETR]: 0x5f,
  [REG.RF_CH]: 76,
  [REG.RF_SETUP]: 0x07,
  [REG.RX_ADDR_P0]: 'e7e7e7e7e7',
  [REG.RX_ADDR_P1]: 'c2c2c2c2c2',
  [REG.RX_ADDR_P2]: 0xc3,
  [REG.RX_ADDR_P3]: 0xc4,
  [REG.RX_ADDR_P4]: 0xc5,
  [REG.RX_ADDR_P5]: 0xc6,
  [REG.TX_ADDR]: 'e7e7e7e7e7',
  [REG.RX_PW_P0]: 32,
  [REG.RX_PW_P1]: 32,
  [REG.RX_PW_P2]: 32,
  [REG.RX_PW_P3]: 32,
  [REG.RX_PW_P4]: 32,
  [REG.RX_PW_P5]: 32,
  [REG.DYNPD]: 0x00,
  [REG.FEATURE]: 0x00,
};

const chip = (spidev = RADIO_A.spidev) => sim.radio(spidev);

// The chip's registers named in expected ({ address: number or hex text }),
// in the same form, for one deepEqual.
function registersOf(expected, spidev = RADIO_A.spidev) {
  const actual = {};
  for (const address of Object.keys(expected)) {
    const value = chip(spidev).register(Number(address));
    actual[address] = Buffer.isBuffer(value) ? value.toString('hex') : value;
  }
  return actual;
}

module.exports = {
  REG,
  CMD,
  STATUS_BITS,
  readsData,
  carriesData,
  DEFAULT_REGISTERS,
  chip,
  registersOf,
};
