'use strict';
// The baseline of the member calls' speed: the same operations as a
// plain-JavaScript driver does them over a generic spidev binding
// (native/generic_spidev.cpp), with the same SPI messages and CE writes as
// the module's members except where the module answers from its cache (a
// plain driver reads the register: isRx reads CONFIG). Its buffers and
// message objects are made once, as a careful driver makes them; each call
// still crosses into the binding with an array of message objects, which is
// what such a binding takes.

const R_REGISTER = 0x00;
const W_REGISTER = 0x20;
const R_RX_PAYLOAD = 0x61;
const W_TX_PAYLOAD = 0xa0;
const CONFIG = 0x00;
const RF_CH = 0x05;
const RF_SETUP = 0x06;
const STATUS = 0x07;
const PRIM_RX = 0x01;
const TX_FULL = 0x01;
const kClearTx = 0x30;
const kClearRx = 0x40;
const kPaMask = 0x06;

class PlainDriver {
  constructor(spidev, spiFd, ceFd) {
    this.spidev = spidev;
    this.spiFd = spiFd;
    this.ceFd = ceFd;
    this.tx = Buffer.alloc(33);
    this.rx = Buffer.alloc(33);
    this.message = { sendBuffer: this.tx, receiveBuffer: this.rx, byteLength: 0 };
    this.messages = [this.message];
    this.payloadLength = 32;
  }

  transfer(length) {
    this.message.byteLength = length;
    this.spidev.transfer(this.spiFd, this.messages);
    return this.rx;
  }

  readRegister(register) {
    this.tx[0] = R_REGISTER | register;
    this.tx[1] = 0xff;
    return this.transfer(2)[1];
  }

  writeRegister(register, value) {
    this.tx[0] = W_REGISTER | register;
    this.tx[1] = value;
    return this.transfer(2)[0];
  }

  get isRx() {
    return (this.readRegister(CONFIG) & PRIM_RX) !== 0;
  }

  get channel() {
    return this.readRegister(RF_CH);
  }

  set paLevel(level) {
    const setup = this.readRegister(RF_SETUP);
    this.writeRegister(RF_SETUP, (setup & ~kPaMask) | ((level << 1) & kPaMask));
  }

  write(payload) {
    const status = this.writeRegister(STATUS, kClearTx);
    if ((status & TX_FULL) !== 0) return false;
    this.tx[0] = W_TX_PAYLOAD;
    const length = Math.min(payload.length, 32);
    payload.copy(this.tx, 1, 0, length);
    this.tx.fill(0, 1 + length, 1 + this.payloadLength);
    this.transfer(1 + Math.max(length, this.payloadLength));
    this.spidev.setLine(this.ceFd, 1);
    return true;
  }

  read() {
    const length = this.payloadLength;
    this.tx[0] = R_RX_PAYLOAD;
    this.tx.fill(0xff, 1, 1 + length);
    const data = Buffer.from(this.transfer(1 + length).subarray(1, 1 + length));
    this.writeRegister(STATUS, kClearRx);
    return data;
  }
}

module.exports = { PlainDriver };
