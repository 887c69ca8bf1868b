'use strict';
// The simulator's control API: require('kavra/sim') inside a program that
// runs on the simulator (npx kavra-sim node app.js). Every function is
// synchronous; times are virtual nanoseconds; byte sequences are Buffers.

const path = require('node:path');

const NOT_ON_SIMULATOR =
  'kavra/sim: this program is not running on the simulator. Start it through the ' +
  'simulator launcher, for example `npx kavra-sim node app.js`.';

function loadControl() {
  let control;
  try {
    control = require(require('../lib/binaries').control());
  } catch (err) {
    const preloaded = /kavra_sim\.so/.test(process.env.LD_PRELOAD ?? '');
    const e = new Error(
      preloaded
        ? `kavra/sim: the simulator's control add-on is not built; run \`npm install\` (${err.message})`
        : NOT_ON_SIMULATOR,
    );
    e.code = 'KAVRA_SIM_NOT_LOADED';
    throw e;
  }
  if (!control.available()) {
    const e = new Error(NOT_ON_SIMULATOR);
    e.code = 'KAVRA_SIM_NOT_LOADED';
    throw e;
  }
  return control;
}

const control = loadControl();

function toWire(value) {
  if (Buffer.isBuffer(value) || value instanceof Uint8Array) {
    return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
  }
  if (typeof value === 'bigint') return Number(value);
  return value;
}

function call(op, args = {}) {
  const request = { op };
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) request[key] = toWire(value);
  }
  const answer = JSON.parse(control.rpc(JSON.stringify(request)));
  if (!answer.ok) throw new Error(`kavra/sim: ${op}: ${answer.error}`);
  return answer.result;
}

const hex = (s) => Buffer.from(s, 'hex');

function plainObject(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' || Array.isArray(value)) {
    throw new TypeError(`kavra/sim: ${what} must be an object`);
  }
  return value;
}

// Topology and clock.

function reset(topology) {
  if (topology !== undefined && topology !== null) plainObject(topology, 'the topology');
  call('reset', { topology: topology ?? null });
}

const topology = () => call('topology');
const defaultTopology = () => call('defaultTopology');
const now = () => call('now');
function advance(ns) {
  call('advance', { ns });
}

// The log.

function decodeEntry(entry) {
  if (entry.kind === 'spi') {
    entry.tx = hex(entry.tx);
    entry.rx = hex(entry.rx);
  }
  return entry;
}

const log = () => call('log').map(decodeEntry);
function clearLog() {
  call('clearLog');
}
function setLogLimit(n) {
  call('setLogLimit', { n });
}
function setLogging(on) {
  call('setLogging', { on });
}
const openDescriptors = () => call('openDescriptors');

// Faults.

function inject(fault) {
  call('inject', plainObject(fault, 'the fault'));
}
function clearFaults() {
  call('clearFaults');
}

// Radios.

const ADDRESS_REGISTERS = new Set([0x0a, 0x0b, 0x10]);

function decodeFifo(entries) {
  return entries.map((e) => ({ ...e, payload: hex(e.payload) }));
}

class Radio {
  constructor(name) {
    this.name = name;
    // Fails at once for a name the topology does not have.
    this.variant = call('radioState', { radio: name }).variant;
  }

  register(addr) {
    const value = call('register', { radio: this.name, addr });
    return ADDRESS_REGISTERS.has(addr) ? hex(value) : value;
  }

  setRegister(addr, value) {
    call('setRegister', { radio: this.name, addr, value });
  }

  override(addr, value) {
    call('override', { radio: this.name, addr, value: value ?? null });
  }

  rxFifo() {
    return decodeFifo(call('rxFifo', { radio: this.name }));
  }

  txFifo() {
    return decodeFifo(call('txFifo', { radio: this.name }));
  }

  pushRx(pipe, payload) {
    call('pushRx', { radio: this.name, pipe, payload });
  }

  pushTx(payload, options) {
    const { noAck, ackPayload, pipe } = plainObject(options, 'the options');
    call('pushTx', { radio: this.name, payload, noAck, ackPayload, pipe });
  }

  get ce() {
    return call('radioState', { radio: this.name }).ce;
  }

  get mode() {
    return call('radioState', { radio: this.name }).mode;
  }

  get carrier() {
    return call('radioState', { radio: this.name }).carrier;
  }
}

function radio(name) {
  if (typeof name !== 'string') {
    throw new TypeError('kavra/sim: a radio is named by its spidev "B.C"');
  }
  return new Radio(name);
}

// The air.

function setLoss(options) {
  const { loss, corrupt, seed } = plainObject(options, 'the loss settings');
  call('setLoss', { loss, corrupt, seed });
}

function transmit(packet) {
  return call('transmit', plainObject(packet, 'the packet'));
}

function carrier(channel, on) {
  call('carrier', { channel, on });
}

function capture() {
  return call('capture').map((p) => ({
    ...p,
    address: hex(p.address),
    payload: hex(p.payload),
    raw: hex(p.raw),
  }));
}

function clearCapture() {
  call('clearCapture');
}

function pcap(file) {
  call('pcap', { path: file === null || file === undefined ? null : path.resolve(String(file)) });
}

// The benchmark's native loops (see bench/).
const bench = {
  spi: (fd, count, bytes) => control.benchSpi(fd, count, bytes),
  call: (count) => control.benchCall(count),
};

// Heap allocations of the radio thread outside the simulator.
const allocations = () => call('allocations');
function resetAllocations() {
  call('resetAllocations');
}

module.exports = {
  reset,
  topology,
  defaultTopology,
  now,
  advance,
  log,
  clearLog,
  setLogLimit,
  setLogging,
  openDescriptors,
  inject,
  clearFaults,
  radio,
  setLoss,
  transmit,
  carrier,
  capture,
  clearCapture,
  pcap,
  bench,
  allocations,
  resetAllocations,
};
