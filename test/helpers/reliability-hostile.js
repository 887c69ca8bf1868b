'use strict';
// The seeded hostile-argument run: every exported constructor, method,
// getter and setter called, again and again, with values of every kind and
// with a wrong `this` now and then. Kavra.close() is among them: a closed
// radio stays for a while, its members refusing with code Closing, before
// a new one replaces it. A second radio, of the older variant, takes Kavra
// calls now and then, so that what it alone refuses (250 kbps, set or in a
// record) is met too. A call may return or throw an Error with a code;
// anything else (a thrown value without a code, a crash, an abort) is a
// fault, and so is a call refused (InvalidArg, Busy, Closing) that sent
// anything to a chip: a refusal changes nothing. The asynchronous members
// are called too, with random arguments and with well-formed ones (an
// AbortSignal now and then, aborted some calls later); what their Promises
// settle with is checked as a call's outcome, when they settle at once
// and when the run lets the event loop turn to await them all. The
// 'payload' and 'error' events of receiving are counted. A radio that a
// call closed must be quiet at once (CE low, no carrier, PWR_UP clear), and
// so must both chips once the run's objects are collected. Runs in a
// process of its own on the simulator in its deterministic time model, so
// that a crash is seen from outside and the run is the same for a seed every
// time (`digest` in the outcome sums up every call's outcome):
//
//   kavra-sim --deterministic node reliability-hostile.js SEED CALLS
//
// Each call is announced on stderr ("call N: ...") before it is made, so the
// last such line names the call that crashed. The outcome is the last line
// on stderr, as JSON: { calls, outcomes, digest, seed } or { violation,
// call, seed }.

const fs = require('node:fs');
const crypto = require('node:crypto');
const { types } = require('node:util');

const kavra = require('../..');
const { sim, RADIO_B, openRadio, newRadio, topologyWith, bleLink, receive } = require('./radios');
const { trace } = require('./trace');
const { gc, collectGarbageUntil } = require('./gc');

// A small, fast generator with a 32-bit state (mulberry32).
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  const chance = (p) => next() < p;
  return { next, int, pick, chance };
}

// What hostile getters and traps throw: an Error with a code, so that it may
// come out of any call unchanged (a pending exception wins).
class HostileError extends Error {
  constructor(where) {
    super(`thrown by a hostile ${where}`);
    this.code = 'HOSTILE';
  }
}

const NUMBERS = [
  0, -0, 1, -1, 2, 3.9, -3.9, 5, 6, 7, 8, 15, 16, 22, 24, 31, 32, 33, 76, 125, 126, 127, 128,
  -128, -129, 255, 256, 65535, 2 ** 31 - 1, 2 ** 31, -(2 ** 31), 2 ** 32 - 1, 2 ** 32,
  2 ** 32 + 1, 2 ** 53, -(2 ** 53), 1e21, Number.MAX_VALUE, Number.MIN_VALUE, Number.EPSILON,
  NaN, Infinity, -Infinity,
];
const STRINGS = [
  '', ' ', '0', '1', 'false', 'Max', 'Kbps250', 'http://www.example.com/', 'https://x.org',
  'naïve café', '\u{1F600}'.repeat(8), '\uD800', 'x'.repeat(300), '\0', 'a\0b',
];
const BIGINTS = [0n, 1n, -1n, 255n, 2n ** 32n, 2n ** 64n, -(2n ** 70n)];
const SYMBOLS = [Symbol('hostile'), Symbol.iterator, Symbol.for('kavra')];
const TYPED_ARRAYS = [
  Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
  Float32Array, Float64Array, BigInt64Array, BigUint64Array,
];
// Field names of the module's option objects, so that objects reach their
// conversions rather than only the absent-field path.
const FIELDS = ['askNoAck', 'startTx', 'rxDr', 'txDs', 'txDf', 'devGpioChip', 'devSpiBus', 'spiSpeed'];

// Arguments that reach the module's refusals of bad input, for their
// members, used now and then in place of random ones (random values reach
// them only by rare chance): numbers the integer conversions would wrap,
// empty payloads, an empty transmit FIFO, and what the older variant cannot
// take (on the older radio).
const TOWARDS_REFUSALS = {
  'new Kavra': [() => [2 ** 32 + 22, 2 ** 32]],
  'Kavra.txDelay set': [() => [-1], () => [2 ** 32]],
  'Kavra.powerUp()': [() => [-1], () => [Infinity]],
  'Kavra.channel set': [() => [2 ** 32 + 7], () => [NaN]],
  'Kavra.send()': [() => [Buffer.alloc(0)]],
  'Kavra.write()': [() => [Buffer.alloc(0)]],
  'Kavra.sendAsync()': [() => [Buffer.alloc(0)]],
  'Kavra.writeAsync()': [() => [Buffer.alloc(0)]],
  'Kavra.writeAckPayload()': [() => [1, new Uint8Array(0)]],
  'Kavra.resend()': [() => []],
  'Kavra.dataRate set': [() => [kavra.DataRate.Kbps250]],
  'Kavra.withConfig()': [
    () => {
      const config = new kavra.RadioConfig();
      config.dataRate = kavra.DataRate.Kbps250;
      return [config];
    },
  ],
};
const OLDER_ONLY = new Set(['Kavra.dataRate set', 'Kavra.withConfig()']);

function makeValues(rng, world) {
  const randomBytes = (n) => {
    const bytes = Buffer.alloc(n);
    for (let i = 0; i < n; i += 1) bytes[i] = rng.int(256);
    return bytes;
  };

  function typedArray() {
    const Type = rng.pick(TYPED_ARRAYS);
    const length = rng.int(65);
    const array = new Type(length);
    const bytes = new Uint8Array(array.buffer);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = rng.int(256);
    return rng.chance(0.2) && length > 2 ? array.subarray(1, length - 1) : array;
  }

  function buffer() {
    const n = rng.int(65);
    switch (rng.int(5)) {
      case 0:
        return Buffer.alloc(n, rng.int(256));
      case 1: {
        // A view into the middle of a larger (pooled or shared) allocation.
        const whole = randomBytes(n + 16);
        return whole.subarray(8, 8 + n);
      }
      case 2:
        return new Uint8Array(new SharedArrayBuffer(n)).fill(rng.int(256));
      case 3:
        return new Uint8Array(n).fill(rng.int(256));
      default:
        return randomBytes(n);
    }
  }

  // A buffer handed out earlier, detached now: its memory belongs to no one.
  function detach() {
    const victim = world.recentBuffers[rng.int(world.recentBuffers.length)];
    if (victim && !(victim.buffer instanceof SharedArrayBuffer) && victim.buffer.byteLength > 0) {
      try {
        structuredClone(victim.buffer, { transfer: [victim.buffer] });
      } catch {
        // A pooled Buffer's memory may not be transferable; nothing to detach.
      }
      gc();
    }
  }

  function primitive() {
    switch (rng.int(7)) {
      case 0:
        return rng.pick(NUMBERS);
      case 1:
        return rng.int(2 ** 16) - 2 ** 15;
      case 2:
        return rng.pick(STRINGS);
      case 3:
        return rng.pick(BIGINTS);
      case 4:
        return rng.pick(SYMBOLS);
      case 5:
        return rng.chance(0.5);
      default:
        return rng.chance(0.5) ? null : undefined;
    }
  }

  function fieldObject(depth) {
    const object = rng.chance(0.2) ? Object.create(null) : {};
    for (const field of FIELDS) {
      if (!rng.chance(0.5)) continue;
      switch (rng.int(5)) {
        case 0:
          Object.defineProperty(object, field, {
            enumerable: true,
            get() {
              throw new HostileError(`getter of ${field}`);
            },
          });
          break;
        case 1:
          // Calls back into the module while its arguments are converted.
          Object.defineProperty(object, field, {
            enumerable: true,
            get() {
              if (depth === 0) world.reenter();
              return rng.pick([true, false, 0, 1, 8, undefined]);
            },
          });
          break;
        case 2:
          Object.defineProperty(object, field, {
            enumerable: true,
            get() {
              detach();
              return rng.chance(0.5);
            },
          });
          break;
        default:
          object[field] = depth === 0 && rng.chance(0.2) ? value(depth + 1) : primitive();
      }
    }
    return object;
  }

  function proxy(depth) {
    const target = rng.chance(0.5) ? fieldObject(depth + 1) : rng.pick(world.instances());
    const throwing = () => {
      throw new HostileError('proxy trap');
    };
    switch (rng.int(4)) {
      case 0:
        return new Proxy(target, {
          get: throwing,
          has: throwing,
          getOwnPropertyDescriptor: throwing,
          ownKeys: throwing,
          getPrototypeOf: throwing,
        });
      case 1:
        return new Proxy(target, { get: (t, key) => (FIELDS.includes(key) ? primitive() : undefined) });
      case 2: {
        const { proxy: revoked, revoke } = Proxy.revocable(target, {});
        revoke();
        world.revokedProxyUsed = true;
        return revoked;
      }
      default:
        return new Proxy(target, {});
    }
  }

  function value(depth = 0) {
    switch (rng.int(12)) {
      case 0:
      case 1:
      case 2:
        return primitive();
      case 3:
      case 4: {
        const bytes = buffer();
        world.recentBuffers[rng.int(8)] = bytes;
        return bytes;
      }
      case 5:
        return typedArray();
      case 6:
        return rng.pick([
          [],
          [1, 2, 3, 4, 5, 6],
          new Array(7),
          Array.from({ length: 64 }, () => rng.int(256)),
          new ArrayBuffer(rng.int(40)),
          new DataView(new ArrayBuffer(8)),
        ]);
      case 7:
      case 8:
        return fieldObject(depth);
      case 9:
        return depth < 2 ? proxy(depth) : primitive();
      case 10:
        return rng.pick(world.instances());
      default:
        return rng.pick([
          {},
          () => 1,
          new Date(0),
          /re/g,
          new Map(),
          Promise.resolve(1),
          Object.create(kavra.Kavra.prototype),
          Object.create(kavra.RadioConfig.prototype),
          kavra.PaLevel,
          kavra,
          globalThis,
        ]);
    }
  }

  return { value, primitive };
}

// The members that return Promises settled by the event loop, or start the
// delivery of events from it, and the well-formed calls of them that make
// them transmit (random arguments are mostly refused at once): a payload,
// its option, and an AbortSignal now and then.
const LOOP_MEMBERS = new Set(['sendAsync', 'resendAsync', 'writeAsync', 'startReceiving', 'receive']);
function wellFormed(name, rng, world) {
  const payload = () => {
    const bytes = Buffer.alloc(1 + rng.int(32));
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = rng.int(256);
    return bytes;
  };
  const options = () => (rng.chance(0.3) ? { signal: world.newSignal() } : undefined);
  switch (name) {
    case 'Kavra.sendAsync()':
      return [payload(), rng.chance(0.2), options()];
    case 'Kavra.writeAsync()':
      return [payload(), { askNoAck: rng.chance(0.2), startTx: rng.chance(0.8) }, options()];
    case 'Kavra.resendAsync()':
      return [options()];
    case 'Kavra.receive()':
      return [rng.chance(0.3) ? { signal: world.newSignal() } : undefined];
    default:
      return [];
  }
}

// Every callable thing the module exports, as { name, invoke(self, args) }.
function exportedMembers() {
  const members = [];
  for (const [className, Class] of Object.entries(kavra)) {
    if (typeof Class !== 'function') continue;
    if (!Class.prototype) {
      members.push({ name: className, className: null, kind: 'function', target: Class });
      continue;
    }
    members.push({ name: `new ${className}`, className, kind: 'construct', target: Class });
    const descriptors = Object.getOwnPropertyDescriptors(Class.prototype);
    for (const [name, d] of Object.entries(descriptors)) {
      if (name === 'constructor') continue;
      const loop = LOOP_MEMBERS.has(name);
      if (typeof d.value === 'function') members.push({ name: `${className}.${name}()`, className, kind: 'method', target: d.value, loop });
      if (d.get) members.push({ name: `${className}.${name} get`, className, kind: 'get', target: d.get });
      if (d.set) members.push({ name: `${className}.${name} set`, className, kind: 'set', target: d.set });
    }
  }
  return members;
}

// A short name of a value that runs none of its code (proxies and getters
// stay untouched).
function describe(value) {
  if (types.isProxy(value)) return 'Proxy';
  if (typeof value === 'symbol') return value.toString();
  if (typeof value === 'bigint') return `${value}n`;
  if (typeof value === 'string') return JSON.stringify(value.length > 20 ? `${value.slice(0, 20)}...` : value);
  if (value === null || typeof value !== 'object') return Object.is(value, -0) ? '-0' : String(value);
  if (typeof value === 'function') return `function ${value.name}`;
  if (ArrayBuffer.isView(value)) return `${Object.prototype.toString.call(value).slice(8, -1)}(${value.byteLength} bytes)`;
  if (Array.isArray(value)) return `Array(${value.length})`;
  return Object.prototype.toString.call(value).slice(8, -1);
}

// One object of each class that JavaScript can make, by class name; the
// FakeBle on the Kavra given.
function oneOfEachClass(radio) {
  return {
    Kavra: radio,
    FakeBle: new kavra.FakeBle(radio),
    RadioConfig: new kavra.RadioConfig(),
    BatteryService: new kavra.BatteryService(),
    TemperatureService: new kavra.TemperatureService(),
    UrlService: new kavra.UrlService(),
  };
}

// The module's instances to call members on, made afresh when a hostile
// call has put them beyond use (they stay usable: nothing here needs them
// in a particular state).
function makeWorld(rng) {
  const radio = openRadio({ topology: topologyWith((topology) => (topology.radios[1].variant = 'older')) });
  const byClass = { ...oneOfEachClass(radio), BlePayload: null };
  // A record the older variant refuses, until a hostile call changes it.
  byClass.RadioConfig.dataRate = kavra.DataRate.Kbps250;
  const world = {
    rng,
    byClass,
    // Radio B, of the older variant (set by blePayload).
    older: null,
    reentered: false,
    recentBuffers: [],
    revokedProxyUsed: false,
    instances: () => Object.values(byClass).filter((v) => v !== null),
    reenter: () => {},
    // The asynchronous calls not settled yet, the iterators of receive(),
    // the AbortControllers not aborted yet, and what receiving emitted.
    pending: [],
    iterators: [],
    controllers: [],
    events: { payload: 0, error: 0, badError: null },
    newSignal() {
      const controller = new AbortController();
      world.controllers.push(controller);
      return controller.signal;
    },
    // Every radio of the world counts its events; an 'error' without a
    // listener would be thrown from the event loop.
    adopt(radio) {
      radio.on('payload', () => { world.events.payload += 1; });
      radio.on('error', (error) => {
        world.events.error += 1;
        if (!(error instanceof Error && typeof error.code === 'string')) world.events.badError ??= String(error);
      });
      return radio;
    },
  };
  world.adopt(radio);
  return world;
}

// A BlePayload, as only FakeBle.read makes one: an advertisement sent by a
// second radio and received by the first.
function blePayload(world) {
  const sender = world.adopt(newRadio(RADIO_B));
  sender.begin();
  world.older = sender;
  const link = bleLink(sender, world.byClass.Kavra);
  link.advertiser.name = 'hostile';
  const service = new kavra.BatteryService();
  service.data = 42;
  link.advertiser.send(service.buffer);
  return receive(link) ?? null;
}

// Whether close() has released the world's radio (by any `this` that
// reached it).
function closed(radio) {
  try {
    return radio.isRx === undefined;
  } catch (error) {
    return error?.code === 'Closing';
  }
}

// A closed radio stays a while, so that hostile calls meet its refusals,
// then a new one (with its FakeBle) takes its place; so does the older one. Its line may still be
// held by a Kavra a hostile call made; then the next call tries again.
function reopenAfterClose(world) {
  if (closed(world.older) && world.rng.chance(0.05)) {
    try {
      const older = world.adopt(newRadio(RADIO_B));
      older.begin();
      world.older = older;
    } catch {
      // EBUSY, as below.
    }
  }
  if (!closed(world.byClass.Kavra) || !world.rng.chance(0.05)) return;
  try {
    const radio = world.adopt(newRadio());
    radio.begin();
    world.byClass.Kavra = radio;
    world.byClass.FakeBle = new kavra.FakeBle(radio);
  } catch {
    // EBUSY: tried again after the next call.
  }
}

function allowed(error, world) {
  if (error instanceof Error && typeof error.code === 'string' && error.code !== '') return true;
  // The engine itself refuses a revoked proxy the module asks about; that
  // exception is already pending and comes out unchanged.
  return world.revokedProxyUsed && error instanceof TypeError && /revoked/.test(error.message);
}

// The chips a world's radios drive, by the radio.
const CHIPS = [['byClass', '0.0'], ['older', '0.1']];
const radioOf = (world, which) => (which === 'byClass' ? world.byClass.Kavra : world.older);

// What a released radio's chip must look like.
function quiet(name) {
  const chip = sim.radio(name);
  const state = { ce: chip.ce, carrier: chip.carrier, pwrUp: (chip.register(0x00) & 0x02) !== 0 };
  return state.ce || state.carrier || state.pwrUp ? state : null;
}

// A Promise an asynchronous member returned, with what it settled with once
// it has.
function track(promise, name, call) {
  const state = { name, call, settled: false };
  state.done = promise.then(
    (value) => { Object.assign(state, { settled: true, value }); },
    (error) => { Object.assign(state, { settled: true, error, rejected: true }); },
  );
  return state;
}

// Microtasks only: a Promise the call settled itself has settled after
// these, and the event loop has not turned.
async function microtasks() {
  for (let i = 0; i < 4; i += 1) await null;
}

async function run(seed, calls) {
  const rng = generator(seed);
  const world = makeWorld(rng);
  world.byClass.BlePayload = blePayload(world);
  const { value } = makeValues(rng, world);
  const members = exportedMembers();
  // Each call's outcome, in order, summed up: the same seed, the same run.
  const digest = crypto.createHash('sha256');

  const thisFor = (member) => {
    if (member.className === 'Kavra' && !closed(world.older) && rng.chance(0.25)) return world.older;
    const right = world.byClass[member.className];
    if (right && rng.chance(0.8)) return right;
    return rng.pick([
      undefined, null, {}, 1, 'this', Symbol('this'), member.target, kavra[member.className]?.prototype,
      new Proxy(right ?? {}, {}), rng.pick(world.instances()), value(1),
    ]);
  };
  const argsFor = () => Array.from({ length: rng.int(5) }, () => value());

  function invoke(member, self, args) {
    switch (member.kind) {
      case 'construct':
        if (rng.chance(0.15)) return Reflect.apply(member.target, self, args);
        if (rng.chance(0.15)) return Reflect.construct(member.target, args, rng.pick([function Other() {}, kavra.Kavra, kavra.RadioConfig, kavra.UrlService]));
        return Reflect.construct(member.target, args);
      case 'get':
        return Reflect.apply(member.target, self, []);
      case 'set':
        return Reflect.apply(member.target, self, args.slice(0, 1).concat(args.length ? [] : [value()]));
      default:
        return Reflect.apply(member.target, self, args);
    }
  }

  // What an asynchronous call gave back is kept until the run awaits it:
  // a Promise, or receive()'s iterator.
  function keep(result, name, call) {
    if (types.isPromise(result)) {
      const state = track(result, name, call);
      world.pending.push(state);
      return state;
    }
    if (result !== null && typeof result === 'object' && typeof result.return === 'function' &&
        typeof result[Symbol.asyncIterator] === 'function') {
      world.iterators.push(result);
    }
    return null;
  }

  // How the calls ended: returned, or the code of what they threw (or their
  // Promise rejected with).
  const outcomes = { returned: 0 };
  const count = (what) => {
    outcomes[what] = (outcomes[what] ?? 0) + 1;
    digest.update(`${what};`);
  };
  let depth = 0;
  world.reenter = () => {
    if (depth > 0) return;
    depth += 1;
    world.reentered = true;
    try {
      const member = rng.pick(members);
      keep(invoke(member, thisFor(member), argsFor()), member.name, -1);
    } catch {
      // What the inner call throws is the inner call's business.
    } finally {
      depth -= 1;
    }
  };

  // A refusal changes nothing: unless a call made while the arguments were
  // converted talked to a chip, a refused call sent nothing.
  const REFUSALS = new Set(['InvalidArg', 'Busy', 'Closing']);
  function refusedQuietly(error) {
    const sent = REFUSALS.has(error.code) && !world.reentered ? trace(sim.log(), ['spi', 'ce']) : [];
    return sent.length === 0 ? null : `refused (${error.code}: ${error.message}) after sending ${sent.join(', ')}`;
  }

  function ended(error) {
    if (!allowed(error, world)) {
      return `threw ${error?.constructor?.name ?? typeof error} without a code: ${error?.message ?? String(error)}`;
    }
    // (A revoked proxy's TypeError, which the engine itself raised, has no code.)
    count(error.code ?? error.constructor.name);
    if (/no 250 kbps/.test(error.message)) count('refused250');
    return refusedQuietly(error);
  }

  // Lets the loop turn until every pending call has settled (their time
  // passes in virtual time), then checks how they ended; the iterators of
  // receive() end too.
  async function settleAll() {
    const states = world.pending.splice(0);
    const iterators = world.iterators.splice(0);
    let timer;
    const bound = new Promise((resolve) => { timer = setTimeout(resolve, 10_000, 'timeout'); });
    const all = Promise.all([...states.map((state) => state.done), ...iterators.map((it) => it.return().catch(() => {}))]);
    const won = await Promise.race([all, bound]);
    clearTimeout(timer);
    if (won === 'timeout') {
      const stuck = states.find((state) => !state.settled);
      return `${stuck?.name ?? 'receive()'} of call ${stuck?.call} never settled`;
    }
    for (const state of states) {
      digest.update(`${state.call}:`);
      if (!state.rejected) {
        count(`async ${typeof state.value}`);
        continue;
      }
      // The rejection is checked as a thrown error, but its call's traffic
      // is long gone from the log.
      if (!allowed(state.error, world)) {
        return `${state.name} of call ${state.call} rejected with ${state.error?.constructor?.name} without a code: ${state.error?.message ?? String(state.error)}`;
      }
      count(`async ${state.error.code}`);
    }
    if (world.events.badError) return `'error' emitted without a coded Error: ${world.events.badError}`;
    return null;
  }

  for (let n = 0; n < calls; n += 1) {
    world.revokedProxyUsed = false;
    world.reentered = false;
    sim.clearLog();
    const member = rng.pick(members);
    const towards = TOWARDS_REFUSALS[member.name] && rng.chance(0.2) ? rng.pick(TOWARDS_REFUSALS[member.name]) : null;
    let self = member.kind === 'construct' || member.kind === 'function' ? undefined : thisFor(member);
    if (towards && OLDER_ONLY.has(member.name) && !closed(world.older)) self = world.older;
    const args = towards ? towards() : member.loop && rng.chance(0.5) ? wellFormed(member.name, rng, world) : argsFor();
    fs.writeSync(2, `call ${n}: ${member.name} this=${describe(self)} (${args.map(describe).join(', ')})\n`);
    const open = CHIPS.map(([which]) => !closed(radioOf(world, which)));
    let violation = null;
    try {
      const state = keep(invoke(member, self, args), member.name, n);
      // A Promise the call settled itself (a refusal, an outcome known at
      // the start) is checked as its call; the others when the run awaits.
      if (state) await microtasks();
      if (state?.settled) {
        world.pending.splice(world.pending.indexOf(state), 1);
        violation = state.rejected ? ended(state.error) : (count(`async ${typeof state.value}`), null);
      } else {
        count('returned');
      }
    } catch (error) {
      violation = ended(error);
    }
    if (violation) return { violation, call: n };
    // A radio that this call closed is quiet at once.
    for (const [i, [which, chip]] of CHIPS.entries()) {
      if (!open[i] || !closed(radioOf(world, which)) || world.reentered) continue;
      const loud = quiet(chip);
      if (loud) return { violation: `closed, radio ${chip} was left ${JSON.stringify(loud)}`, call: n };
    }
    // Now and then an abort, of a call under way or queued, or of one that
    // has settled.
    if (world.controllers.length > 0 && rng.chance(0.05)) {
      world.controllers.splice(rng.int(world.controllers.length), 1)[0].abort(new HostileError('abort'));
    }
    // Now and then, and when much is pending, the loop turns.
    if (world.pending.length + world.iterators.length > 0 && (rng.chance(0.03) || world.pending.length > 8)) {
      const stuck = await settleAll();
      if (stuck) return { violation: stuck, call: n };
    }
    reopenAfterClose(world);
    if (n % 500 === 499) gc();
  }

  const stuck = await settleAll();
  if (stuck) return { violation: stuck, call: calls };
  // Receiving keeps a radio from collection, as a listening server.
  for (const [which] of CHIPS) {
    try {
      radioOf(world, which).stopReceiving();
    } catch {
      // Closed.
    }
  }
  outcomes.payloadEvents = world.events.payload;
  outcomes.errorEvents = world.events.error;
  return { calls, outcomes, digest: digest.digest('hex').slice(0, 16) };
}

// Once the run's objects are unreachable and collected (with turns of the
// event loop for deferred finalisers), no descriptor may be left open and
// both chips are quiet.
async function main() {
  const seed = Number(process.argv[2]) >>> 0;
  const calls = Number(process.argv[3] ?? 2000);
  let outcome;
  if (sim.timeModel() !== 'deterministic') {
    outcome = { violation: 'the run needs the deterministic time model: kavra-sim --deterministic node ...', call: 0 };
  } else {
    outcome = await run(seed, calls);
  }
  if (!outcome.violation) {
    // A few rounds usually do; under load a finaliser may wait for later ones.
    const open = () => sim.openDescriptors().filter((d) => !d.stale).length;
    await collectGarbageUntil(() => open() === 0);
    outcome.descriptorsAtEnd = open();
    const loud = CHIPS.map(([, chip]) => quiet(chip) && `${chip} ${JSON.stringify(quiet(chip))}`).filter(Boolean);
    if (loud.length > 0) outcome.violation = `after collection, radio ${loud.join(', ')}`;
  }
  fs.writeSync(2, `${JSON.stringify({ ...outcome, seed })}\n`);
  process.exitCode = outcome.violation ? 1 : 0;
}

if (require.main === module) main();

module.exports = { generator, oneOfEachClass };
