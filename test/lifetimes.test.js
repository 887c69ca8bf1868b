'use strict';
// Lifetimes of the module's objects: descriptors go with their Kavra at
// garbage collection, a FakeBle keeps its Kavra alive, records and service
// objects leave memory flat however many are made, and objects alive when
// their environment ends (a worker, the process) are released without harm.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const kavra = require('..');
const {
  sim, RADIO_A, RADIO_B, openRadio, newRadio, bleAdvertiser, bleLink, receive,
} = require('./helpers/radios');
const { collectGarbage, collectGarbageUntil, underAddressSanitizer } = require('./helpers/gc');
const { trafficOf } = require('./helpers/trace');
const { ROOT, SIM_LIBRARY, nodeOnSimulator, compileTestProgram } = require('./helpers/process');

const openFds = () => fs.readdirSync('/proc/self/fd').length;
const liveDescriptors = () => sim.openDescriptors().filter((d) => !d.stale);

// One chip with room for a thousand CE lines, so that a thousand Kavra
// objects can hold their lines at the same time.
const WIDE_BOARD = {
  gpiochips: [{ number: 0, lines: 1024 }],
  radios: [{ spidev: '0.0', ce: { line: 22 } }],
};
const BATCH = 1000;

test('10,000 Kavra objects made and dropped leave no descriptor open', async () => {
  sim.reset(WIDE_BOARD);
  await collectGarbage();
  const fdsBefore = openFds();
  let most = 0;
  for (let batch = 0; batch < 10; batch += 1) {
    for (let i = 0; i < BATCH; i += 1) {
      // Nothing keeps the object; its line is free again once it is collected.
      new kavra.Kavra(i + 1, 0);
    }
    most = Math.max(most, liveDescriptors().length);
    await collectGarbage();
    assert.deepEqual(liveDescriptors(), [], `after batch ${batch}`);
  }
  assert.ok(most >= BATCH, 'each object held its descriptors while alive');
  assert.equal(openFds(), fdsBefore, 'descriptors of the process');
});

test('a FakeBle keeps its Kavra alive across garbage collection, and lets it go with itself', async () => {
  sim.reset();
  await collectGarbage();
  let { advertiser: ble, radio } = bleAdvertiser();
  await collectGarbage(8);
  assert.notEqual(radio.deref(), undefined, 'the Kavra was collected under its FakeBle');
  assert.equal(liveDescriptors().length, 3);
  assert.equal(ble.send(Buffer.from([0x02, 0x01, 0x06])), true);

  ble = null;
  await collectGarbage(8);
  assert.equal(radio.deref(), undefined, 'the Kavra outlived its FakeBle');
  assert.deepEqual(liveDescriptors(), []);
});

// A Kavra that holds its FakeBle in turn (a listener that uses it, a
// property) goes with it all the same: nothing of the pair is a root.
test('a Kavra and its FakeBle that refer to each other are collected together', async () => {
  for (const [how, link] of [
    ['a listener', (radio, ble) => radio.on('payload', () => ble.name)],
    ['a property', (radio, ble) => { radio.ble = ble; }],
  ]) {
    sim.reset();
    await collectGarbage();
    (() => {
      const radio = newRadio();
      link(radio, new kavra.FakeBle(radio));
    })();
    assert.ok(await collectGarbageUntil(() => liveDescriptors().length === 0), how);
  }
});

// Whether this process runs under valgrind's memcheck, whose preloaded
// library is mapped into it.
const underMemcheck = () => /vgpreload_memcheck/.test(fs.readFileSync('/proc/self/maps', 'utf8'));

// Node-API runs the finalisers of dropped objects from the event loop, so the
// cycles give it a turn now and then, as any long-running program does.
test('a million create and drop cycles of records and service objects leave memory flat', async (t) => {
  const radio = openRadio({ wiring: RADIO_B });
  const [payload, urlPayload] = blePayloads(radio);
  const kinds = [
    () => {
      const config = new kavra.RadioConfig();
      config.txAddress = Buffer.from([1, 2, 3, 4, 5]);
    },
    () => kavra.bleConfig(),
    () => {
      new kavra.BatteryService().data = 1;
    },
    () => {
      new kavra.TemperatureService().data = 21.5;
    },
    () => {
      new kavra.UrlService().data = 'https://example.com/';
    },
    // Each of these getters makes a new service object from native code.
    () => payload.batteryCharge,
    () => payload.temperature,
    () => urlPayload.url,
  ];
  const CYCLES = 1_000_000;
  const WARM_UP = 100_000;
  let settled = 0;
  for (let i = 0; i < CYCLES; i += 1) {
    kinds[i % kinds.length]();
    if (i % 1000 === 999) await new Promise((resolve) => setImmediate(resolve));
    if (i === WARM_UP) {
      await collectGarbage();
      settled = process.memoryUsage().rss;
    }
  }
  await collectGarbage();
  const growth = process.memoryUsage().rss - settled;
  const grown = `RSS grew by ${(growth / 1048576).toFixed(1)} MiB`;
  // AddressSanitizer and valgrind's memcheck hold freed memory back to catch
  // late uses of it (and memcheck's shadow memory grows with every address
  // the heap has used), so there the cycles are checked for memory errors
  // only.
  if (underAddressSanitizer()) t.diagnostic(`${grown} (freed memory held by AddressSanitizer)`);
  else if (underMemcheck()) t.diagnostic(`${grown} (freed memory held by valgrind's memcheck)`);
  else assert.ok(growth < 6 * 1024 * 1024, grown);
});

// Two advertisements, one with a battery level and a temperature, one with a
// URL, as a FakeBle on a second radio sends them and this radio receives them.
function blePayloads(radio) {
  const sender = newRadio();
  sender.begin();
  const link = bleLink(sender, radio);
  const battery = new kavra.BatteryService();
  const temperature = new kavra.TemperatureService();
  const url = new kavra.UrlService();
  url.data = 'https://x.org';
  const received = [Buffer.concat([battery.buffer, temperature.buffer]), url.buffer].map((data) => {
    assert.equal(link.advertiser.send(data), true);
    return receive(link);
  });
  assert.ok(received[0].batteryCharge && received[0].temperature && received[1].url);
  return received;
}

test('objects alive when a worker ends are released with it', async () => {
  sim.reset();
  await collectGarbage();
  const worker = new Worker(
    `
    const { parentPort } = require('node:worker_threads');
    const kavra = require(${JSON.stringify(ROOT)});
    const radio = new kavra.Kavra(22, 0);
    globalThis.kept = [radio, new kavra.FakeBle(radio), new kavra.RadioConfig(), new kavra.UrlService()];
    parentPort.postMessage('made');
    `,
    { eval: true },
  );
  const [message] = await Promise.all([
    new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.equal(message, 'made');
  assert.deepEqual(liveDescriptors(), [], 'the worker left descriptors open');
  // The main thread's module is untouched by the worker's end.
  const radio = newRadio();
  radio.begin();
  assert.equal(radio.channel, 76);
});

test('a process that ends with a FakeBle and its Kavra alive exits cleanly', () => {
  const program = `
    const kavra = require(${JSON.stringify(ROOT)});
    const radio = new kavra.Kavra(22, 0);
    radio.begin();
    globalThis.kept = [new kavra.FakeBle(radio), new kavra.FakeBle(radio), new kavra.RadioConfig()];
  `;
  const child = nodeOnSimulator(['-e', program]);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
});

// ---- A released radio goes quiet ----

// What a released radio A must look like: CE low, no carrier, PWR_UP clear.
function assertQuiet(where) {
  const chip = sim.radio(RADIO_A.spidev);
  assert.deepEqual(
    { ce: chip.ce, carrier: chip.carrier, pwrUp: (chip.register(0x00) & 0x02) !== 0 },
    { ce: false, carrier: false, pwrUp: false },
    where,
  );
}

// The radio's roles a release must end. A setup runs in this thread or, as
// source, in a worker, with `kavra` and `sim` in scope either way; `busy` is
// checked before the release, so that each case shows the radio was busy.
const BUSY_ROLES = [
  {
    name: 'a carrier',
    setup: (radio) => {
      radio.startCarrierWave(kavra.PaLevel.Max, 40);
      sim.advance(1e6);
    },
    busy: (chip) => chip.carrier && chip.ce,
  },
  {
    name: 'the receive role',
    setup: (radio) => {
      radio.openRxPipe(1, Buffer.from([1, 2, 3, 4, 5]));
      radio.asRx();
      sim.advance(1e6);
    },
    busy: (chip) => chip.mode === 'rx' && chip.ce,
  },
];

// The ways a worker ends with the radio still referenced.
const WORKER_ENDINGS = [
  { name: 'process.exit(3)', source: 'process.exit(3);', exitCode: 3 },
  { name: 'terminate()', source: 'setInterval(() => {}, 1000);', terminate: true, exitCode: 1 },
  { name: 'its last turn', source: 'globalThis.kept = radio;', exitCode: 0 },
];

for (const role of BUSY_ROLES) {
  for (const ending of WORKER_ENDINGS) {
    test(`a worker that ends by ${ending.name} with ${role.name} leaves the radio quiet`, async () => {
      sim.reset();
      const worker = new Worker(
        `
        const { parentPort } = require('node:worker_threads');
        const kavra = require(${JSON.stringify(ROOT)});
        const sim = require(${JSON.stringify(`${ROOT}/sim`)});
        const radio = new kavra.Kavra(22, 0);
        radio.begin();
        sim.advance(5e6);
        (${role.setup})(radio);
        const chip = sim.radio('0.0');
        parentPort.postMessage({ ce: chip.ce, carrier: chip.carrier, mode: chip.mode });
        ${ending.source}
        `,
        { eval: true },
      );
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const before = await new Promise((resolve) => worker.once('message', resolve));
      assert.ok(role.busy(before), `the radio was not busy before the end: ${JSON.stringify(before)}`);
      if (ending.terminate) await worker.terminate();
      assert.equal(await exited, ending.exitCode);
      assertQuiet(`after ${ending.name}`);
      assert.deepEqual(liveDescriptors(), []);
      // The line is free for this thread at once.
      newRadio().close();
    });
  }
}

// The main thread's ends with the radio still referenced. process.exit()
// ends the process without cleaning its environment up, so what quiets the
// radio there is the module's exit handler; the chips are seen after the
// process is gone, by a library preloaded behind the simulator and linked
// against it (sim/test-programs/exit_state.c), that reports their state
// last of all.
const MAIN_THREAD_ENDINGS = [
  { name: 'process.exit(3)', source: 'process.exit(3);', exitCode: 3 },
  { name: 'process.exitCode and its last turn', source: 'process.exitCode = 4;', exitCode: 4 },
  { name: 'an uncaught exception', source: 'throw new Error("thrown");', exitCode: 1 },
];

test('the main thread ending with a busy radio leaves it quiet', async (t) => {
  const probe = compileTestProgram('exit_state', {
    flags: ['-shared', '-fPIC', '-Werror'],
    libs: ['-Wl,--no-as-needed', SIM_LIBRARY, `-Wl,-rpath,${path.dirname(SIM_LIBRARY)}`],
  });
  const preload = [...(process.env.LD_PRELOAD ?? '').split(':').filter((e) => e && !e.includes('kavra_sim')), probe];
  for (const role of BUSY_ROLES) {
    for (const ending of MAIN_THREAD_ENDINGS) {
      await t.test(`${ending.name} with ${role.name}`, () => {
        const program = `
          process.env.KAVRA_EXIT_STATE = '1';
          const kavra = require(${JSON.stringify(ROOT)});
          const sim = require(${JSON.stringify(`${ROOT}/sim`)});
          globalThis.radio = new kavra.Kavra(22, 0);
          radio.begin();
          sim.advance(5e6);
          (${role.setup})(radio);
          const chip = sim.radio('0.0');
          process.stdout.write(JSON.stringify({ ce: chip.ce, carrier: chip.carrier, mode: chip.mode }));
          ${ending.source}
        `;
        const r = nodeOnSimulator(['-e', program], { env: { ...process.env, LD_PRELOAD: preload.join(':') } });
        assert.equal(r.status, ending.exitCode, r.stderr);
        assert.ok(role.busy(JSON.parse(r.stdout)), `the radio was not busy before the end: ${r.stdout}`);
        const after = JSON.parse(r.stderr.trim().split('\n').at(-1));
        assert.deepEqual(after['0.0'], { ce: false, carrier: false, pwrUp: false }, r.stderr);
      });
    }
  }
});

test('a garbage-collected radio is left quiet, in each busy role', async () => {
  for (const role of BUSY_ROLES) {
    sim.reset();
    await collectGarbage();
    (() => {
      const radio = openRadio();
      role.setup(radio);
      assert.ok(role.busy(sim.radio(RADIO_A.spidev)), role.name);
    })();
    await collectGarbageUntil(() => liveDescriptors().length === 0);
    assertQuiet(`${role.name}, after collection`);
  }
});

test('close() quiets the radio and frees its devices at once: reopened in the same turn', () => {
  for (const role of BUSY_ROLES) {
    const radio = openRadio();
    role.setup(radio);
    sim.clearLog();
    radio.close();
    assert.deepEqual(trafficOf(() => radio.close()), [], 'a second close() does nothing');
    assertQuiet(`${role.name}, after close()`);
    assert.deepEqual(liveDescriptors(), []);
    const again = newRadio();
    again.begin();
    assert.equal(again.channel, 76, `${role.name}: the reopened radio works`);
    again.close();
  }
});

test('close() drops CE, then clears PWR_UP, then closes the devices, without a wait', () => {
  const radio = openRadio();
  radio.asRx();
  const config = sim.radio(RADIO_A.spidev).register(0x00);
  assert.deepEqual(trafficOf(() => radio.close(), ['spi', 'ce', 'sleep', 'close']), [
    'ce low',
    `spi 20 ${(config & ~0x02).toString(16).padStart(2, '0')}`,
    'close /dev/spidev0.0',
    'close anon_inode:gpio-linehandle',
    'close /dev/gpiochip0',
  ]);
});
