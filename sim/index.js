'use strict';
// The simulator's control API: require('kavra/sim') inside a program that
// runs on the simulator (npx kavra-sim node app.js). Every function is
// synchronous; times are virtual nanoseconds; byte sequences are Buffers.
// The native side (sim/control) converts straight to the simulator's C
// interface (sim/include/kavra_sim.h).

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

// A value of the wrong type, refused as the add-on refuses a bad value.
function invalid(message) {
  const e = new TypeError(`kavra/sim: ${message}`);
  e.code = 'KAVRA_SIM_INVALID_ARG';
  return e;
}

// Topology and clock. A topology is a JSON document, and crosses as one.

function reset(topology) {
  if (topology === undefined || topology === null) {
    control.reset(null);
    return;
  }
  plainObject(topology, 'the topology');
  let text;
  try {
    text = JSON.stringify(topology);
  } catch (err) {
    // A BigInt, a cycle: nothing a topology file could hold.
    throw invalid(`reset: the topology cannot be written as JSON (${err.message})`);
  }
  control.reset(text);
}

const topology = () => JSON.parse(control.topology());
const defaultTopology = () => JSON.parse(control.defaultTopology());
const now = () => control.now();
function advance(ns) {
  control.advance(ns);
}
// 'real' (the default) or 'deterministic', as the program was started.
const timeModel = () => control.timeModel();

function plainObject(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' || Array.isArray(value)) {
    throw invalid(`${what} must be an object`);
  }
  return value;
}

// The log.

// The add-on hands the log over packed (sim/control/control.cpp, LogPack):
// numbers entry after entry, the SPI bytes of them all, and the texts the
// numbers name. The entries are made here, their Buffers views of one block.
function log() {
  const [rows, block, strings] = control.log();
  const entries = [];
  let at = 0;
  const number = () => rows[at++];
  const text = () => {
    const i = rows[at++];
    return i < 0 ? null : strings[i];
  };
  const orNull = (n) => (n < 0 ? null : n);
  const list = (n) => Array.from(rows.subarray(at, (at += n)));
  while (at < rows.length) {
    const kind = text();
    const t = number();
    let e;
    switch (kind) {
      case 'spi': {
        const device = text();
        const offset = number();
        const txLength = number();
        const rxLength = number();
        const tx = Buffer.from(block, offset, txLength);
        e = { t, kind, device, tx, rx: Buffer.from(block, offset + txLength, rxLength) };
        break;
      }
      case 'spi-config':
        e = { t, kind, device: text(), request: text(), value: number() };
        break;
      case 'ce':
        e = { t, kind, chip: number(), line: number(), value: number(), level: number() };
        e.ce = orNull(number());
        e.radio = text();
        break;
      case 'sleep':
        e = { t, kind, ns: number(), call: text(), clock: text() };
        break;
      case 'gpio': {
        e = { t, kind, chip: number(), request: text() };
        if (e.request === 'LINEINFO') e.offset = number();
        if (e.request === 'LINEHANDLE' || e.request === 'SETCONFIG') {
          const n = number();
          e.offsets = list(n);
          const defaults = list(n);
          e.flags = number();
          e.defaults = defaults;
          if (e.request === 'LINEHANDLE') {
            e.consumer = text();
            e.fd = orNull(number());
          }
        }
        if (e.request === 'LINEEVENT') {
          e.offset = number();
          e.flags = number();
          e.eventFlags = number();
          e.consumer = text();
          e.fd = orNull(number());
        }
        if (e.request === 'EVENTREAD') {
          e.offset = number();
          e.fd = number();
          e.events = number();
        }
        break;
      }
      case 'open':
        e = { t, kind, path: text(), fd: orNull(number()) };
        break;
      case 'close':
        e = { t, kind, path: text(), fd: number() };
        break;
      default: // opendir
        e = { t, kind, path: text() };
    }
    const status = number();
    if (status >= 0) {
      e.ok = status === 0;
      if (status > 0) {
        e.errno = status;
        e.code = text();
      }
    }
    entries.push(e);
  }
  return entries;
}

function clearLog() {
  control.clearLog();
}
function setLogLimit(n) {
  control.setLogLimit(n);
}
function setLogging(on) {
  control.setLogging(on);
}
const openDescriptors = () => control.openDescriptors();

// Faults. Only the fault's own members count. Here and in the other calls
// that take an object, a member the call does not know is refused.

function inject(fault) {
  control.inject({ ...plainObject(fault, 'the fault') });
}
function clearFaults() {
  control.clearFaults();
}

// Radios.

class Radio {
  constructor(name) {
    this.name = name;
    // Fails at once for a name the topology does not have.
    this.variant = control.radioState(name).variant;
  }

  register(addr) {
    return control.register(this.name, addr);
  }

  setRegister(addr, value) {
    control.setRegister(this.name, addr, value);
  }

  override(addr, value) {
    control.override(this.name, addr, value ?? null);
  }

  rxFifo() {
    return control.rxFifo(this.name);
  }

  txFifo() {
    return control.txFifo(this.name);
  }

  pushRx(pipe, payload) {
    control.pushRx(this.name, pipe, payload);
  }

  pushTx(payload, options) {
    control.pushTx(this.name, payload, { ...plainObject(options, 'the options') });
  }

  get ce() {
    return control.radioState(this.name).ce;
  }

  get mode() {
    return control.radioState(this.name).mode;
  }

  get carrier() {
    return control.radioState(this.name).carrier;
  }

  get irq() {
    return control.irq(this.name);
  }
}

function radio(name) {
  if (typeof name !== 'string') {
    throw invalid('a radio is named by its spidev "B.C"');
  }
  return new Radio(name);
}

// The air.

function setLoss(options) {
  control.setLoss({ ...plainObject(options, 'the loss settings') });
}

function transmit(packet) {
  return control.transmit({ ...plainObject(packet, 'the packet') });
}

function carrier(channel, on) {
  control.carrier(channel, on);
}

const capture = () => control.capture();
function clearCapture() {
  control.clearCapture();
}

// A relative path names a file in the current folder.
function pcap(file) {
  if (file === null || file === undefined) control.pcap(null);
  else if (typeof file !== 'string') throw invalid('pcap: path must be a string or null');
  else control.pcap(file === '' ? file : path.resolve(file));
}

// Heap allocations of the radio thread outside the simulator.
const allocations = () => control.allocations();
function resetAllocations() {
  control.resetAllocations();
}

module.exports = {
  reset,
  topology,
  defaultTopology,
  now,
  advance,
  timeModel,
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
  allocations,
  resetAllocations,
};
