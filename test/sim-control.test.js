'use strict';
// The simulator's control API (require('kavra/sim')) and the kavra-sim
// launcher.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sim, newRadio } = require('./helpers/radios');
const { REG } = require('./helpers/chip');
const { collectGarbage } = require('./helpers/gc');
const { ROOT, SIM_LIBRARY, node, launch, tempDir } = require('./helpers/process');

function tmpFile(name, content) {
  const file = path.join(tempDir('sim-control'), name);
  if (content !== undefined) fs.writeFileSync(file, content);
  return file;
}

const radio = (spidev, line, chip = 0) => ({ spidev, ce: { chip, line } });


// Raw SPI traffic comes from Kavra radios: update() sends one 1-byte NOP
// message. A radio holds its descriptors until it is collected, so the
// radios of a test are dropped and collected before it ends.
async function withRadios(wiring, body) {
  let radios = wiring.map(([ce, chipSelect]) => newRadio({ ce, chipSelect }));
  try {
    await body(...radios);
  } finally {
    radios = null;
    await collectGarbage();
  }
}

// Sends `count` NOP messages; returns how many failed.
function nops(radio, count) {
  let failures = 0;
  for (let i = 0; i < count; i++) {
    try {
      radio.update();
    } catch {
      failures++;
    }
  }
  return failures;
}

test.beforeEach(() => sim.reset());

test('outside the simulator require("kavra/sim") says how to start the program', () => {
  const code = `require(${JSON.stringify(path.join(ROOT, 'sim'))})`;
  const r = node(['-e', code]);
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /not running on the simulator/);
  assert.match(r.stderr, /npx kavra-sim node app\.js/);
});

test('the launcher runs the command on the simulator and forwards its end', async (t) => {
  const script = (code) => [process.execPath, '-e', code];
  await t.test('exit code', () => {
    assert.equal(launch(script('process.exit(3)')).status, 3);
  });
  await t.test('signal', () => {
    const r = launch(['sh', '-c', 'kill -TERM $$']);
    assert.equal(r.signal, 'SIGTERM');
  });
  await t.test('the preload comes first in LD_PRELOAD (after a sanitizer runtime) and the child sees the simulator', () => {
    const code = `const s = require(${JSON.stringify(path.join(ROOT, 'sim'))});
      process.stdout.write(JSON.stringify({ preload: process.env.LD_PRELOAD, now: s.now() }))`;
    const launched = Number(process.hrtime.bigint());
    const r = launch(script(code));
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    // The libraries the tool runs put there themselves: a sanitizer's runtime
    // (test:sanitize, test:tsan) and valgrind's (test:valgrind).
    const tools = /^lib(asan|ubsan|tsan)\.so|^libclang_rt\.(asan|ubsan|tsan)|^vgpreload_/;
    const entries = out.preload.split(':').filter((e) => !tools.test(path.basename(e)));
    assert.equal(entries[0], SIM_LIBRARY);
    // A world of its own, its clock the program's monotonic one (the machine's).
    assert.ok(out.now >= launched && out.now < Number(process.hrtime.bigint()), `${out.now}`);
  });
  await t.test('--topology', () => {
    const file = tmpFile(
      'board.json',
      JSON.stringify({
        gpiochips: [{ number: 3, lines: 4 }],
        radios: [{ spidev: '2.0', variant: 'older', ce: { chip: 3, line: 1 } }],
      }),
    );
    const code = `const s = require(${JSON.stringify(path.join(ROOT, 'sim'))});
      const names = require('fs').readdirSync('/dev').filter((n) => /^(gpiochip|spidev)/.test(n));
      process.stdout.write(JSON.stringify([s.topology(), names]))`;
    const r = launch([`--topology=${file}`, ...script(code)]);
    assert.equal(r.status, 0, r.stderr);
    const [topology, names] = JSON.parse(r.stdout);
    assert.deepEqual(topology.radios, [
      { spidev: '2.0', variant: 'older', ce: { chip: 3, line: 1, activeLow: false }, irq: null },
    ]);
    assert.deepEqual(names, ['gpiochip3', 'spidev2.0']);
  });
  await t.test('--pcap', () => {
    const file = tmpFile('start.pcap');
    const code = `const s = require(${JSON.stringify(path.join(ROOT, 'sim'))});
      const address = Buffer.from('a1a2a3', 'hex');
      s.transmit({ channel: 2, dataRate: 1, address, payload: Buffer.from([7]) });
      s.advance(1000000);`;
    const r = launch(['--pcap', file, ...script(code)]);
    assert.equal(r.status, 0, r.stderr);
    const pcap = fs.readFileSync(file);
    assert.equal(pcap.readUInt32LE(0), 0x0a0d0d0a); // pcapng section header
    assert.ok(pcap.includes(Buffer.from('a3a2a1', 'hex')), 'the packet is in the file');
  });
  for (const [what, args, status, message] of [
    ['no command', [], 2, /no command given/],
    ['a missing command', ['kavra-sim-nope'], 127, /command not found: kavra-sim-nope/],
    ['an unknown option', ['--topo', 'x', 'true'], 2, /unknown option --topo/],
    ['an unreadable topology', ['--topology', '/nonexistent/b.json', 'true'], 2, /cannot read/],
    ['a topology that is not JSON', ['--topology', tmpFile('b.json', '{'), 'true'], 2, /not valid JSON/],
    [
      'a topology that does not hold together',
      // A program of the target (the simulator checks the topology inside it).
      ['--topology', tmpFile('w.json', JSON.stringify({ radios: [radio('0.0', 1, 4)] })), 'node', '-e', '0'],
      2,
      /topology file .* is not usable: .*gpiochip 4/,
    ],
  ]) {
    await t.test(what, () => {
      const r = launch(args);
      assert.equal(r.status, status, r.stderr);
      assert.match(r.stderr, message);
    });
  }
});

test('topologies: defaults filled in, bad ones refused without a change', async (t) => {
  await t.test('the default lets two radios talk', () => {
    const d = sim.defaultTopology();
    assert.deepEqual(
      d.radios.map((r) => [r.spidev, r.ce.chip, r.ce.line, r.irq]),
      [
        ['0.0', 0, 22, { chip: 0, line: 23 }],
        ['0.1', 0, 24, { chip: 0, line: 25 }],
      ],
    );
    assert.deepEqual(sim.topology(), d);
  });
  await t.test('defaults', () => {
    const gpiochips = [{ number: 2, lines: 3, names: ['CE'] }];
    sim.reset({ gpiochips, radios: [radio('1.2', 0, 2)] });
    assert.deepEqual(sim.topology(), {
      gpiochips: [
        { number: 2, label: 'kavra-sim-gpio', lines: 3, names: ['CE', 'GPIO1', 'GPIO2'] },
      ],
      radios: [{ spidev: '1.2', variant: 'plus', ce: { chip: 2, line: 0, activeLow: false }, irq: null }],
      buses: [],
      busOverheadNs: 1000,
    });
  });
  await t.test('an IRQ line: chip 0 unless given, null or absent for none', () => {
    const gpiochips = [{ number: 0, lines: 4 }, { number: 2, lines: 3 }];
    const radios = [
      { ...radio('0.0', 0), irq: { line: 1 } },
      { ...radio('0.1', 2), irq: { chip: 2, line: 2 } },
      { ...radio('0.2', 3), irq: null },
    ];
    sim.reset({ gpiochips, radios });
    assert.deepEqual(
      sim.topology().radios.map((r) => r.irq),
      [{ chip: 0, line: 1 }, { chip: 2, line: 2 }, null],
    );
  });
  const chip = { number: 0, lines: 8 };
  for (const [topology, message] of [
    [{ radios: [{ spidev: '0.0' }] }, /radios\[0\]\.ce must be an object/],
    [{ gpiochips: [chip], radios: [radio('0.0', 8)] }, /line 8 of gpiochip 0, which has 8 lines/],
    [{ gpiochips: [chip, chip] }, /gpiochip 0 is listed twice/],
    [
      { gpiochips: [chip], radios: [radio('0.0', 1)], buses: [{ spidev: '0.0' }] },
      /spidev 0\.0 is listed twice/,
    ],
    [
      { gpiochips: [chip], radios: [radio('0.0', 1), radio('0.1', 1)] },
      /wired to the CE of two radios/,
    ],
    // The IRQ pin is wired as CE is, and a line takes one pin only.
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { line: 8 } }] }, /the IRQ line of radio 0\.0 is line 8 of gpiochip 0, which has 8 lines$/],
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { chip: 3, line: 2 } }] }, /the IRQ line of radio 0\.0 is on gpiochip 3, which the topology does not list$/],
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { line: 1 } }] }, /line 1 of gpiochip 0 is wired to the CE of radio 0\.0 and to the IRQ of radio 0\.0$/],
    [
      { gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { line: 2 } }, radio('0.1', 2)] },
      /line 2 of gpiochip 0 is wired to the CE of radio 0\.1 and to the IRQ of radio 0\.0$/,
    ],
    [
      { gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { line: 3 } }, { ...radio('0.1', 2), irq: { line: 3 } }] },
      /line 3 of gpiochip 0 is wired to the IRQ of radio 0\.0 and to the IRQ of radio 0\.1$/,
    ],
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { line: 2, activeLow: true } }] }, /unknown member 'activeLow' in radios\[0\]\.irq$/],
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: { chip: 0 } }] }, /radios\[0\]\.irq\.line is required$/],
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), irq: 23 }] }, /radios\[0\]\.irq must be an object \{ chip, line \} or null$/],
    [{ gpiochip: [] }, /unknown member 'gpiochip'/],
    [{ gpiochips: [chip], radios: [{ ...radio('0.0', 1), variant: 'new' }] }, /variant/],
    [{ buses: [{ spidev: '00.0' }] }, /spidev must be a string "B\.C"/],
    // An empty bus reads all zeros or all ones, nothing in between.
    ...[7, 256, -1, 0.5, '0'].map((floating) => [
      { buses: [{ spidev: '1.0', floating }] },
      /buses\[0\]\.floating must be 0 \(MISO reads 0x00\) or 255 \(0xFF\)$/,
    ]),
    [{ gpiochips: [{ number: 0, lines: 0 }] }, /lines must be an integer from 1/],
    [{ gpiochips: [{ number: 256, lines: 1 }] }, /gpiochips\[0\]\.number must be an integer from 0 to 255$/],
    [{ gpiochips: [{ number: 0, lines: 1025 }] }, /gpiochips\[0\]\.lines must be an integer from 1 to 1024$/],
    [{ radios: [{ spidev: '0.0', ce: { chip: 256, line: 0 } }] }, /radios\[0\]\.ce\.chip must be an integer from 0 to 255$/],
    [{ radios: [{ spidev: '0.0', ce: { line: -1 } }] }, /radios\[0\]\.ce\.line must be an integer from 0 to 1023$/],
    ...[-1, 1.5, 1e12 + 1].map((busOverheadNs) => [
      { busOverheadNs },
      /topology\.busOverheadNs must be a whole number of nanoseconds from 0 to 1000000000000$/,
    ]),
    // The program reads labels and names as C strings.
    [{ gpiochips: [{ ...chip, label: 'a\0b' }] }, /gpiochips\[0\]\.label must not hold a NUL character$/],
    [{ gpiochips: [{ ...chip, names: ['CE', 'x\0'] }] }, /gpiochips\[0\]\.names\[1\] must not hold a NUL character$/],
  ]) {
    await t.test(`${JSON.stringify(topology)}: ${message.source}`, () => {
      const before = sim.topology();
      assert.throws(() => sim.reset(topology), message);
      assert.deepEqual(sim.topology(), before);
    });
  }
  await t.test('not an object', () => {
    assert.throws(() => sim.reset(5), TypeError);
  });
});

test('the clock moves only forward, by what is asked and with real time', () => {
  // Real time: the chips' clock follows this program's monotonic clock and
  // never falls behind it; advance() puts it ahead by exactly what it asks,
  // for good (the deterministic model's exact times: sim-deterministic).
  const real0 = Number(process.hrtime.bigint());
  const t0 = sim.now();
  assert.ok(t0 >= real0, 'not behind the monotonic clock');
  sim.advance(1500);
  const t1 = sim.now();
  const real1 = Number(process.hrtime.bigint());
  assert.ok(t1 >= t0 + 1500 && t1 <= t0 + 1500 + (real1 - real0), `${t1 - t0} ns`);
  sim.advance(3600e9);
  const real2 = Number(process.hrtime.bigint());
  assert.ok(sim.now() >= real2 + 3600e9, 'an hour ahead, and it stays so');
  for (const bad of [-1, 1.5, 'x', null]) assert.throws(() => sim.advance(bad), /ns/);
  const before = sim.now();
  sim.reset();
  assert.ok(sim.now() >= before, 'reset keeps the clock');
});

test('the log records SPI messages in order, bounded and switchable', () =>
  withRadios([[22, 0]], (radio) => {
    sim.clearLog();
    const failures = nops(radio, 3);
    assert.equal(failures, 0);
    const log = sim.log();
    // STATUS comes back during the command byte.
    assert.deepEqual(
      log.map((e) => [e.kind, e.device, e.tx.toString('hex'), e.rx.length, e.rx[0], e.ok]),
      Array(3).fill(['spi', '0.0', 'ff', 1, 0x0e, true]),
    );
    assert.ok(log[0].t < log[1].t && log[1].t < log[2].t);

    sim.setLogLimit(2);
    nops(radio, 5);
    const kept = sim.log();
    assert.equal(kept.length, 2);
    assert.ok(kept[0].t < kept[1].t);
    assert.ok(kept[0].t > log[2].t, 'the newest are kept');
    sim.setLogLimit(); // the default

    sim.clearLog();
    sim.setLogging(false);
    nops(radio, 2);
    sim.setLogging(true);
    assert.deepEqual(sim.log(), []);

    sim.inject({ fault: 'spiMessage', nth: 0, device: '0.0' });
    assert.equal(nops(radio, 1), 1);
    assert.deepEqual(
      sim.log().map((e) => [e.kind, e.ok, e.errno, e.code, e.tx.toString('hex'), e.rx.length]),
      [['spi', false, 5, 'EIO', 'ff', 0]],
    );
  }));

// An open of a device path that does not exist: one 'open' entry whose data
// is the path, a C string. An entry takes 40 bytes and its data rounded up to 8.
const MISSING = '/dev/spidev9.';
function openMissing(name) {
  assert.throws(() => fs.openSync(MISSING + name, 'r'), { code: 'ENOENT' });
}
const entryBytes = (name) => 40 + Math.ceil((MISSING.length + name.length + 1) / 8) * 8;

test('the log is a ring of the newest entries, bounded in entries and in bytes', async (t) => {
  await t.test('by default the newest 32768', () =>
    withRadios([[22, 0]], (radio) => {
      sim.clearLog();
      nops(radio, 40000);
      const log = sim.log();
      assert.equal(log.length, 32768);
      assert.ok(log.every((e, i) => e.kind === 'spi' && (i === 0 || e.t > log[i - 1].t)));
      nops(radio, 1);
      assert.equal(sim.log().at(-2).t, log.at(-1).t, 'the newest stays, the oldest goes');
    }));
  await t.test('in 128 bytes an entry: larger entries leave room for fewer', () => {
    sim.setLogLimit(100); // 12800 bytes
    try {
      const names = ['a'.repeat(3000), 'b'.repeat(3000), 'c'.repeat(3000), 'd'.repeat(3000), 'e'.repeat(3000)];
      for (const name of names) openMissing(name);
      // Four entries of 3056 bytes fit, five do not.
      assert.deepEqual(sim.log().map((e) => e.path), names.slice(1).map((n) => MISSING + n));
    } finally {
      sim.setLogLimit();
    }
  });
  await t.test('a path is kept up to 4095 characters', () => {
    sim.clearLog();
    openMissing('x'.repeat(5000));
    assert.equal(sim.log()[0].path, (MISSING + 'x'.repeat(5000)).slice(0, 4095));
  });
  await t.test('at the largest limit log() returns every entry', () =>
    withRadios([[22, 0]], (radio) => {
      // setLogLimit(1e9) was accepted, and log() failed after two million.
      assert.throws(() => sim.setLogLimit(1e6 + 1), /n must be an integer from 0 to 1000000$/);
      sim.setLogLimit(1e6);
      try {
        nops(radio, 1e6 + 10);
        const log = sim.log();
        assert.equal(log.length, 1e6);
        assert.deepEqual([log[0].kind, log[0].tx, log.at(-1).rx], ['spi', Buffer.from([0xff]), Buffer.from([0x0e])]);
      } finally {
        sim.setLogLimit();
      }
    }));
  await t.test('order and contents hold while the ring wraps', () => {
    // A limit of 50 leaves room for the largest entry (8232 bytes) rather
    // than 6400; paths of changing lengths wrap it many times.
    sim.setLogLimit(50);
    try {
      const history = [];
      let seed = 7;
      for (let i = 0; i < 400; i++) {
        seed = (seed * 1103515245 + 12345) % 2 ** 31;
        const name = `${i}.${'z'.repeat(seed % 1500)}`;
        history.push(MISSING + name);
        openMissing(name);
        const paths = sim.log().map((e) => e.path);
        assert.ok(paths.length >= 1 && paths.length <= 50);
        assert.deepEqual(paths, history.slice(-paths.length), `after ${i + 1} opens`);
        const bytes = paths.reduce((sum, p) => sum + entryBytes(p.slice(MISSING.length)), 0);
        assert.ok(bytes <= 8232, `${bytes} bytes`);
      }
    } finally {
      sim.setLogLimit();
    }
  });
});

test('an SPI message fault can be limited to one device', () =>
  withRadios([[22, 0], [24, 1]], (a, b) => {
    sim.inject({ fault: 'spiMessage', nth: 1, device: '0.1' });
    assert.equal(nops(a, 4), 0);
    assert.equal(nops(b, 1), 0);
    assert.equal(nops(b, 1), 1);
    assert.equal(nops(b, 1), 0);
  }));

test('descriptors: listed while open, stale after a reset, released on close', async () => {
  const fd = fs.openSync('/dev/spidev0.1', 'r+');
  const entry = { fd, path: '/dev/spidev0.1', kind: 'spidev' };
  assert.deepEqual(sim.openDescriptors(), [{ ...entry, stale: false }]);
  sim.reset();
  assert.deepEqual(sim.openDescriptors(), [{ ...entry, stale: true }]);
  // Node.js closes with syscall(SYS_close), not close(): the simulator must
  // see it, and the number that comes back for a real file must reach the
  // kernel, not the simulator.
  fs.closeSync(fd);
  assert.deepEqual(sim.openDescriptors(), []);
  assert.deepEqual(
    sim.log().map((e) => [e.kind, e.fd]),
    [['close', fd]],
  );
  const file = tmpFile('plain', 'x');
  const real = fs.openSync(file, 'r');
  try {
    assert.equal(real, fd);
    assert.deepEqual(sim.openDescriptors(), []);
  } finally {
    fs.closeSync(real);
  }
  await withRadios([[24, 1]], (radio) => {
    sim.reset();
    assert.equal(nops(radio, 1), 1, 'a device of the old topology is gone');
  });
});

test('faults are checked before they are armed', async () => {
  for (const [fault, message] of [
    [{ fault: 'nope' }, /unknown fault 'nope'/],
    [{ fault: 'chipInfo' }, /chip is required/],
    [{ fault: 'lineBusy', chip: 0 }, /line is required/],
    [{ fault: 'lineEvent', chip: 0 }, /line is required/],
    [{ fault: 'eventRead', count: 0 }, /count must be an integer/],
    [{ fault: 'eventRead', device: '0.0' }, /unknown member 'device' of fault 'eventRead'/],
    [{ fault: 'spiMessage', nth: -1 }, /nth must be an integer/],
    [{ fault: 'spiMessage', count: 0 }, /count must be an integer/],
    [{ fault: 'spiConfig', device: '0.0', request: 'WR_SPEED' }, /unknown SPI configuration/],
    [{}, /fault is required/],
  ]) {
    assert.throws(() => sim.inject(fault), message);
  }
  assert.throws(() => sim.inject('listDev'), TypeError);
  // Nothing was armed by the refused requests.
  await withRadios([[22, 0]], (radio) => {
    assert.equal(nops(radio, 3), 0);
  });
});

test('a radio handle reads and presets the chip', async (t) => {
  const r = sim.radio('0.0');
  await t.test('registers', () => {
    assert.equal(r.variant, 'plus');
    assert.equal(r.register(REG.CONFIG), 0x08);
    assert.deepEqual(r.register(REG.RX_ADDR_P1), Buffer.from('c2c2c2c2c2', 'hex'));
    r.setRegister(REG.RF_CH, 40);
    assert.equal(r.register(REG.RF_CH), 40);
    r.setRegister(REG.TX_ADDR, Buffer.from('0102030405', 'hex'));
    assert.deepEqual(r.register(REG.TX_ADDR), Buffer.from('0102030405', 'hex'));
    r.override(REG.FIFO_STATUS, 0x33);
    assert.equal(r.register(REG.FIFO_STATUS), 0x33);
    r.override(REG.FIFO_STATUS, null);
    assert.equal(r.register(REG.FIFO_STATUS), 0x11);
  });
  await t.test('FIFOs', () => {
    r.pushRx(2, Buffer.from([1, 2, 3]));
    assert.deepEqual(r.rxFifo(), [{ pipe: 2, payload: Buffer.from([1, 2, 3]) }]);
    r.pushTx(Buffer.from([9]), { noAck: true });
    assert.deepEqual(r.txFifo(), [
      { payload: Buffer.from([9]), pipe: 0, noAck: true, ackPayload: false },
    ]);
  });
  await t.test('state', () => {
    assert.equal(r.ce, false);
    assert.equal(r.mode, 'power-down');
    assert.equal(r.carrier, false);
  });
  await t.test('bad arguments', () => {
    assert.throws(() => sim.radio('9.9'), /no transceiver on spidev 9\.9/);
    assert.throws(() => sim.radio(0), TypeError);
    assert.throws(() => r.register(0x40), /addr must be an integer from 0 to 31/);
    assert.throws(() => r.setRegister(REG.RF_CH, 256), /value must be a byte/);
    assert.throws(() => r.setRegister(REG.TX_ADDR, Buffer.alloc(6)), /value must hold 1 to 5 bytes/);
    assert.throws(() => r.pushRx(6, Buffer.from([1])), /pipe must be an integer from 0 to 5/);
    assert.throws(() => r.pushRx(0, Buffer.alloc(33)), /payload must hold 1 to 32 bytes/);
    assert.throws(() => r.pushTx('x'), /payload must be a Buffer/);
  });
  await t.test('an empty bus is no transceiver', () => {
    sim.reset({ buses: [{ spidev: '1.0' }] });
    assert.throws(() => sim.radio('1.0'), /no transceiver on spidev 1\.0/);
  });
});

test('a foreign transmission goes on air, into the capture and the pcap file', () => {
  const file = tmpFile('air.pcap');
  sim.pcap(file);
  sim.clearCapture();
  const payload = Buffer.from([1, 2, 3]);
  const { start, end } = sim.transmit({
    channel: 76,
    dataRate: 0,
    address: Buffer.from('e7e7e7e7e7', 'hex'),
    payload,
  });
  sim.advance(1000000);
  sim.pcap(null);
  assert.ok(end > start);
  const packets = sim.capture().filter((p) => p.source === 'foreign');
  assert.equal(packets.length, 1);
  const [p] = packets;
  assert.deepEqual([p.start, p.channel, p.payload], [start, 76, payload]);
  // pcapng; the chip's packets are on the second interface (link type 147)
  // as their on-air bits. test/capture.test.js takes the format apart.
  const pcap = fs.readFileSync(file);
  assert.equal(pcap.readUInt32LE(0), 0x0a0d0d0a);
  const { raw } = p;
  const last = pcap.length - pcap.readUInt32LE(pcap.length - 4); // the packet's block
  assert.equal(pcap.readUInt32LE(last), 6); // an enhanced packet block
  assert.equal(pcap.readUInt32LE(last + 8), 1); // on the raw interface
  assert.deepEqual(pcap.subarray(last + 28, last + 28 + raw.length), raw);
  const packet = { channel: 1, dataRate: 0, address: Buffer.alloc(5), payload };
  assert.throws(() => sim.transmit({ ...packet, channel: 200 }), /channel/);
  assert.throws(() => sim.transmit({ ...packet, dataRate: 3 }), /dataRate/);
  assert.throws(() => sim.transmit({ ...packet, address: Buffer.alloc(1) }), /address must hold 2 to 5/);
});

test('other threads keep their files and the control API while a radio works', async () => {
  const { Worker } = require('node:worker_threads');
  const dir = tempDir('sim-threads');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const fs = require('node:fs');
    const sim = require(workerData.sim);
    const file = workerData.dir + '/f' + workerData.id;
    let bad = 0;
    let lastNow = 0;
    for (let i = 0; i < 2000; i++) {
      fs.writeFileSync(file, String(i));
      if (fs.readFileSync(file, 'utf8') !== String(i)) bad++;
      const now = sim.now();
      if (now < lastNow) bad++;
      lastNow = now;
    }
    parentPort.postMessage(bad);`;
  const workers = [0, 1, 2].map(
    (id) => new Worker(code, { eval: true, workerData: { id, dir, sim: path.join(ROOT, 'sim') } }),
  );
  const done = workers.map((w) => new Promise((resolve, reject) => {
    w.on('message', resolve);
    w.on('error', reject);
  }));
  await withRadios([[22, 0]], async (radio) => {
    sim.setLogLimit(100000);
    sim.clearLog();
    let failures = 0;
    for (let i = 0; i < 20; i++) failures += nops(radio, 5000);
    assert.equal(failures, 0);
    assert.deepEqual(await Promise.all(done), [0, 0, 0]);
    const spi = sim.log().filter((e) => e.kind === 'spi');
    sim.setLogLimit();
    assert.equal(spi.length, 100000);
    assert.ok(spi.every((e) => e.rx[0] === 0x0e));
  });
});
