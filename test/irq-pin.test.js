'use strict';
// HardwareConfig.irqPin: the IRQ line requested beside CE, every way the
// request can fail, and its release.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Kavra } = require('..');
const { sim, RADIO_A, RADIO_B, topologyWith } = require('./helpers/radios');
const { throwsWith } = require('./helpers/assert');
const { collectGarbageUntil } = require('./helpers/gc');

const lineEvents = () => sim.log().filter((e) => e.kind === 'gpio' && e.request === 'LINEEVENT');
// The descriptors of this world (not those of radios from before its reset).
const current = () => sim.openDescriptors().filter((d) => !d.stale);
const eventHandles = () => current().filter((d) => d.kind === 'lineevent');

test('irqPin is requested as an input with falling-edge events for "kavra", after CE', () => {
  sim.reset();
  new Kavra(RADIO_A.ce, RADIO_A.chipSelect, { irqPin: RADIO_A.irq });
  const requests = sim.log().filter((e) => e.kind === 'gpio' && e.request !== 'CHIPINFO');
  assert.deepEqual(requests.map((e) => e.request), ['LINEHANDLE', 'LINEINFO', 'LINEEVENT']);
  const [event] = lineEvents();
  assert.equal(event.offset, RADIO_A.irq);
  assert.equal(event.flags, 1, 'GPIOHANDLE_REQUEST_INPUT only');
  assert.equal(event.eventFlags, 2, 'GPIOEVENT_REQUEST_FALLING_EDGE only');
  assert.equal(event.consumer, 'kavra');
  assert.equal(eventHandles().length, 1);
});

test('without irqPin (absent, undefined or null) no line events are requested', () => {
  for (const hardware of [undefined, {}, { irqPin: undefined }, { irqPin: null }]) {
    sim.reset();
    new Kavra(RADIO_A.ce, RADIO_A.chipSelect, hardware);
    assert.deepEqual(lineEvents(), [], JSON.stringify(hardware));
  }
});

// Every failure of the request: its message and code, and nothing left open.
const FAILURES = [
  {
    name: 'irqPin that is not a number',
    hardware: { irqPin: '23' },
    message: /^Failed to convert napi value String .* on HardwareConfig\.irqPin$/,
    code: 'NumberExpected',
  },
  {
    name: 'a negative irqPin',
    hardware: { irqPin: -1 },
    message: /^Failed to convert -1 to u32: .* on HardwareConfig\.irqPin$/,
    code: 'InvalidArg',
  },
  {
    name: 'irqPin equal to the CE pin',
    hardware: { irqPin: RADIO_A.ce },
    message: 'HardwareConfig.irqPin is the CE pin: the IRQ output needs a line of its own',
    code: 'InvalidArg',
    opensNothing: true,
  },
  {
    name: 'irqPin beyond the chip\'s lines',
    hardware: { irqPin: 58 },
    message: 'IRQ pin GPIO58 is unavailable: offset 58 is out of range for /dev/gpiochip0 with 58 lines',
    code: 'InvalidArg',
  },
  {
    name: 'an IRQ line held by another consumer',
    fault: { fault: 'lineBusy', chip: 0, line: RADIO_A.irq },
    hardware: { irqPin: RADIO_A.irq },
    message: /^IRQ pin GPIO23 is already in use: GPIO_GET_LINEEVENT_IOCTL on \/dev\/gpiochip0 line 23 failed: EBUSY \(16\)/,
    code: 'InvalidArg',
    errno: -16,
  },
  {
    name: 'an IRQ line that another radio drives as its CE',
    hardware: { irqPin: RADIO_B.ce },
    before: () => new Kavra(RADIO_B.ce, RADIO_B.chipSelect),
    message: /^IRQ pin GPIO24 is already in use: .*EBUSY/,
    code: 'InvalidArg',
    errno: -16,
  },
  {
    name: 'an IRQ line that cannot raise interrupts',
    fault: { fault: 'lineEvent', chip: 0, line: RADIO_A.irq },
    hardware: { irqPin: RADIO_A.irq },
    message: /^IRQ pin GPIO23 cannot watch its edges: GPIO_GET_LINEEVENT_IOCTL on \/dev\/gpiochip0 line 23 failed: ENODEV \(19\)/,
    code: 'GenericFailure',
    errno: -19,
    requested: true,
  },
  {
    name: 'a spidev device missing after the IRQ line was requested',
    fault: { fault: 'missingSpidev', device: RADIO_A.spidev },
    hardware: { irqPin: RADIO_A.irq },
    message: 'SPI bus 0 with CS pin option 0 is not available in this system',
    code: 'InvalidArg',
    requested: true,
  },
];

test('every failure of the IRQ request has its message and code, and releases all', async (t) => {
  for (const failure of FAILURES) {
    await t.test(failure.name, () => {
      sim.reset();
      const kept = failure.before?.();
      if (failure.fault) sim.inject(failure.fault);
      const before = sim.openDescriptors();
      sim.clearLog();
      const error = throwsWith(() => new Kavra(RADIO_A.ce, RADIO_A.chipSelect, failure.hardware),
        failure.message, failure.code);
      if (failure.errno) {
        assert.equal(error.errno, failure.errno);
        assert.equal(error.syscall, 'ioctl');
      }
      assert.deepEqual(sim.openDescriptors(), before);
      if (failure.opensNothing) assert.deepEqual(sim.log().filter((e) => e.kind === 'open'), []);
      if (failure.requested) assert.equal(lineEvents().length, 1);
      // The CE line is free again: the same radio opens.
      sim.clearFaults();
      new Kavra(RADIO_A.ce, RADIO_A.chipSelect).close();
      kept?.close();
    });
  }
});

test('close() and garbage collection release the IRQ line', async () => {
  sim.reset();
  const radio = new Kavra(RADIO_A.ce, RADIO_A.chipSelect, { irqPin: RADIO_A.irq });
  radio.close();
  assert.deepEqual(current(), []);
  // The line is free for a new request at once.
  new Kavra(RADIO_A.ce, RADIO_A.chipSelect, { irqPin: RADIO_A.irq }).close();

  sim.reset();
  (() => new Kavra(RADIO_A.ce, RADIO_A.chipSelect, { irqPin: RADIO_A.irq }))();
  assert.equal(eventHandles().length, 1);
  assert.ok(await collectGarbageUntil(() => current().length === 0));
});

test('an IRQ line on another GPIO chip than the default is taken from devGpioChip', () => {
  sim.reset(topologyWith((topology) => {
    topology.radios[0].ce = { chip: 1, line: 2 };
    topology.radios[0].irq = { chip: 1, line: 3 };
  }));
  new Kavra(2, 0, { devGpioChip: 1, irqPin: 3 });
  const [event] = lineEvents();
  assert.equal(event.chip, 1);
  assert.equal(event.offset, 3);
});
