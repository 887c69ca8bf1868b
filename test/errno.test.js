'use strict';
// Errors with a reason from the operating system carry it as Node.js's own
// system errors do: `errno` (negative, so that util.getSystemErrorName
// names it) and `syscall`, beside the message and code they always had.
// Errors without such a reason carry neither.

const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');

const sim = require('../sim');
const { Kavra, DataRate } = require('..');

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('nothing was thrown');
}

function assertSystemError(error, { message, code, errno, syscall }) {
  assert.ok(error instanceof Error, String(error));
  if (message instanceof RegExp) assert.match(error.message, message);
  else assert.equal(error.message, message);
  assert.equal(error.code, code);
  assert.equal(util.getSystemErrorName(error.errno), errno);
  assert.equal(error.syscall, syscall);
}

function begunRadio() {
  sim.reset();
  const radio = new Kavra(22, 0);
  radio.begin();
  return radio;
}

test('a failed SPI message or CE write throws its message and code with errno and syscall', async (t) => {
  const cases = [
    {
      name: 'an SPI message (flushRx)',
      fault: { fault: 'spiMessage', nth: 0 },
      call: (radio) => radio.flushRx(),
      message: 'Spi(Other)',
    },
    {
      // The read of the read-modify-write goes through; its write fails.
      name: 'the second SPI message of an operation (paLevel =)',
      fault: { fault: 'spiMessage', nth: 1 },
      call: (radio) => {
        radio.paLevel = 1;
      },
      message: 'Spi(Other)',
    },
    {
      name: 'a CE write of the driver (powerDown)',
      fault: { fault: 'ceWrite', nth: 0 },
      call: (radio) => radio.powerDown(),
      message: 'Gpo(Other)',
    },
    {
      name: 'a CE write of cePin, with its own message',
      fault: { fault: 'ceWrite', nth: 0 },
      call: (radio) => radio.cePin(true),
      message: /^GPIOHANDLE_SET_LINE_VALUES_IOCTL on \/dev\/gpiochip0 line 22 failed: EIO \(5\)/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = begunRadio();
      sim.inject(c.fault);
      const error = thrown(() => c.call(radio));
      assertSystemError(error, { message: c.message, code: 'GenericFailure', errno: 'EIO', syscall: 'ioctl' });
      assert.equal(error.errno, -5);
      // Only that step failed: the radio goes on.
      assert.equal(radio.flushRx(), undefined);
    });
  }
});

test('a constructor refused by the system carries the errno and the failed call', async (t) => {
  const cases = [
    {
      name: 'a CE line held by another consumer',
      fault: { fault: 'lineBusy', chip: 0, line: 22 },
      message: /^GPIO22 is already in use: .*GPIO_GET_LINEHANDLE_IOCTL.*EBUSY/,
      code: 'InvalidArg',
      errno: 'EBUSY',
      syscall: 'ioctl',
    },
    {
      name: 'line information that cannot be read',
      fault: { fault: 'lineInfo', chip: 0 },
      message: /GPIO_GET_LINEINFO_IOCTL.*EIO/,
      code: 'GenericFailure',
      errno: 'EIO',
      syscall: 'ioctl',
    },
    {
      name: 'a spidev device that is missing',
      fault: { fault: 'missingSpidev', device: '0.0' },
      message: 'SPI bus 0 with CS pin option 0 is not available in this system',
      code: 'InvalidArg',
      errno: 'ENOENT',
      syscall: 'open',
    },
    {
      name: 'a failing SPI_IOC_WR_MODE',
      fault: { fault: 'spiConfig', device: '0.0', request: 'WR_MODE' },
      message: /SPI_IOC_WR_MODE.*EINVAL \(22\)/,
      code: 'GenericFailure',
      errno: 'EINVAL',
      syscall: 'ioctl',
    },
    {
      name: '/dev that cannot be listed',
      fault: { fault: 'listDev' },
      message: 'Failed to get list of GPIO chips for the system',
      code: 'GenericFailure',
      errno: 'EACCES',
      syscall: 'opendir',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      sim.reset();
      sim.inject(c.fault);
      assertSystemError(thrown(() => new Kavra(22, 0)), c);
    });
  }
});

test('an error without a reason from the system has neither errno nor syscall', async (t) => {
  const cases = [
    ['a conversion error', () => {
      begunRadio().channel = 300;
    }, 'Failed to convert u32 to u8', 'GenericFailure'],
    ['BinaryCorruption', () => {
      const radio = begunRadio();
      // Both data-rate bits: a code the chip cannot hold.
      sim.radio('0.0').override(0x06, 0x28);
      return radio.dataRate === DataRate.Mbps1;
    }, 'BinaryCorruption', 'GenericFailure'],
    ['NotAsTxError', () => {
      const radio = begunRadio();
      radio.asRx();
      radio.write(Buffer.alloc(4));
    }, 'NotAsTxError', 'GenericFailure'],
    ['a GPIO chip that is not there', () => new Kavra(22, 0, { devGpioChip: 7 }),
      'Could not find specified dev/gpiochip7 for this system.', 'InvalidArg'],
    ['a `this` of another class', () => Kavra.prototype.flushRx.call({}),
      'Failed to unwrap exclusive reference of `Kavra` type from napi value', 'InvalidArg'],
  ];
  for (const [name, call, message, code] of cases) {
    await t.test(name, () => {
      sim.reset();
      const error = thrown(call);
      assert.ok(error instanceof Error);
      assert.equal(error.message, message);
      assert.equal(error.code, code);
      assert.equal('errno' in error, false);
      assert.equal('syscall' in error, false);
    });
  }
});
