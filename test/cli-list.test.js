'use strict';
// list(): the spidev devices and GPIO chips of the (simulated) machine,
// their access and why not, and the lines held on each chip.

const test = require('node:test');
const assert = require('node:assert/strict');

const { list, Kavra } = require('..');
const { sim, RADIO_A, topologyWith } = require('./helpers/radios');

const bySpidev = (devices, name) => devices.spi.find((d) => d.path === `/dev/spidev${name}`);
const byChip = (devices, number) => devices.gpio.find((c) => c.number === number);

test('list() on a sound board: every device, its numbers, and the lines held and by whom', () => {
  sim.reset(topologyWith((t) => t.buses.push({ spidev: '1.0' })));
  const radio = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, { irqPin: RADIO_A.irq });
  try {
    const devices = list();
    assert.deepEqual(
      devices.spi.map((d) => [d.path, d.bus, d.chipSelect, d.accessible, d.error]),
      [
        ['/dev/spidev0.0', 0, 0, true, null],
        ['/dev/spidev0.1', 0, 1, true, null],
        // An empty bus is a device all the same.
        ['/dev/spidev1.0', 1, 0, true, null],
      ],
    );
    assert.deepEqual(
      devices.gpio.map((c) => [c.path, c.number, c.name, c.label, c.lines, c.accessible, c.error]),
      [
        ['/dev/gpiochip0', 0, 'gpiochip0', 'pinctrl-bcm2711', 58, true, null],
        ['/dev/gpiochip1', 1, 'gpiochip1', 'raspberrypi-exp-gpio', 8, true, null],
      ],
    );
    const line = { activeLow: false, openDrain: false, openSource: false, consumer: 'kavra' };
    assert.deepEqual(byChip(devices, 0).held, [
      { ...line, offset: 22, name: 'GPIO22', output: true },
      { ...line, offset: 23, name: 'GPIO23', output: false },
    ]);
    assert.deepEqual(byChip(devices, 1).held, []);
    // The simulator's devices belong to root and the program's own group, 0660.
    const owner = bySpidev(devices, '0.0').owner;
    assert.equal(owner.uid, 0);
    assert.equal(owner.gid, process.getgid());
    assert.equal(owner.mode, 0o660);
    assert.equal(owner.inGroup, true);
    assert.equal(devices.user.uid, process.getuid());
    assert.ok(devices.user.groups.some((g) => g.gid === process.getgid()));
  } finally {
    radio.close();
  }
  assert.deepEqual(byChip(list(), 0).held, [], 'close() released the lines');
});

test('list() says why a device cannot be used', async (t) => {
  // [case, fault, check of the list]
  const cases = [
    ['a spidev device this user may not open', { fault: 'spidevOpen', device: '0.1' }, (devices) => {
      const d = bySpidev(devices, '0.1');
      assert.equal(d.accessible, false);
      assert.deepEqual(d.error, {
        code: 'EACCES',
        errno: -13,
        syscall: 'open',
        message: "EACCES: permission denied, open '/dev/spidev0.1'",
      });
      assert.equal(bySpidev(devices, '0.0').accessible, true);
    }],
    ['a GPIO chip this user may not open', { fault: 'chipOpen', chip: 0 }, (devices) => {
      const c = byChip(devices, 0);
      assert.deepEqual([c.accessible, c.name, c.lines, c.held], [false, null, null, []]);
      assert.deepEqual([c.error.code, c.error.syscall], ['EACCES', 'open']);
      assert.equal(c.owner.mode, 0o660, 'its owner is still shown');
    }],
    ['a GPIO chip that does not answer', { fault: 'chipInfo', chip: 1 }, (devices) => {
      const c = byChip(devices, 1);
      assert.deepEqual([c.accessible, c.name, c.error.code, c.error.syscall], [true, null, 'EIO', 'ioctl']);
    }],
    ['a line held by another consumer', { fault: 'lineBusy', chip: 0, line: 5 }, (devices) => {
      assert.deepEqual(
        byChip(devices, 0).held.map((l) => [l.offset, l.consumer]),
        [[5, 'kavra-sim-busy']],
      );
    }],
    ['a spidev device that is missing', { fault: 'missingSpidev', device: '0.0' }, (devices) => {
      assert.deepEqual(devices.spi.map((d) => d.path), ['/dev/spidev0.1']);
    }],
  ];
  for (const [name, fault, check] of cases) {
    await t.test(name, () => {
      sim.reset();
      sim.inject(fault);
      check(list());
    });
  }
  await t.test('/dev that cannot be listed throws the system error', () => {
    sim.reset();
    sim.inject({ fault: 'listDev' });
    assert.throws(() => list(), { code: 'EACCES', syscall: 'scandir', path: '/dev' });
  });
});

test('kavra list: the devices, their access and the held lines, as text or JSON', async (t) => {
  const { runCli } = require('./helpers/cli');
  await t.test('text', async () => {
    sim.reset();
    sim.inject({ fault: 'spidevOpen', device: '0.1' });
    const radio = new Kavra(RADIO_A.ce, RADIO_A.chipSelect);
    try {
      const r = await runCli(['list']);
      assert.equal(r.status, 0);
      assert.equal(
        r.stdout,
        [
          'SPI devices',
          '  /dev/spidev0.0   bus 0, chip select 0: accessible',
          `  /dev/spidev0.1   bus 0, chip select 1: not accessible: EACCES: permission denied, open '/dev/spidev0.1' (group ${list().spi[1].owner.group ?? process.getgid()}, rw-rw----)`,
          'GPIO chips',
          '  /dev/gpiochip0   pinctrl-bcm2711, 58 lines: accessible',
          '      line  22 GPIO22: held by "kavra" (output)',
          '  /dev/gpiochip1   raspberrypi-exp-gpio, 8 lines: accessible',
          '',
        ].join('\n'),
      );
    } finally {
      radio.close();
    }
  });
  await t.test('no SPI device at all', async () => {
    sim.reset({ gpiochips: [{ number: 0, lines: 4 }], radios: [] });
    const r = await runCli(['list']);
    assert.match(r.stdout, /^SPI devices\n {2}none \(SPI is not enabled: `kavra doctor` says how\)\n/);
  });
  await t.test('JSON is the list() result', async () => {
    sim.reset();
    const r = await runCli(['list', '--json']);
    assert.deepEqual(JSON.parse(r.stdout), list());
  });
  await t.test('/dev that cannot be listed: status 1', async () => {
    sim.reset();
    sim.inject({ fault: 'listDev' });
    const r = await runCli(['list']);
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^kavra list: cannot list \/dev: EACCES/);
  });
});
