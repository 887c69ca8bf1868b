'use strict';
// FakeBle on the event loop: sendAsync (the bytes, values and errors of
// send, through the radio's queue), decode() of received bytes, the
// advertiser loop and the scanner. The loops run in child programs in the
// simulator's virtual event-loop time (radio A advertises, radio B scans),
// so that seconds of advertising take a moment and give the same result
// every run; each child must end by itself, so a loop, timer or receiving
// radio left behind fails it by the spawn's timeout.

const test = require('node:test');
const assert = require('node:assert/strict');

const { FakeBle, BatteryService } = require('..');
const { sim, RADIO_A, blePair, receive } = require('./helpers/radios');
const { payloadsWritten } = require('./helpers/trace');
const { nodeOnSimulator, withoutSimulator } = require('./helpers/process');
const air = require('./helpers/ble-air');

const BATTERY = (() => {
  const battery = new BatteryService();
  battery.data = 87;
  return battery.buffer;
})();
const TOO_LONG = Buffer.alloc(19, 0x01); // one byte beyond the 18 of a bare advertisement
const W_TX_PAYLOAD = 0xa0;

// What a call threw or rejected with, as { message, code }.
async function outcome(call) {
  try {
    return { value: await call() };
  } catch (error) {
    assert.ok(error instanceof Error, `${error} is an Error`);
    return { message: error.message, code: error.code };
  }
}

const payloadWrites = () =>
  sim.log().filter((e) => e.kind === 'spi' && e.device === RADIO_A.spidev && e.tx[0] === W_TX_PAYLOAD);

test('sendAsync hands the radio the bytes send does and resolves with its value', async (t) => {
  const SETUPS = [
    ['no name, no TX power', () => {}],
    ['a name and the TX power', (ble) => { ble.name = 'kavra'; ble.showPaLevel = true; }],
  ];
  for (const [what, setup] of SETUPS) {
    await t.test(what, async () => {
      // The same advertisement on each channel, first by send, then by sendAsync.
      const bySend = [];
      {
        const { advertiser } = blePair();
        setup(advertiser);
        for (let hop = 0; hop < 3; hop++) {
          assert.equal(advertiser.send(BATTERY), true);
          advertiser.hopChannel();
        }
        bySend.push(...payloadsWritten());
      }
      const link = blePair();
      setup(link.advertiser);
      for (const [i, channel] of [2, 26, 80].entries()) {
        sim.clearLog();
        sim.clearCapture();
        assert.equal(await link.advertiser.sendAsync(BATTERY), true, `channel ${channel}`);
        assert.deepEqual(payloadsWritten(), [bySend[i]], `channel ${channel}`);
        const [packet] = sim.capture();
        assert.equal(packet.channel, channel);
        // The scanner on the same channel decodes it.
        const heard = receive(link);
        assert.equal(heard.batteryCharge.data, 87);
        assert.equal(heard.shortName, link.advertiser.name);
        link.advertiser.hopChannel();
        link.scanner.hopChannel();
      }
    });
  }
});

test('sendAsync settles as send returns and throws, and sends nothing when it cannot', async (t) => {
  // [what, setup of the pair, the service data, the options]
  const CASES = [
    ['an advertisement that does not fit', () => {}, TOO_LONG],
    ['a name that leaves too little room', (link) => { link.advertiser.name = 'ten bytes!'; }, Buffer.alloc(9)],
    ['service data that is no Uint8Array', () => {}, 'battery'],
    ['a Float64Array', () => {}, new Float64Array(2)],
    ['the receive role', (link) => link.tx.asRx(), BATTERY],
    ['a failed read of RF_CH', () => sim.inject({ fault: 'spiMessage', nth: 0, device: RADIO_A.spidev }), BATTERY],
    ['a closed radio', (link) => link.tx.close(), BATTERY],
  ];
  for (const [what, setup, data] of CASES) {
    await t.test(what, async () => {
      const expected = (() => {
        const link = blePair();
        setup(link);
        return outcome(() => link.advertiser.send(data));
      })();
      const link = blePair();
      setup(link);
      const got = await outcome(() => link.advertiser.sendAsync(data));
      sim.clearFaults();
      assert.deepEqual(got, await expected);
      if (got.value !== true) assert.deepEqual(payloadWrites(), [], 'nothing was queued');
    });
  }

  await t.test('options of the wrong kind, and an aborted signal', async () => {
    const { advertiser } = blePair();
    const OPTIONS = [
      [5, 'Failed to convert napi value Number into TransmitOptions: an object was expected', 'ObjectExpected'],
      [{ signal: 'stop' }, 'Failed to convert napi value String into an AbortSignal on TransmitOptions.signal', 'ObjectExpected'],
    ];
    for (const [options, message, code] of OPTIONS) {
      assert.deepEqual(await outcome(() => advertiser.sendAsync(BATTERY, options)), { message, code });
    }
    const reason = new Error('stopped');
    assert.equal(await advertiser.sendAsync(BATTERY, { signal: AbortSignal.abort(reason) }).catch((e) => e), reason);
    assert.deepEqual(payloadWrites(), []);
  });

  await t.test('a `this` of another kind throws at once', () => {
    assert.throws(() => FakeBle.prototype.sendAsync.call({}, BATTERY), { code: 'InvalidArg', message: /`FakeBle`/ });
  });
});

test('while a sendAsync is pending the FakeBle waits its turn and its synchronous members are refused', async () => {
  const link = blePair();
  const { advertiser, tx } = link;
  // The chips' time runs on while the checks below run: the capture starts
  // before the first packet can leave the air.
  sim.clearCapture();
  const first = tx.sendAsync(Buffer.alloc(32, 0x55));
  const queued = advertiser.sendAsync(BATTERY);
  const aborted = new AbortController();
  const dropped = advertiser.sendAsync(BATTERY, { signal: aborted.signal });
  aborted.abort();
  for (const [name, call] of [
    ['channel', () => advertiser.channel],
    ['decode on the radio\'s channel', () => advertiser.decode(Buffer.alloc(32))],
    ['lenAvailable', () => advertiser.lenAvailable(BATTERY)],
    ['read', () => advertiser.read()],
  ]) {
    assert.throws(call, { code: 'Busy' }, name);
  }
  // Byte work only: allowed.
  assert.equal(advertiser.decode(Buffer.alloc(32), 37), null);
  assert.equal(advertiser.radio, tx);
  assert.deepEqual(await Promise.allSettled([first, queued, dropped]).then((r) => r.map((s) => s.status)),
    ['fulfilled', 'fulfilled', 'rejected']);
  const packets = sim.capture();
  assert.equal(packets.length, 2, 'the aborted one never went out');
  assert.deepEqual(packets[0].payload, Buffer.alloc(32, 0x55));
  assert.deepEqual(air.fromAir(packets[1].payload, 2).subarray(11, 16), BATTERY);
});

test('decode() and channel: a received payload with the whitening of its channel', async (t) => {
  const link = blePair();
  link.advertiser.name = 'chan';
  const BLE = [[37, 2], [38, 26], [39, 80]];
  for (const [ble, rf] of BLE) {
    await t.test(`channel ${ble}`, () => {
      assert.equal(link.advertiser.channel, ble);
      assert.equal(link.tx.channel, rf);
      assert.equal(link.advertiser.send(BATTERY), true);
      sim.advance(1e6);
      const data = link.rx.read();
      for (const [other] of BLE) {
        const payload = link.scanner.decode(data, other);
        if (other === ble) assert.equal(payload.shortName, 'chan');
        else assert.equal(payload, null, `decoded with channel ${other}'s whitening`);
      }
      // Without a channel, the radio's own; a short Buffer counts as zeros after it.
      assert.equal(link.scanner.decode(data).batteryCharge.data, 87);
      // 25 bytes: header, address, flags, name, battery and CRC.
      assert.equal(link.scanner.decode(data.subarray(0, 25), ble).shortName, 'chan');
      assert.equal(link.scanner.decode(data.subarray(0, 24), ble), null, 'the CRC is cut short');
      link.advertiser.hopChannel();
      link.scanner.hopChannel();
    });
  }
  await t.test('refusals, and a channel that is no advertising channel', () => {
    for (const channel of [36, 40, 0]) {
      assert.throws(() => link.scanner.decode(Buffer.alloc(32), channel),
        { code: 'InvalidArg', message: `A BLE advertising channel is 37, 38 or 39, got ${channel}` });
    }
    assert.throws(() => link.scanner.decode([1, 2, 3], 37), { code: 'InvalidArg' });
    link.tx.channel = 76;
    assert.equal(link.advertiser.channel, null);
  });
});

// ---- The advertiser and the scanner, in virtual event-loop time ----

const VIRTUAL = withoutSimulator({ ...process.env, KAVRA_SIM_TIME: 'deterministic' });
const RADIOS = JSON.stringify(require.resolve('./helpers/radios'));
const KAVRA = JSON.stringify(require.resolve('..'));

// A child program: `body` runs after radios A and B were set up as
// advertiser and scanner (`link`); ms() is the virtual time since then, at(ns)
// a time of the simulator's since then. What it prints last, as JSON, is its
// result.
function child(body) {
  const program = `
    const { sim, blePair } = require(${RADIOS});
    const kavra = require(${KAVRA});
    const link = blePair();
    const out = (value) => console.log(JSON.stringify(value));
    const T0 = sim.now();
    const at = (ns) => (ns - T0) / 1e6;
    const ms = () => at(sim.now());
    (async () => { ${body} })().catch((error) => { console.log(JSON.stringify({ failed: error.message, code: error.code })); });
  `;
  const r = nodeOnSimulator(['-e', program], { timeout: 30000, env: VIRTUAL });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  const result = JSON.parse(r.stdout.trim().split('\n').at(-1));
  assert.equal(result.failed, undefined, `${result.failed} (${result.code})`);
  return { result, stdout: r.stdout };
}

test('advertise() sends on the three channels at each interval without blocking the loop', async (t) => {
  const ADVERTISE = `
    const stop = new AbortController();
    let ticks = 0;
    const ticker = setInterval(() => ticks++, 1);
    const battery = new kavra.BatteryService();
    const calls = [];
    const done = link.advertiser.advertise((event) => {
      calls.push([event, ms()]);
      battery.data = event;
      return battery.buffer;
    }, { interval: 50, signal: stop.signal });
    setTimeout(() => stop.abort(), 1010);
    const events = await done;
    const stopped = ms();
    clearInterval(ticker);
    const sleeps = sim.log().filter((e) => e.kind === 'sleep').map((e) => e.ns);
    const packets = sim.capture().map((p) => ({ t: at(p.start), channel: p.channel, source: p.source,
      event: link.scanner.decode(p.payload, { 2: 37, 26: 38, 80: 39 }[p.channel])?.batteryCharge?.data }));
    out({ events, calls, stopped, ticks, sleeps: [...new Set(sleeps)], packets, channel: link.tx.channel });
  `;
  const { result, stdout } = child(ADVERTISE);

  await t.test('one advertisement per channel, 37, 38, 39, every interval', () => {
    // Events at 0, 50, ..., 1000 ms.
    assert.equal(result.events, 21);
    assert.deepEqual(result.calls.map(([event]) => event), [...Array(21).keys()]);
    assert.equal(result.packets.length, 3 * 21);
    for (const [i, packet] of result.packets.entries()) {
      const event = Math.floor(i / 3);
      assert.equal(packet.channel, [2, 26, 80][i % 3], `packet ${i}`);
      assert.equal(packet.source, RADIO_A.spidev);
      assert.equal(packet.event, event, `packet ${i} carries its event's data`);
      const [, calledAt] = result.calls[event];
      assert.ok(packet.t >= calledAt && packet.t < calledAt + 3, `packet ${i} at ${packet.t} ms, its event at ${calledAt}`);
    }
    // Never early; late by less than libuv's millisecond and the event's own sends.
    for (const [event, [, at]] of result.calls.entries()) {
      const late = at - 50 * event;
      assert.ok(late >= 0 && late < 1.5, `event ${event} at ${at} ms`);
    }
    // The hops leave the radio where it began.
    assert.equal(result.channel, 2);
  });

  await t.test('the loop kept turning: only the CE pulses slept', () => {
    assert.deepEqual(result.sleeps, [10000], 'the JavaScript thread slept 10 us per packet and nothing else');
    assert.ok(result.ticks >= 900, `a 1 ms interval ran ${result.ticks} times in a second`);
  });

  await t.test('the abort ends it between events, at once', () => {
    assert.ok(result.stopped >= 1010 && result.stopped < 1011.5, `stopped at ${result.stopped} ms`);
    assert.match(stdout, /^\{"events":21,/m);
  });
});

test('advertise() settles: an abort during a send resolves, a failure rejects', async (t) => {
  // [what, the program, its result]
  const CASES = [
    ['an abort while a send is under way', `
      const stop = new AbortController();
      const done = link.advertiser.advertise(new Uint8Array([2, 1, 6]), { signal: stop.signal });
      queueMicrotask(() => stop.abort());
      out({ value: await done, pending: link.tx.getFifoState(true) });`,
    { value: 0, pending: 1 }],
    ['a signal aborted before', `
      out({ value: await link.advertiser.advertise(new Uint8Array(3), { signal: AbortSignal.abort() }), sent: sim.capture().length });`,
    { value: 0, sent: 0 }],
    ['service data that grows too long', `
      const done = link.advertiser.advertise((event) => new Uint8Array(16 + event), { interval: 20 });
      out(await done.catch((e) => ({ message: e.message, code: e.code, sent: sim.capture().length })));`,
    { message: 'The service data does not fit in an advertisement: 1 bytes too many', code: 'InvalidArg', sent: 9 }],
    ['the radio closed meanwhile', `
      const done = link.advertiser.advertise(new Uint8Array(3), { interval: 20 });
      setTimeout(() => link.tx.close(), 30);
      out(await done.catch((e) => ({ code: e.code, sent: sim.capture().length })));`,
    { code: 'Closing', sent: 6 }],
    ['a second advertise() on the same FakeBle', `
      const stop = new AbortController();
      const first = link.advertiser.advertise(new Uint8Array(3), { signal: stop.signal });
      const second = await link.advertiser.advertise(new Uint8Array(3)).catch((e) => e.code);
      stop.abort();
      out({ second, first: await first });`,
    { second: 'Busy', first: 0 }],
    ['options of the wrong kind', `
      const codes = [];
      for (const args of [[5], [new Uint8Array(3), 5], [new Uint8Array(3), { interval: -1 }],
        [new Uint8Array(3), { interval: NaN }], [new Uint8Array(3), { signal: {} }], [() => 'no bytes', {}]]) {
        codes.push(await link.advertiser.advertise(...args).then(() => 'resolved', (e) => e.code));
      }
      out({ codes, sent: sim.capture().length });`,
    { codes: ['InvalidArg', 'ObjectExpected', 'InvalidArg', 'InvalidArg', 'ObjectExpected', 'InvalidArg'], sent: 0 }],
  ];
  for (const [what, body, expected] of CASES) {
    await t.test(what, () => assert.deepEqual(child(body).result, expected));
  }
  await t.test('a `this` of another kind throws at once', () => {
    for (const member of ['advertise', 'scan', 'startScanning', 'stopScanning']) {
      assert.throws(() => FakeBle.prototype[member].call({}), { code: 'InvalidArg', message: /`FakeBle`/ }, member);
    }
  });
});

// ---- The scanner: on the radio's receive events ----

const RECEIVE_EVENTS = 'startReceiving' in require('..').Kavra.prototype;
const NO_EVENTS = !RECEIVE_EVENTS && 'the radio has no receive events (startReceiving) yet';

const SCAN_SETUP = `
  const stop = new AbortController();
  const temperature = new kavra.TemperatureService();
  const advertising = link.advertiser.advertise((event) => {
    temperature.data = event;
    return temperature.buffer;
  }, { interval: 20, signal: stop.signal });
`;

test('the scanner hops the channels and names each advertisement\'s channel', { skip: NO_EVENTS }, async (t) => {
  const { result } = child(`${SCAN_SETUP}
    const heard = [];
    link.scanner.on('advertisement', ({ channel, payload }) => heard.push([ms(), channel, payload.temperature.data]));
    link.scanner.startScanning({ dwell: 100 });
    const scanning = [link.scanner.scanning, link.rx.receiving];
    setTimeout(() => {
      link.scanner.stopScanning();
      stop.abort();
    }, 610);
    await advertising;
    out({ heard, scanning, after: [link.scanner.scanning, link.rx.receiving] });
  `);
  await t.test('every advertisement of the dwell\'s channel, decoded', () => {
    assert.deepEqual(result.scanning, [true, true]);
    assert.deepEqual(result.after, [false, false]);
    // 100 ms on 37, then 38, 39, 37, ...: five events of 20 ms per dwell.
    const byDwell = [];
    for (const heard of result.heard) (byDwell[Math.floor(heard[0] / 100)] ??= []).push(heard);
    const channels = byDwell.map((heard) => [...new Set(heard.map(([, channel]) => channel))]);
    assert.deepEqual(channels.slice(0, 6), [[37], [38], [39], [37], [38], [39]], JSON.stringify(result.heard));
    for (const heard of byDwell.slice(0, 6)) assert.equal(heard.length, 5);
    const events = result.heard.map(([, , data]) => data);
    assert.deepEqual(events, [...events].sort((a, b) => a - b), 'in order, each once');
    assert.equal(new Set(events).size, events.length);
  });
});

test('scan() iterates the advertisements and stops on break and abort', { skip: NO_EVENTS }, async (t) => {
  const CASES = [
    ['break after five', `
      const got = [];
      for await (const { channel, payload } of link.scanner.scan({ dwell: 50 })) {
        got.push([channel, payload.temperature.data]);
        if (got.length === 5) break;
      }
      const after = [link.scanner.scanning, link.rx.receiving];
      stop.abort();
      await advertising;
      out({ got: got.length, channels: [...new Set(got.map(([c]) => c))], after });`,
    (r) => {
      assert.equal(r.got, 5);
      assert.deepEqual(r.after, [false, false]);
    }],
    ['an abort throws the AbortError', `
      const abortScan = new AbortController();
      setTimeout(() => abortScan.abort(), 200);
      let got = 0;
      const error = await (async () => {
        for await (const item of link.scanner.scan({ signal: abortScan.signal })) got++;
      })().catch((e) => e);
      stop.abort();
      await advertising;
      out({ name: error.name, got, after: [link.scanner.scanning, link.rx.receiving] });`,
    (r) => {
      assert.equal(r.name, 'AbortError');
      assert.ok(r.got >= 5, `${r.got} before the abort`);
      assert.deepEqual(r.after, [false, false]);
    }],
    ['a failed read while scanning is an error event, and scanning stops', `
      const errors = [];
      link.scanner.on('error', (e) => errors.push(e.message));
      link.scanner.startScanning({ dwell: 100 });
      setTimeout(() => sim.inject({ fault: 'spiMessage', nth: 0, device: '0.1' }), 50);
      await new Promise((resolve) => setTimeout(resolve, 100));
      sim.clearFaults();
      stop.abort();
      await advertising;
      out({ errors, after: [link.scanner.scanning, link.rx.receiving] });`,
    (r) => {
      assert.deepEqual(r.errors, ['Spi(Other)']);
      assert.deepEqual(r.after, [false, false]);
    }],
    ['a listener that throws: its exception, not an error event, and the scan goes on', `
      const errors = [];
      const uncaught = [];
      process.on('uncaughtException', (e) => uncaught.push(e.message));
      link.scanner.on('error', (e) => errors.push(e.message));
      link.scanner.once('advertisement', () => { throw new Error('a listener bug'); });
      let heard = 0;
      link.scanner.on('advertisement', () => heard++);
      link.scanner.startScanning({ dwell: 100 });
      await new Promise((resolve) => setTimeout(resolve, 150));
      const scanning = link.scanner.scanning;
      link.scanner.stopScanning();
      stop.abort();
      await advertising;
      out({ errors, uncaught, heard, scanning });`,
    (r) => {
      assert.deepEqual(r.errors, []);
      assert.deepEqual(r.uncaught, ['a listener bug']);
      assert.equal(r.scanning, true);
      assert.ok(r.heard >= 4, `${r.heard} heard after it`);
    }],
  ];
  for (const [what, body, check] of CASES) {
    await t.test(what, () => check(child(`${SCAN_SETUP}${body}`).result));
  }
});

test('startScanning and scan() start at the call, refuse what they cannot do and leave nothing behind', async (t) => {
  await t.test('scan() starts at once; return() before any value stops it', async () => {
    const { scanner, rx } = blePair();
    const iterator = scanner.scan({ dwell: 10 });
    assert.deepEqual([scanner.scanning, rx.receiving], [true, true]);
    assert.deepEqual(await iterator.return(), { done: true, value: undefined });
    assert.deepEqual([scanner.scanning, rx.receiving], [false, false]);
  });

  await t.test('a scan of a radio that was receiving already leaves it receiving', () => {
    const { scanner, rx } = blePair();
    rx.startReceiving();
    scanner.startScanning();
    scanner.startScanning({ dwell: 5 });
    scanner.stopScanning();
    assert.deepEqual([scanner.scanning, rx.receiving], [false, true]);
    rx.stopReceiving();
  });

  // [what, setup of the pair, the call, the error's code]
  const REFUSALS = [
    ['a dwell of 0 ms', () => {}, (ble) => ble.startScanning({ dwell: 0 }), 'InvalidArg'],
    ['a dwell that is no number', () => {}, (ble) => ble.scan({ dwell: '10' }), 'InvalidArg'],
    ['options that are no object', () => {}, (ble) => ble.startScanning(100), 'ObjectExpected'],
    ['a transmission pending on the radio', (link) => { link.rx.asTx(); link.rx.sendAsync(Buffer.alloc(32)).catch(() => {}); }, (ble) => ble.startScanning(), 'Busy'],
    ['a closed radio', (link) => link.rx.close(), (ble) => ble.scan(), 'Closing'],
    ['a signal aborted before', () => {}, (ble) => ble.scan({ signal: AbortSignal.abort() }), 'ABORT_ERR'],
  ];
  for (const [what, setup, call, code] of REFUSALS) {
    await t.test(what, () => {
      const link = blePair();
      setup(link);
      sim.clearLog();
      assert.throws(() => call(link.scanner), { code });
      assert.equal(link.scanner.listenerCount('advertisement'), 0);
      if (code !== 'Closing' && code !== 'Busy') assert.deepEqual([link.scanner.scanning, link.rx.receiving], [false, false]);
      assert.deepEqual(sim.log().filter((e) => e.kind === 'spi' && e.tx[0] >= 0x20 && e.tx[0] < 0x40), [], 'no register written');
      link.rx.close();
    });
  }
});
