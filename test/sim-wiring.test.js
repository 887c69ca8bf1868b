'use strict';
// Wiring and power faults of a board (a radio's `wiring` in the topology):
// what a program sees of each, a sound radio beside the faulty one
// untouched, and the same faults on a shared air. A weak supply's timing
// is in sim-brown-out.test.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { sim, RADIO_A, RADIO_B, newRadio, withWiring, faultyRadio } = require('./helpers/radios');
const { REG, CMD, chip } = require('./helpers/chip');
const { ROOT, launch, tempDir } = require('./helpers/process');
const fs = require('node:fs');


// The bytes radio A's last read of RF_CH clocked in, as hex.
const lastRead = (register) =>
  sim
    .log()
    .filter((e) => e.kind === 'spi' && e.tx[0] === (CMD.R_REGISTER | register))
    .at(-1)
    .rx.toString('hex');

test('MISO and the supply: what reads give, and whether the chip heard the write and CE', async (t) => {
  // [wiring, RF_CH read back after writing 85, the chip's RF_CH, its CE input after cePin(true)]
  const cases = [
    [{}, 85, 85, true],
    [{ miso: 'open' }, 0xff, 85, true],
    [{ miso: 'ground' }, 0x00, 85, true],
    [{ powered: false }, 0xff, 2, false],
    [{ powered: false, miso: 'ground' }, 0x00, 2, false],
  ];
  for (const [wiring, read, stored, ce] of cases) {
    await t.test(JSON.stringify(wiring), () => {
      const radio = faultyRadio(wiring);
      radio.channel = 85;
      assert.equal(radio.channel, read);
      // STATUS, clocked during the command byte, reads the same way.
      const status = read === 85 ? '0e' : read.toString(16).padStart(2, '0');
      assert.equal(lastRead(REG.RF_CH), `${status}${read.toString(16).padStart(2, '0')}`);
      assert.equal(chip().register(REG.RF_CH), stored);
      radio.cePin(true);
      assert.equal(chip().ce, ce);
      // Radio B, beside it, is sound.
      const b = newRadio(RADIO_B);
      b.channel = 85;
      assert.equal(b.channel, 85);
      b.close();
      radio.close();
    });
  }
  await t.test('a chip that reads all ones or zeros fails begin()', () => {
    for (const wiring of [{ miso: 'open' }, { miso: 'ground' }, { powered: false }]) {
      assert.throws(() => faultyRadio(wiring).begin(), { message: 'BinaryCorruption' });
    }
  });
});

test('bit errors above a clock: each byte read one bit late, exact at and below it', async (t) => {
  const limit = 4e6;
  // [SPI clock, the RF_CH read frame after writing 85: STATUS then the value]
  const cases = [
    [1e6, '0e55'],
    [limit, '0e55'],
    // 0x0e >> 1 under the idle line's 1; 0x55 >> 1 under STATUS's last bit, 0.
    [limit + 1, '872a'],
    [10e6, '872a'],
  ];
  for (const [spiSpeed, frame] of cases) {
    await t.test(`${spiSpeed} Hz`, () => {
      const radio = faultyRadio({ bitErrorsAboveHz: limit }, { hardware: { spiSpeed } });
      radio.channel = 85;
      radio.channel; // the read is the call under test
      assert.equal(lastRead(REG.RF_CH), frame);
      assert.equal(chip().register(REG.RF_CH), 85, 'writes arrive exactly');
      if (spiSpeed > limit) assert.throws(() => radio.begin(), { message: 'BinaryCorruption' });
      else radio.begin();
      radio.close();
    });
  }
});

test('CE not connected: the chip never sees the line, so nothing is sent', () => {
  const radio = faultyRadio({ ce: 'open' }, { begin: true });
  radio.setAutoAck(false);
  radio.cePin(true);
  assert.equal(chip().ce, false);
  radio.cePin(false);
  sim.clearCapture();
  assert.throws(() => radio.send(Buffer.from('x')), /Transmission timed out/);
  assert.equal(chip().txFifo().length, 1, 'the payload stays in the transmit FIFO');
  assert.equal(sim.capture().length, 0);
  radio.close();
});

test('IRQ not connected: the chip asserts its output, the line never falls', async (t) => {
  for (const [wiring, edge] of [
    [{}, true],
    [{ irq: 'open' }, false],
  ]) {
    await t.test(JSON.stringify(wiring), async () => {
      const radio = faultyRadio(wiring, { hardware: { irqPin: RADIO_A.irq }, begin: true });
      radio.setAutoAck(false);
      const warnings = [];
      const onWarning = (warning) => {
        if (warning.code === 'KAVRA_IRQ_UNWIRED') warnings.push(warning);
      };
      process.on('warning', onWarning);
      try {
        // The outcome comes either way: from the line's edge, or, once the
        // module finds that the line never falls, from its timer.
        for (let i = 0; i < 2; i++) assert.equal(await radio.sendAsync(Buffer.from('x')), true);
        await new Promise((resolve) => setImmediate(resolve));
      } finally {
        process.off('warning', onWarning);
      }
      const edges = sim.log().filter((e) => e.kind === 'gpio' && e.request === 'EVENTREAD' && e.events > 0);
      if (edge) {
        assert.ok(edges.length >= 1, 'the line fell');
        assert.deepEqual(warnings, []);
      } else {
        assert.deepEqual(edges, [], 'no edge reached the line');
        assert.equal(warnings.length, 1, 'the module said so, once');
        assert.match(warnings[0].message, /GPIO23/);
        assert.equal(chip().irq, true, 'the chip flagged the payload sent');
      }
      radio.close();
    });
  }
});

test('wiring in the topology: listed whole for a faulty radio, absent for a sound one; bad values refused', async (t) => {
  await t.test('defaults', () => {
    sim.reset(withWiring({ ce: 'open' }));
    const [a, b] = sim.topology().radios;
    assert.deepEqual(a.wiring, {
      miso: 'connected',
      powered: true,
      ce: 'open',
      irq: 'connected',
      brownOutAfterUs: null,
      bitErrorsAboveHz: null,
    });
    assert.equal('wiring' in b, false);
    // A wiring that names only the defaults is a sound board.
    sim.reset(withWiring({ miso: 'connected', brownOutAfterUs: null }));
    assert.equal('wiring' in sim.topology().radios[0], false);
  });
  for (const [wiring, message] of [
    [{ miso: 'loose' }, /radios\[0\]\.wiring\.miso must be "connected", "open" or "ground"$/],
    [{ ce: false }, /radios\[0\]\.wiring\.ce must be "connected" or "open"$/],
    [{ powered: 'no' }, /radios\[0\]\.wiring\.powered must be a boolean$/],
    [{ brownOutAfterUs: 0 }, /brownOutAfterUs must be an integer from 1 to 1000000000 \(or null\)$/],
    [{ bitErrorsAboveHz: 2 ** 32 }, /bitErrorsAboveHz must be an integer from 1 to 4294967295 \(or null\)$/],
    [{ mosi: 'open' }, /unknown member 'mosi' in radios\[0\]\.wiring$/],
    ['open', /radios\[0\]\.wiring must be an object$/],
  ]) {
    await t.test(`${JSON.stringify(wiring)}: ${message.source}`, () => {
      sim.reset();
      const before = sim.topology();
      assert.throws(() => sim.reset(withWiring(wiring)), message);
      assert.deepEqual(sim.topology(), before);
    });
  }
});

test('on a shared air the server applies the wiring, and reuses a radio only with the same wiring', () => {
  const dir = tempDir('wiring');
  const faulty = path.join(dir, 'faulty.json');
  fs.writeFileSync(faulty, JSON.stringify(withWiring({ bitErrorsAboveHz: 1e6 })));
  sim.reset();
  const air = `wiring-${process.pid}`;
  const program = `const { Kavra } = require(${JSON.stringify(ROOT)});
    const radio = new Kavra(22, 0, { spiSpeed: 2e6 });
    radio.channel = 85;
    process.stdout.write(String(radio.channel));`;
  // One after the other: the second program's board may reuse the first's radio.
  const reads = [['--topology', faulty], [], ['--topology', faulty]].map((args) => {
    const r = launch(['--air', air, ...args, process.execPath, '-e', program]);
    assert.equal(r.status, 0, r.stderr);
    return Number(r.stdout);
  });
  assert.deepEqual(reads, [42, 85, 42]);
});
