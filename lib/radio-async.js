'use strict';
// The event-driven face of Kavra: the policy of its asynchronous members,
// over the add-on's engine and watch (the __ members, taken off the
// prototype here). The queue of transmissions, their Promises and
// AbortSignals, the 'payload' events, the iterators, the Duplex stream,
// ref() and unref() live here; the add-on starts a transmission, reports
// each wake-up (an outcome, received payloads, a failure, a notice) to
// onWake(), and aborts.

const { EventEmitter } = require('node:events');
const { Duplex } = require('node:stream');

const SEND = 0;
const RESEND = 1;
const WRITE = 2;
// The mailbox of a wake-up: up to six payloads of pipe, length, 32 bytes.
const DRAIN_LIMIT = 6;
const MAILBOX_ENTRY = 34;
const MAX_PAYLOAD = 32;

// The add-on's __start takes the kind and the two flags as one number.
const how = (kind, askNoAck, startTx) => kind | (askNoAck ? 4 : 0) | (startTx ? 8 : 0);

// The type names of the add-on's messages.
function typeName(value) {
  if (value === null) return 'Null';
  const type = typeof value;
  return type === 'bigint' ? 'BigInt' : type[0].toUpperCase() + type.slice(1);
}

function codedError(Type, message, code) {
  const error = new Type(message);
  error.code = code;
  return error;
}

// Every member's options and their signal, read once and refused alike:
// undefined or null is no options; an object's `signal` is read once.
function optionsOf(options, type) {
  if (options === undefined || options === null) return undefined;
  if (typeof options !== 'object' && typeof options !== 'function') {
    throw codedError(TypeError, `Failed to convert napi value ${typeName(options)} into ${type}: an object was expected`, 'ObjectExpected');
  }
  return options;
}

function signalOf(options, type) {
  if (options === undefined) return undefined;
  const signal = options.signal;
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || typeof signal.addEventListener !== 'function') {
    throw codedError(TypeError, `Failed to convert napi value ${typeName(signal)} into an AbortSignal on ${type}.signal`, 'ObjectExpected');
  }
  return signal;
}

// The error an iterator ends with on its signal's abort, as events.on()'s.
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// A pull-based async iterator fed by push(); onEnd runs once, however it
// ends (return(), a throw, end(), fail()). end() is the producer's: what was
// pushed before it is still yielded, then the loop returns. return() is the
// consumer's: it leaves the rest.
function feed(onEnd) {
  const values = [];
  let waiting = null;
  let failure = null;
  let ended = false;
  const finish = () => {
    if (ended) return;
    ended = true;
    onEnd();
  };
  const iterator = {
    push(value) {
      if (ended) return;
      if (waiting) {
        const { resolve } = waiting;
        waiting = null;
        resolve({ done: false, value });
      } else {
        values.push(value);
      }
    },
    fail(error) {
      if (ended) return;
      finish();
      if (waiting) {
        const { reject } = waiting;
        waiting = null;
        reject(error);
      } else {
        failure = error;
      }
    },
    end() {
      finish();
      if (waiting) {
        const { resolve } = waiting;
        waiting = null;
        resolve({ done: true, value: undefined });
      }
    },
    next() {
      if (values.length > 0) return Promise.resolve({ done: false, value: values.shift() });
      if (failure) {
        const error = failure;
        failure = null;
        return Promise.reject(error);
      }
      if (ended) return Promise.resolve({ done: true, value: undefined });
      return new Promise((resolve, reject) => {
        waiting = { resolve, reject };
      });
    },
    return(value) {
      values.length = 0;
      iterator.end();
      return Promise.resolve({ done: true, value });
    },
    throw(error) {
      values.length = 0;
      iterator.end();
      return Promise.reject(error);
    },
    [Symbol.asyncIterator]() {
      return iterator;
    },
  };
  return iterator;
}

function install(Kavra) {
  const proto = Kavra.prototype;
  const take = (name) => {
    const found = proto[name];
    delete proto[name];
    return found;
  };
  const native = {
    attach: take('__attach'),
    check: take('__check'),
    start: take('__start'),
    abort: take('__abort'),
    receive: take('__receive'),
    ref: take('__ref'),
    writeConfig: take('__writeConfig'),
  };
  const nativeClose = proto.close;
  const nativeRead = proto.read;
  // The add-on's own check of `this` and of a closed radio, with its
  // messages and codes; it touches no chip.
  const isRx = Object.getOwnPropertyDescriptor(proto, 'isRx').get;

  const states = new WeakMap();

  function closedError(radio) {
    try {
      isRx.call(radio);
    } catch (error) {
      return error;
    }
    return codedError(Error, 'The radio is closed', 'Closing');
  }

  // The state of a radio, made (and its watch attached) on first use; throws
  // the add-on's error for anything that is no open Kavra.
  function stateOf(radio) {
    let state = states.get(radio);
    if (state !== undefined) return state;
    state = {
      queue: [],
      current: null,
      closed: false,
      // Receiving is on while the program asked for it or a holder (an
      // iterator, a stream, a scanner) needs it.
      explicit: false,
      holders: new Set(),
      receiving: false,
      warned: new Set(),
      mailbox: Buffer.alloc(DRAIN_LIMIT * MAILBOX_ENTRY),
      work: null,
    };
    native.attach.call(radio, onWake, state.mailbox);
    states.set(radio, state);
    return state;
  }

  // The state without making one: null for a radio never used this way.
  function peekState(radio) {
    const state = states.get(radio);
    if (state !== undefined) return state;
    isRx.call(radio);
    return null;
  }

  // ---- Transmissions: one queue, in call order ----

  function settle(job, value, failed) {
    if (job.signal !== undefined && job.onAbort !== null) {
      try {
        job.signal.removeEventListener('abort', job.onAbort);
      } catch {
        // A throwing removeEventListener is the signal's own affair.
      }
      job.onAbort = null;
    }
    if (failed) job.reject(value);
    else job.resolve(value);
  }

  // Starts queued jobs until one is under way or none is ready.
  function pump(radio, state) {
    while (state.current === null && state.queue.length > 0 && state.queue[0].ready) {
      const job = state.queue.shift();
      let known;
      try {
        known = native.start.call(radio, how(job.kind, job.askNoAck, job.startTx), job.payload);
      } catch (error) {
        settle(job, error, true);
        continue;
      }
      if (known === undefined) {
        state.current = job;
        return;
      }
      settle(job, known, false);
    }
  }

  function abortJob(radio, state, job) {
    // The reason first: a getter of it may close the radio.
    const reason = job.signal.reason;
    if (job.onAbort === null) return;
    if (state.current === job) {
      state.current = null;
      native.abort.call(radio);
      settle(job, reason, true);
      pump(radio, state);
      return;
    }
    const at = state.queue.indexOf(job);
    if (at < 0) return;
    state.queue.splice(at, 1);
    settle(job, reason, true);
    pump(radio, state);
  }

  // The one frame of every asynchronous transmitting member: the call takes
  // its place in the queue first, so that calls go out in call order
  // whatever the getters of their options do; read(job) then reads the
  // arguments and options once (payload, askNoAck, startTx, signal, or a
  // known outcome). Every failure is a rejection; only a `this` that is no
  // Kavra throws.
  function queued(radio, kind, read) {
    let state;
    try {
      state = stateOf(radio);
    } catch (error) {
      if (error.code === 'Closing') return Promise.reject(error);
      throw error;
    }
    if (state.closed) return Promise.reject(closedError(radio));
    const job = {
      kind,
      payload: undefined,
      askNoAck: false,
      startTx: true,
      signal: undefined,
      onAbort: null,
      ready: false,
      known: undefined,
      resolve: null,
      reject: null,
    };
    const promise = new Promise((resolve, reject) => {
      job.resolve = resolve;
      job.reject = reject;
    });
    state.queue.push(job);
    const leave = () => {
      const at = state.queue.indexOf(job);
      if (at >= 0) state.queue.splice(at, 1);
    };
    try {
      read(job);
      if (state.closed) throw closedError(radio);
      if (job.signal !== undefined && job.signal.aborted) {
        leave();
        job.reject(job.signal.reason);
        pump(radio, state);
        return promise;
      }
    } catch (error) {
      leave();
      job.reject(error);
      pump(radio, state);
      return promise;
    }
    if (job.known !== undefined) {
      leave();
      job.resolve(job.known);
      pump(radio, state);
      return promise;
    }
    // A payload that waits is copied now, as send() takes it at its call.
    if (job.payload !== undefined && (state.current !== null || state.queue[0] !== job)) {
      job.payload = Uint8Array.prototype.slice.call(job.payload);
    }
    if (job.signal !== undefined) {
      job.onAbort = () => abortJob(radio, state, job);
      try {
        job.signal.addEventListener('abort', job.onAbort, { once: true });
      } catch (error) {
        job.onAbort = null;
        leave();
        job.reject(error);
        pump(radio, state);
        return promise;
      }
      // addEventListener is JavaScript: it may have closed the radio.
      if (state.closed) {
        leave();
        settle(job, closedError(radio), true);
        return promise;
      }
    }
    job.ready = true;
    pump(radio, state);
    return promise;
  }

  // A transmission with nothing ahead of it and no options (no getter to
  // run): started at once, the add-on checking the payload and copying it.
  function startNow(radio, state, kind, payload, askNoAck, startTx) {
    let known;
    try {
      known = native.start.call(radio, how(kind, askNoAck, startTx), payload);
    } catch (error) {
      return Promise.reject(error);
    }
    if (known !== undefined) return Promise.resolve(known);
    return new Promise((resolve, reject) => {
      state.current = { kind, signal: undefined, onAbort: null, resolve, reject };
    });
  }

  const idle = (state) => state !== undefined && state.current === null && state.queue.length === 0 && !state.closed;

  function sendAsync(payload, askNoAck, options) {
    const state = states.get(this);
    if (options === undefined && idle(state)) return startNow(this, state, SEND, payload, Boolean(askNoAck), true);
    return queued(this, SEND, (job) => {
      native.check.call(this, payload);
      job.askNoAck = Boolean(askNoAck);
      job.signal = signalOf(optionsOf(options, 'TransmitOptions'), 'TransmitOptions');
      // Checked again: the getters may have detached the payload.
      native.check.call(this, payload);
      job.payload = payload;
    });
  }

  function writeAsync(payload, writeConfig, options) {
    return queued(this, WRITE, (job) => {
      native.check.call(this, payload);
      const bits = native.writeConfig.call(this, writeConfig);
      job.askNoAck = (bits & 1) !== 0;
      job.startTx = (bits & 2) !== 0;
      job.signal = signalOf(optionsOf(options, 'TransmitOptions'), 'TransmitOptions');
      native.check.call(this, payload);
      job.payload = payload;
    });
  }

  function resendAsync(options) {
    return queued(this, RESEND, (job) => {
      job.signal = signalOf(optionsOf(options, 'TransmitOptions'), 'TransmitOptions');
    });
  }

  // ---- Receiving ----

  function setReceiving(radio, state) {
    const wanted = state.explicit || state.holders.size > 0;
    if (wanted === state.receiving) return;
    // Refused while a transmission is under way ("Busy"), as startReceiving().
    native.receive.call(radio, wanted);
    state.receiving = wanted;
  }

  // A holder ({ deliver(event), fail(error), stop() }) receives while it is
  // held; receiving starts with the first unless it is on.
  function hold(radio, holder) {
    const state = stateOf(radio);
    if (state.closed) throw closedError(radio);
    state.holders.add(holder);
    try {
      setReceiving(radio, state);
    } catch (error) {
      state.holders.delete(holder);
      throw error;
    }
  }

  function unhold(radio, holder) {
    const state = states.get(radio);
    if (state === undefined || !state.holders.delete(holder) || state.closed) return;
    setReceiving(radio, state);
  }

  // Ends every holder (stopReceiving(), close()): iterators return, streams
  // end, scans stop.
  function stopHolders(state) {
    for (const holder of [...state.holders]) {
      state.holders.delete(holder);
      holder.stop();
    }
  }

  // The payloads of a wake-up, each as a 'payload' event and to every
  // holder, then its failure; what a listener throws is uncaught (the
  // add-on reports it and calls onWake again to go on: state.work keeps
  // where it was).
  function deliver(radio, state) {
    const work = state.work;
    const { mailbox } = state;
    // Called again after a listener threw: the holders of that payload first.
    handOut(work);
    while (work.next < work.count) {
      const at = work.next * MAILBOX_ENTRY;
      work.next += 1;
      const length = mailbox[at + 1];
      const data = Buffer.allocUnsafe(length);
      mailbox.copy(data, 0, at + 2, at + 2 + length);
      const event = { pipe: mailbox[at], data };
      work.event = event;
      work.holders = [...state.holders];
      // Each payload has its event, also after a listener threw or closed
      // the radio: they have left the chip.
      radio.emit('payload', event);
      handOut(work);
    }
    state.work = null;
    if (work.failure !== undefined) fail(radio, state, work.failure);
  }

  function handOut(work) {
    while (work.holders !== null && work.holders.length > 0) work.holders.shift().deliver(work.event);
    work.holders = null;
  }

  // Receiving stopped on a failed read: every holder gets the error, and the
  // radio emits it (without a listener EventEmitter throws it, unless a
  // holder took it).
  function fail(radio, state, error) {
    state.receiving = false;
    state.explicit = false;
    const holders = [...state.holders];
    state.holders.clear();
    for (const holder of holders) holder.fail(error);
    if (radio.listenerCount('error') > 0 || holders.length === 0) radio.emit('error', error);
  }

  function warn(state, [code, message]) {
    if (state.warned.has(code)) return;
    state.warned.add(code);
    process.emitWarning(message, { code });
  }

  // The add-on's report of a wake-up (`this` the radio); see
  // src/node/watcher.hpp.
  function onWake(count, outcome, failure, notice) {
    const state = states.get(this);
    if (state === undefined || state.closed) return;
    if (notice !== undefined) warn(state, notice);
    if (outcome !== undefined) {
      const job = state.current;
      state.current = null;
      if (job !== null) settle(job, outcome, outcome instanceof Error);
      pump(this, state);
    }
    // The add-on calls again, with nothing new, until a wake-up's work is
    // done: a new one never finds work left in the mailbox it has written.
    if (count > 0 || failure !== undefined) state.work = { count, next: 0, failure, event: null, holders: null };
    if (state.work !== null) deliver(this, state);
  }

  function startReceiving() {
    const state = stateOf(this);
    if (state.closed) throw closedError(this);
    // Refused while a transmission is pending; enters the receive role
    // again after asTx() even when receiving is on.
    native.receive.call(this, true);
    state.receiving = true;
    state.explicit = true;
  }

  function stopReceiving() {
    const state = peekState(this);
    if (state === null) return;
    if (state.closed) throw closedError(this);
    state.explicit = false;
    stopHolders(state);
    setReceiving(this, state);
  }

  function receivingGetter() {
    const state = peekState(this);
    if (state === null) return false;
    if (state.closed) throw closedError(this);
    return state.receiving;
  }

  // for await (const { pipe, data } of radio.receive({ signal })): the
  // payloads from the call on. Receiving starts unless it is on and stops
  // when the last holder ends, unless the program started it.
  function receive(options) {
    const state = stateOf(this);
    if (state.closed) throw closedError(this);
    const signal = signalOf(optionsOf(options, 'ReceiveOptions'), 'ReceiveOptions');
    if (signal?.aborted) throw abortError(signal);
    const radio = this;
    const onAbort = () => iterator.fail(abortError(signal));
    const holder = {
      deliver: (event) => iterator.push(event),
      fail: (error) => iterator.fail(error),
      stop: () => iterator.end(),
    };
    const iterator = feed(() => {
      signal?.removeEventListener('abort', onAbort);
      unhold(radio, holder);
    });
    hold(radio, holder);
    signal?.addEventListener('abort', onAbort, { once: true });
    return iterator;
  }

  // ---- The rest ----

  // close(): the pending calls reject with "Closing" and every iterator
  // ends (they return), after the devices are released.
  function close() {
    const state = states.get(this);
    nativeClose.call(this);
    if (state === undefined || state.closed) return;
    state.closed = true;
    state.receiving = false;
    state.explicit = false;
    const jobs = state.current === null ? state.queue : [state.current, ...state.queue];
    state.current = null;
    state.queue = [];
    for (const job of jobs) settle(job, closedError(this), true);
    stopHolders(state);
  }

  // read(): the payload into a Buffer from Node.js's pool, which costs far
  // less than one made by the add-on.
  function read(target) {
    if (target !== undefined && target !== null) return nativeRead.call(this, target);
    const into = Buffer.allocUnsafe(MAX_PAYLOAD);
    const count = nativeRead.call(this, into);
    return count === MAX_PAYLOAD ? into : into.subarray(0, count);
  }

  function setRef(radio, on) {
    const state = peekState(radio);
    if (state !== null && state.closed) return radio;
    native.ref.call(radio, on);
    return radio;
  }

  function ref() {
    return setRef(this, true);
  }

  function unref() {
    return setRef(this, false);
  }

  // radio.stream(): a Duplex whose writes are payloads (1 to 32 bytes each,
  // writeAsync in order, with backpressure) and whose reads are the
  // payloads received (their data), receiving while it is read.
  function stream(options) {
    const radio = this;
    if (stateOf(radio).closed) throw closedError(radio);
    const given = optionsOf(options, 'StreamOptions');
    const signal = signalOf(given, 'StreamOptions');
    let holder = null;
    const duplex = new Duplex({
      objectMode: true,
      highWaterMark: given?.highWaterMark ?? 16,
      signal,
      write(chunk, _encoding, done) {
        radio.writeAsync(chunk).then((queuedNow) => {
          if (queuedNow) done();
          else done(codedError(Error, 'The transmit FIFO is full and its head ran out of retries: nobody acknowledges', 'NotAcknowledged'));
        }, done);
      },
      read() {
        if (holder !== null) return;
        holder = {
          deliver: ({ data }) => duplex.push(data),
          fail: (error) => duplex.destroy(error),
          stop: () => duplex.push(null),
        };
        try {
          hold(radio, holder);
        } catch (error) {
          duplex.destroy(error);
        }
      },
      destroy(error, done) {
        if (holder !== null) unhold(radio, holder);
        done(error);
      },
    });
    return duplex;
  }

  Object.setPrototypeOf(proto, EventEmitter.prototype);
  Object.setPrototypeOf(Kavra, EventEmitter);
  // As the add-on defines its members.
  const define = (name, value) =>
    Object.defineProperty(proto, name, { value, writable: true, enumerable: true, configurable: true });
  // close and read take the add-on's places; the others follow in name order.
  define('close', close);
  define('read', read);
  define('receive', receive);
  Object.defineProperty(proto, 'receiving', { get: receivingGetter, enumerable: true, configurable: true });
  const members = { ref, resendAsync, sendAsync, startReceiving, stopReceiving, stream, unref, writeAsync };
  for (const [name, value] of Object.entries(members)) define(name, value);

  return { hold, unhold, queued, optionsOf, signalOf, feed, abortError, SEND };
}

module.exports = { install, codedError };
