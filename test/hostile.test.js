'use strict';
// Hostile arguments: a seeded run of random calls of every exported member,
// the asynchronous ones awaited (helpers/reliability-hostile.js, in a
// process of its own in virtual event-loop time, so that a crash shows and
// a seed gives the same run every time; a refused call must have sent
// nothing, a closed radio must be quiet), every member with a `this` of the wrong kind, a Buffer whose
// memory goes away while its call converts the next argument, and random
// advertisements with a valid CRC put on the air for FakeBle.read.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const kavra = require('..');
const { sim, openRadio, blePair } = require('./helpers/radios');
const { trace, payloadsWritten } = require('./helpers/trace');
const { gc } = require('./helpers/gc');
const { generator, oneOfEachClass } = require('./helpers/reliability-hostile');
const air = require('./helpers/ble-air');
const { nodeOnSimulator, outcomeOf, withoutSimulator } = require('./helpers/process');

const ENGINE = path.join(__dirname, 'helpers', 'reliability-hostile.js');

// Fixed seeds, so that a failure here can be repeated with
// `npm run fuzz -- SEED CALLS`.
const SEEDS = [0x6b617672, 20250101];
const CALLS = 4000;

function runEngine(seed, calls) {
  const child = nodeOnSimulator([ENGINE, String(seed), String(calls)], {
    stdio: ['ignore', 'ignore', 'pipe'],
    maxBuffer: 256 * 1024 * 1024,
    env: withoutSimulator({ ...process.env, KAVRA_SIM_TIME: 'deterministic' }),
  });
  const tail = child.stderr.trim().split('\n').slice(-6).join('\n');
  return { child, outcome: outcomeOf(child.stderr), tail };
}

const digests = new Map();

for (const seed of SEEDS) {
  test(`${CALLS} random calls with seed ${seed} end in values or coded Errors`, () => {
    const { child, outcome, tail } = runEngine(seed, CALLS);
    digests.set(seed, outcome?.digest);
    assert.equal(child.signal, null, `the run was killed by ${child.signal}; its last lines:\n${tail}`);
    assert.ok(outcome, `the run ended without an outcome (status ${child.status}):\n${tail}`);
    assert.equal(outcome.violation, undefined, `${outcome.violation}\n${tail}`);
    assert.equal(child.status, 0);
    assert.equal(outcome.calls, CALLS);
    assert.ok(outcome.outcomes.returned > 0 && outcome.outcomes.InvalidArg > 0, JSON.stringify(outcome));
    // The run closed its radio and called members of the closed one, and
    // the older radio refused 250 kbps (each refusal sent nothing: the
    // engine checks every InvalidArg for traffic).
    assert.ok(outcome.outcomes.Closing > 0, JSON.stringify(outcome));
    assert.ok(outcome.outcomes.refused250 > 0, JSON.stringify(outcome));
    // The asynchronous members transmitted (their Promises resolved), and
    // the synchronous members met a pending one (each refusal sent nothing).
    assert.ok(outcome.outcomes['async boolean'] > 0, JSON.stringify(outcome));
    assert.ok(outcome.outcomes.Busy > 0, JSON.stringify(outcome));
    assert.equal(outcome.descriptorsAtEnd, 0, 'descriptors stayed open after collection');
  });
}

test('a seed gives the same run every time, the asynchronous calls included', () => {
  const [seed] = SEEDS;
  const { outcome, tail } = runEngine(seed, CALLS);
  assert.ok(outcome?.digest, tail);
  assert.equal(outcome.digest, digests.get(seed) ?? runEngine(seed, CALLS).outcome?.digest);
});

// One object of each class, and the ways `this` can be wrong.
test('every member refuses a `this` of the wrong kind with a coded Error and no traffic', () => {
  const objects = oneOfEachClass(openRadio({ begin: false }));
  for (const className of [...Object.keys(objects), 'BlePayload']) {
    const Class = kavra[className];
    const wrongs = [
      ['undefined', undefined],
      ['null', null],
      ['a number', 7],
      ['a plain object', {}],
      ['its prototype', Class.prototype],
      ['an object made from its prototype', Object.create(Class.prototype)],
      ['a proxy of an instance', new Proxy(objects[className] ?? {}, {})],
      ...Object.entries(objects)
        .filter(([other]) => other !== className)
        .map(([other, object]) => [`a ${other}`, object]),
    ];
    for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(Class.prototype))) {
      if (name === 'constructor') continue;
      const calls = [d.value, d.get, d.set].filter((f) => typeof f === 'function');
      for (const member of calls) {
        for (const [what, self] of wrongs) {
          sim.clearLog();
          assert.throws(
            () => Reflect.apply(member, self, [1, Buffer.alloc(6)]),
            (error) => error instanceof Error && error.code === 'InvalidArg' &&
              error.message.includes(`\`${className}\``),
            `${className}.${name} with ${what} as this`,
          );
          assert.deepEqual(trace(sim.log(), ['spi', 'ce']), []);
        }
      }
    }
  }
});

test('constructors refuse a call without new and a foreign new.target builds a working object', () => {
  for (const className of ['Kavra', 'RadioConfig', 'FakeBle', 'BatteryService', 'TemperatureService', 'UrlService']) {
    assert.throws(
      () => kavra[className](),
      (error) => error instanceof Error && typeof error.code === 'string',
      `${className} called as a function`,
    );
  }
  // The object carries a RadioConfig record under another prototype; the
  // class's own members still work on it.
  const made = Reflect.construct(kavra.RadioConfig, [], function Unrelated() {});
  const channel = Object.getOwnPropertyDescriptor(kavra.RadioConfig.prototype, 'channel').get;
  assert.equal(Reflect.apply(channel, made, []), 76);
});

test('a payload whose memory is released while write() converts its options never reaches the chip', () => {
  const radio = openRadio();
  radio.dynamicPayloads = true;
  const marker = 0xab;
  const payload = new Uint8Array(24).fill(marker);
  const options = {
    get askNoAck() {
      structuredClone(payload.buffer, { transfer: [payload.buffer] });
      gc();
      // Memory of the same size, taken by someone else.
      Buffer.alloc(24, 0x5c);
      return false;
    },
  };
  sim.clearLog();
  let error = null;
  try {
    radio.write(payload, options);
  } catch (e) {
    error = e;
  }
  // The payload bytes the write put into the transmit FIFO.
  const [written = null] = payloadsWritten();
  if (error) {
    assert.ok(error instanceof Error && typeof error.code === 'string', String(error));
  }
  // Either the bytes as they were when the call began, or none of them.
  if (written !== null && written.length > 0) {
    assert.deepEqual(written, Buffer.alloc(written.length, marker), `the chip got ${written.toString('hex')}`);
  }
});

// Random advertisements with a valid CRC-24, as they would be received on
// RF channel 2, and what the decoder must make of them: the fields an
// independent walk of their AD structures finds. A structure the decoder
// may treat as it likes (one that runs off the 32 bytes, a zero length, a
// service too short for its value) makes only the address comparable.
const SERVICE_UUIDS = [0x180f, 0x1809, 0xfeaa];

function randomAdvertisement(rng) {
  const plain = Buffer.alloc(32);
  for (let i = 0; i < 32; i += 1) plain[i] = rng.int(256);
  const n = rng.chance(0.8) ? 7 + rng.int(21) : rng.int(28);
  plain[0] = rng.chance(0.5) ? 0x42 : rng.int(256);
  plain[1] = n;
  let j = 8;
  while (j < 2 + n) {
    const length = rng.chance(0.1) ? rng.int(256) : rng.int(2 + n - j + 4);
    plain[j] = length;
    if (j + 1 < 32) plain[j + 1] = rng.pick([0x01, 0x08, 0x09, 0x0a, 0x16, 0x16, 0x16, rng.int(256)]);
    if (plain[j + 1] === 0x16 && j + 3 < 32) plain.writeUInt16LE(rng.pick(SERVICE_UUIDS), j + 2);
    j += length + 1;
  }
  air.crc24(plain.subarray(0, 2 + n)).copy(plain, 2 + n);
  return plain;
}

function expectedDecoding(plain) {
  const fields = { macAddress: plain.subarray(2, 8), shortName: null, txPower: null, battery: null, temperature: null, url: null };
  let regular = true;
  const end = 2 + plain[1];
  for (let j = 8; j < end; ) {
    const length = plain[j];
    if (length === 0 || j + length + 1 > 32) {
      regular = false;
      break;
    }
    const data = plain.subarray(j + 2, j + length + 1);
    const type = plain[j + 1];
    if (type === 0x08 || type === 0x09) {
      fields.shortName = new TextDecoder().decode(data.subarray(0, 10));
    } else if (type === 0x0a) {
      if (data.length === 0) regular = false;
      else fields.txPower = data.readInt8(0);
    } else if (type === 0x16) {
      const uuid = data.length >= 2 ? data.readUInt16LE(0) : null;
      if (uuid === null) regular = false;
      else if (uuid === 0x180f) {
        if (length < 4) regular = false;
        else fields.battery = plain.subarray(j, j + 5);
      } else if (uuid === 0x1809) {
        if (length < 7) regular = false;
        else fields.temperature = plain.subarray(j, j + 8);
      } else if (uuid === 0xfeaa) {
        const store = Buffer.alloc(18);
        plain.copy(store, 0, j, j + Math.min(length + 1, 18));
        fields.url = store.subarray(0, Math.min(store[0], 17) + 1);
      }
    }
    j += length + 1;
  }
  return { fields, regular };
}

function decoded(payload) {
  const buffer = (service) => (service === null ? null : Buffer.from(service.buffer));
  return {
    macAddress: Buffer.from(payload.macAddress),
    shortName: payload.shortName,
    txPower: payload.txPower,
    battery: buffer(payload.batteryCharge),
    temperature: buffer(payload.temperature),
    url: buffer(payload.url),
  };
}

test('random advertisements with a valid CRC decode to what their AD structures hold', () => {
  const { rx: radio, scanner } = blePair();
  const rng = generator(0x61647673);
  let regular = 0;
  for (let round = 0; round < 600; round += 1) {
    const plain = randomAdvertisement(rng);
    sim.transmit({ channel: 2, dataRate: 0, address: air.ACCESS_ADDRESS, payload: air.toAir(plain, 2), crcLength: 0 });
    sim.advance(1_000_000);
    assert.equal(radio.available(), true, `round ${round}: nothing arrived`);
    const payload = scanner.read();
    assert.notEqual(payload, null, `round ${round}: ${plain.toString('hex')} was refused`);
    const expected = expectedDecoding(plain);
    const actual = decoded(payload);
    if (expected.regular) {
      regular += 1;
      assert.deepEqual(actual, expected.fields, `round ${round}: ${plain.toString('hex')}`);
    } else {
      assert.deepEqual(actual.macAddress, expected.fields.macAddress, `round ${round}`);
    }
    // Reading the same payload again gives the same answer: nothing came
    // from memory the frame does not own.
    assert.deepEqual(decoded(payload), actual);
  }
  assert.ok(regular > 100, `only ${regular} advertisements were fully comparable`);
});
