'use strict';
// FakeBle on the event loop, written on its native members: advertise(), an
// advertising loop driven by a timer, and the scanner, which hops the
// advertising channels on a timer and turns the radio's 'payload' events
// into decoded advertisements ('advertisement' events, or scan(), their
// async iterator). Nothing here waits on the JavaScript thread: a send is
// the radio's sendAsync, a hop one RF_CH write.
//
// The members live on a prototype of their own between FakeBle.prototype
// and EventEmitter.prototype, so FakeBle objects are EventEmitters and the
// native class keeps only its native members.

const { EventEmitter, on } = require('node:events');
const { setTimeout: delay } = require('node:timers/promises');
const { performance } = require('node:perf_hooks');
const { eventValues } = require('./radio-events');

const DEFAULT_INTERVAL_MS = 100;
const DEFAULT_DWELL_MS = 100;
// BLE advertises on three channels; hopChannel() knows their order.
const ADVERTISING_CHANNELS = 3;

function codedError(Type, message, code) {
  const error = new Type(message);
  error.code = code;
  return error;
}

// A number of milliseconds for a timer: finite, at least `least`.
function milliseconds(value, name, fallback, least) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < least) {
    throw codedError(RangeError, `The ${name} must be a finite number of milliseconds of at least ${least}, got ${String(value)}`, 'InvalidArg');
  }
  return value;
}

function optionsObject(options, what) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') {
    throw codedError(TypeError, `The ${what} must be an object, got ${typeof options}`, 'ObjectExpected');
  }
  return options;
}

function abortSignal(signal, what) {
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || typeof signal.addEventListener !== 'function') {
    throw codedError(TypeError, `The ${what}'s signal must be an AbortSignal`, 'ObjectExpected');
  }
  return signal;
}

function install({ FakeBle }) {
  // The native getter: also the check that `this` is a FakeBle, with the
  // native members' own error for anything else.
  const radioOf = Object.getOwnPropertyDescriptor(FakeBle.prototype, 'radio').get;
  const advertising = new WeakSet();
  const scanners = new WeakMap();

  async function advertiseLoop(ble, source, interval, signal) {
    let events = 0;
    // Each event starts an interval after the one before, or at once when
    // that one took longer; libuv's timers count whole milliseconds, so the
    // wait is rounded up, never down.
    let due = performance.now();
    try {
      while (!signal?.aborted) {
        const data = typeof source === 'function' ? await source(events) : source;
        if (!(data instanceof Uint8Array)) {
          throw codedError(TypeError, `The service data function must return a Uint8Array, got ${typeof data}`, 'InvalidArg');
        }
        const room = ble.lenAvailable(data);
        if (room < 0) {
          throw codedError(RangeError, `The service data does not fit in an advertisement: ${-room} bytes too many`, 'InvalidArg');
        }
        for (let hop = 0; hop < ADVERTISING_CHANNELS; hop++) {
          if (!(await ble.sendAsync(data, { signal }))) {
            throw codedError(Error, 'The radio did not send the advertisement: is it in the transmit role with bleConfig()?', 'GenericFailure');
          }
          ble.hopChannel();
        }
        events++;
        due = Math.max(due + interval, performance.now());
        await delay(Math.ceil(due - performance.now()), undefined, signal ? { signal } : undefined);
      }
    } catch (error) {
      if (!signal?.aborted) throw error;
    }
    return events;
  }

  function advertise(serviceData, options) {
    radioOf.call(this);
    try {
      if (!(serviceData instanceof Uint8Array) && typeof serviceData !== 'function') {
        throw codedError(TypeError, 'The service data must be a Uint8Array or a function that returns one', 'InvalidArg');
      }
      const given = optionsObject(options, 'AdvertiseOptions');
      const interval = milliseconds(given.interval, 'interval', DEFAULT_INTERVAL_MS, 0);
      const signal = abortSignal(given.signal, 'AdvertiseOptions');
      if (advertising.has(this)) {
        throw codedError(Error, 'This FakeBle is advertising already: abort its advertise() first', 'Busy');
      }
      advertising.add(this);
      return advertiseLoop(this, serviceData, interval, signal).finally(() => advertising.delete(this));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // The scanner's state, while it scans.
  function stopScan(ble, scan) {
    if (scanners.get(ble) !== scan) return;
    scanners.delete(ble);
    clearInterval(scan.timer);
    scan.radio.off('payload', scan.onPayload);
    scan.radio.off('error', scan.onError);
    if (!scan.startedReceiving) return;
    try {
      scan.radio.stopReceiving();
    } catch {
      // A closed radio receives nothing any more.
    }
  }

  function startScanning(options) {
    const radio = radioOf.call(this);
    const given = optionsObject(options, 'ScanOptions');
    const dwell = milliseconds(given.dwell, 'dwell', DEFAULT_DWELL_MS, 1);
    if (scanners.has(this)) return;
    const ble = this;
    const channel = ble.channel;
    const wasReceiving = radio.receiving;
    radio.startReceiving();
    const scan = { radio, channel, startedReceiving: !wasReceiving, timer: null, onPayload: null, onError: null };
    const fail = (error) => {
      stopScan(ble, scan);
      ble.emit('error', error);
    };
    // A failure of the radio or of the decoding ends the scan; what a
    // listener throws is the listener's, as for every EventEmitter.
    const deliver = (data) => {
      let payload;
      try {
        payload = ble.decode(data, scan.channel);
      } catch (error) {
        fail(error);
        return;
      }
      if (payload !== null) ble.emit('advertisement', { channel: scan.channel, payload });
    };
    scan.onPayload = ({ data }) => deliver(data);
    scan.onError = fail;
    scan.timer = setInterval(() => {
      // What the FIFO holds arrived on the channel being left.
      while (scanners.get(ble) === scan) {
        let data;
        try {
          if (!radio.available()) break;
          data = radio.read();
        } catch (error) {
          fail(error);
          return;
        }
        deliver(data);
      }
      if (scanners.get(ble) !== scan) return;
      try {
        ble.hopChannel();
        scan.channel = ble.channel;
      } catch (error) {
        fail(error);
      }
    }, dwell);
    radio.on('payload', scan.onPayload);
    radio.on('error', scan.onError);
    scanners.set(ble, scan);
  }

  function stopScanning() {
    radioOf.call(this);
    const scan = scanners.get(this);
    if (scan) stopScan(this, scan);
  }

  // for await (const { channel, payload } of ble.scan({ dwell, signal })):
  // the advertisements from the call on, as radio.receive() gives payloads:
  // scanning starts now unless it is on, and stops when the loop ends if it
  // started here (break, return, a throw, an 'error' event, which the loop
  // throws, or the signal's abort, which throws its AbortError).
  function scan(options) {
    radioOf.call(this);
    const given = optionsObject(options, 'ScanOptions');
    const signal = abortSignal(given.signal, 'ScanOptions');
    milliseconds(given.dwell, 'dwell', DEFAULT_DWELL_MS, 1);
    // Listening first: no advertisement falls between the two, and an
    // aborted signal is refused before anything starts.
    const events = on(this, 'advertisement', signal ? { signal } : undefined);
    let started = null;
    if (!scanners.has(this)) {
      try {
        this.startScanning(given);
      } catch (error) {
        events.return();
        throw error;
      }
      started = scanners.get(this);
    }
    // Only the scan started here, also on a radio closed meanwhile.
    const stop = () => started && stopScan(this, started);
    return eventValues(events, stop);
  }

  class FakeBleEvents extends EventEmitter {}
  const members = { advertise, scan, startScanning, stopScanning };
  for (const [name, value] of Object.entries(members)) {
    Object.defineProperty(FakeBleEvents.prototype, name, { value, writable: true, configurable: true });
  }
  Object.defineProperty(FakeBleEvents.prototype, 'scanning', {
    get() {
      radioOf.call(this);
      return scanners.has(this);
    },
    configurable: true,
  });
  Object.setPrototypeOf(FakeBle.prototype, FakeBleEvents.prototype);
  Object.setPrototypeOf(FakeBle, FakeBleEvents);
}

module.exports = { install };
