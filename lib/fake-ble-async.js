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

const { EventEmitter } = require('node:events');
const { setTimeout: delay } = require('node:timers/promises');
const { performance } = require('node:perf_hooks');
const { codedError } = require('./radio-async');

const DEFAULT_INTERVAL_MS = 100;
const DEFAULT_DWELL_MS = 100;
// BLE advertises on three channels; hopChannel() knows their order.
const ADVERTISING_CHANNELS = 3;
// An advertisement fills a whole payload.
const ADVERTISEMENT_BYTES = 32;

// A number of milliseconds for a timer: finite, at least `least`.
function milliseconds(value, name, fallback, least) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < least) {
    throw codedError(RangeError, `The ${name} must be a finite number of milliseconds of at least ${least}, got ${String(value)}`, 'InvalidArg');
  }
  return value;
}

function install({ FakeBle }, radios) {
  const { hold, unhold, queued, optionsOf, signalOf, feed, abortError, SEND } = radios;
  // The native getter: also the check that `this` is a FakeBle, with the
  // native members' own error for anything else.
  const radioOf = Object.getOwnPropertyDescriptor(FakeBle.prototype, 'radio').get;
  const build = FakeBle.prototype.__build;
  delete FakeBle.prototype.__build;
  const advertising = new WeakSet();
  const scanners = new WeakMap();

  // sendAsync(serviceData, { signal }?): the advertisement send() would
  // build, built at the call and queued with the radio's own transmissions.
  function sendAsync(serviceData, options) {
    let radio;
    try {
      radio = radioOf.call(this);
    } catch (error) {
      if (error.code === 'Closing') return Promise.reject(error);
      throw error;
    }
    return queued(radio, SEND, (job) => {
      // The argument's refusal first, before any getter of the options:
      // decode() with a channel takes the same Uint8Array and touches no chip.
      this.decode(serviceData, 37);
      job.signal = signalOf(optionsOf(options, 'TransmitOptions'), 'TransmitOptions');
      const advertisement = new Uint8Array(ADVERTISEMENT_BYTES);
      if (build.call(this, serviceData, advertisement)) job.payload = advertisement;
      else job.known = false;
    });
  }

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
      const given = optionsOf(options, 'AdvertiseOptions') ?? {};
      const interval = milliseconds(given.interval, 'interval', DEFAULT_INTERVAL_MS, 0);
      const signal = signalOf(given, 'AdvertiseOptions');
      if (advertising.has(this)) {
        throw codedError(Error, 'This FakeBle is advertising already: abort its advertise() first', 'Busy');
      }
      advertising.add(this);
      return advertiseLoop(this, serviceData, interval, signal).finally(() => advertising.delete(this));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // The scanner's state, while it scans; it holds the radio's receiving
  // (see radio-async.js), and its iterators end when it stops.
  function stopScan(ble, scan) {
    if (scanners.get(ble) !== scan) return;
    scanners.delete(ble);
    clearInterval(scan.timer);
    unhold(scan.radio, scan.holder);
    for (const iterator of [...scan.iterators]) iterator.end();
  }

  function startScanning(options) {
    const radio = radioOf.call(this);
    const given = optionsOf(options, 'ScanOptions') ?? {};
    const dwell = milliseconds(given.dwell, 'dwell', DEFAULT_DWELL_MS, 1);
    if (scanners.has(this)) return;
    const ble = this;
    const channel = ble.channel;
    const scan = { radio, channel, timer: null, holder: null, iterators: new Set(), byIterator: false };
    // Without an 'error' listener EventEmitter throws it, unless an
    // iterator took it.
    const fail = (error) => {
      const iterators = [...scan.iterators];
      scan.iterators.clear();
      for (const iterator of iterators) iterator.fail(error);
      stopScan(ble, scan);
      if (ble.listenerCount('error') > 0 || iterators.length === 0) ble.emit('error', error);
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
      if (payload === null) return;
      const advertisement = { channel: scan.channel, payload };
      ble.emit('advertisement', advertisement);
      for (const iterator of scan.iterators) iterator.push(advertisement);
    };
    scan.holder = {
      deliver: ({ data }) => deliver(data),
      fail,
      stop: () => stopScan(ble, scan),
    };
    hold(radio, scan.holder);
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
    scanners.set(ble, scan);
  }

  function stopScanning() {
    radioOf.call(this);
    const scan = scanners.get(this);
    if (scan) stopScan(this, scan);
  }

  // for await (const { channel, payload } of ble.scan({ dwell, signal })):
  // the advertisements from the call on, as radio.receive() gives payloads:
  // scanning starts now unless it is on, and stops when the last iterator
  // ends if it started here; stopScanning() ends every iterator.
  function scan(options) {
    radioOf.call(this);
    const given = optionsOf(options, 'ScanOptions') ?? {};
    const signal = signalOf(given, 'ScanOptions');
    milliseconds(given.dwell, 'dwell', DEFAULT_DWELL_MS, 1);
    if (signal?.aborted) throw abortError(signal);
    const ble = this;
    if (!scanners.has(ble)) {
      ble.startScanning(given);
      scanners.get(ble).byIterator = true;
    }
    const running = scanners.get(ble);
    const onAbort = () => iterator.fail(abortError(signal));
    const iterator = feed(() => {
      signal?.removeEventListener('abort', onAbort);
      running.iterators.delete(iterator);
      // A scan an iterator started ends with its last iterator.
      if (running.byIterator && running.iterators.size === 0) stopScan(ble, running);
    });
    running.iterators.add(iterator);
    signal?.addEventListener('abort', onAbort, { once: true });
    return iterator;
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
  // sendAsync stands beside the native send, on FakeBle's own prototype.
  Object.defineProperty(FakeBle.prototype, 'sendAsync', { value: sendAsync, writable: true, enumerable: true, configurable: true });
  Object.setPrototypeOf(FakeBle.prototype, FakeBleEvents.prototype);
  Object.setPrototypeOf(FakeBle, FakeBleEvents);
}

module.exports = { install };
