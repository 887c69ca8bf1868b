'use strict';
// The event-driven face of Kavra, in JavaScript where Node.js has the piece
// already: a Kavra is an EventEmitter (the add-on emits 'payload' and
// 'error' on it while it is receiving), and receive() is events.on() over
// those events, starting and stopping the receiving it needs.

const { EventEmitter, on } = require('node:events');

// EventEmitter's methods set up their own state on first use, so an object
// made by the add-on's constructor needs no call of EventEmitter's.
function install(Kavra) {
  // The add-on's own check of `this`, with its message and code.
  const receiving = Object.getOwnPropertyDescriptor(Kavra.prototype, 'receiving').get;
  function receive(options) {
    Reflect.apply(receiving, this, []);
    return receiveFrom(this, options);
  }
  Object.setPrototypeOf(Kavra.prototype, EventEmitter.prototype);
  Object.setPrototypeOf(Kavra, EventEmitter);
  // As the add-on defines its members.
  Object.defineProperty(Kavra.prototype, 'receive', {
    value: receive,
    writable: true,
    enumerable: true,
    configurable: true,
  });
}

// for await (const { pipe, data } of radio.receive({ signal })): the
// payloads from the call on; receiving is started if it was off and stopped
// again when the loop ends (break, return, a throw, the signal's abort,
// which throws its AbortError as events.on does, or an 'error' event, which
// the loop throws).
function receiveFrom(radio, options) {
  const signal = options == null ? undefined : options.signal;
  // Listening before receiving starts: no payload falls between the two.
  const events = on(radio, 'payload', signal === undefined ? undefined : { signal });
  const started = !radio.receiving;
  if (started) {
    try {
      radio.startReceiving();
    } catch (error) {
      events.return();
      throw error;
    }
  }
  const stop = () => {
    if (!started) return;
    try {
      radio.stopReceiving();
    } catch (error) {
      // Closed meanwhile: receiving ended with it.
      if (error.code !== 'Closing') throw error;
    }
  };
  return eventValues(events, stop);
}

// events (an events.on() iterator) yielding each event's first argument;
// stop() runs when the iteration ends, however it ends.
function eventValues(events, stop) {
  return {
    async next() {
      try {
        const step = await events.next();
        if (step.done) {
          stop();
          return step;
        }
        return { done: false, value: step.value[0] };
      } catch (error) {
        stop();
        throw error;
      }
    },
    async return(value) {
      stop();
      await events.return();
      return { done: true, value };
    },
    async throw(error) {
      stop();
      await events.return();
      throw error;
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };
}

module.exports = { install, eventValues };
