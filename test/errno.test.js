'use strict';
// Errors with a reason from the operating system carry it as Node.js's own
// system errors do: `errno` (negative, so that util.getSystemErrorName
// names it) and `syscall`, beside the message and code they always had.
// Errors without such a reason carry neither.

const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');

const { Kavra, DataRate } = require('..');
const { sim, RADIO_A, openRadio, newRadio } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { throwsWith } = require('./helpers/assert');

// The reason from the system that an error carries, by its errno's name.
function assertReason(error, errno, syscall) {
  assert.equal(util.getSystemErrorName(error.errno), errno);
  assert.equal(error.syscall, syscall);
}

test('a failed SPI message or CE write throws its message and code with errno and syscall', async (t) => {
  // [name, fault, call, message]
  const cases = [
    ['an SPI message (flushRx)', { fault: 'spiMessage', nth: 0 }, (radio) => radio.flushRx(), 'Spi(Other)'],
    // The read of the read-modify-write goes through; its write fails.
    ['the second SPI message of an operation (paLevel =)', { fault: 'spiMessage', nth: 1 }, (radio) => {
      radio.paLevel = 1;
    }, 'Spi(Other)'],
    ['a CE write of the driver (powerDown)', { fault: 'ceWrite', nth: 0 }, (radio) => radio.powerDown(), 'Gpo(Other)'],
    ['a CE write of cePin, with its own message', { fault: 'ceWrite', nth: 0 }, (radio) => radio.cePin(true),
      /^GPIOHANDLE_SET_LINE_VALUES_IOCTL on \/dev\/gpiochip0 line 22 failed: EIO \(5\)/],
  ];
  for (const [name, fault, call, message] of cases) {
    await t.test(name, () => {
      const radio = openRadio();
      sim.inject(fault);
      const error = throwsWith(() => call(radio), message, 'GenericFailure');
      assertReason(error, 'EIO', 'ioctl');
      assert.equal(error.errno, -5);
      // Only that step failed: the radio goes on.
      assert.equal(radio.flushRx(), undefined);
    });
  }
});

test('a constructor refused by the system carries the errno, the failed call and the file', async (t) => {
  const chip = '/dev/gpiochip0';
  const spidev = '/dev/spidev0.0';
  // [name, fault, errno, syscall, path, message, code]
  const cases = [
    // The device is there but may not be opened: the message and code of a
    // missing one, with the reason.
    ['a GPIO chip that cannot be opened', { fault: 'chipOpen', chip: 0 }, 'EACCES', 'open', chip,
      'Could not find specified dev/gpiochip0 for this system.', 'InvalidArg'],
    ['a GPIO chip that does not answer', { fault: 'chipInfo', chip: 0 }, 'EIO', 'ioctl', chip,
      'Could not find specified dev/gpiochip0 for this system.', 'InvalidArg'],
    ['a spidev device that cannot be opened', { fault: 'spidevOpen', device: RADIO_A.spidev }, 'EACCES', 'open', spidev,
      'SPI bus 0 with CS pin option 0 is not available in this system', 'InvalidArg'],
    ['a spidev device another user has', { fault: 'spidevBusy', device: RADIO_A.spidev }, 'EBUSY', 'open', spidev,
      'SPI bus 0 with CS pin option 0 is not available in this system', 'InvalidArg'],
    ['a CE line held by another consumer', { fault: 'lineBusy', chip: 0, line: RADIO_A.ce }, 'EBUSY', 'ioctl', chip,
      /^GPIO22 is already in use: .*GPIO_GET_LINEHANDLE_IOCTL.*EBUSY/, 'InvalidArg'],
    ['line information that cannot be read', { fault: 'lineInfo', chip: 0 }, 'EIO', 'ioctl', chip,
      /GPIO_GET_LINEINFO_IOCTL.*EIO/, 'GenericFailure'],
    ['a spidev device that is missing', { fault: 'missingSpidev', device: RADIO_A.spidev }, 'ENOENT', 'open', spidev,
      'SPI bus 0 with CS pin option 0 is not available in this system', 'InvalidArg'],
    ['a failing SPI_IOC_WR_MODE', { fault: 'spiConfig', device: RADIO_A.spidev, request: 'WR_MODE' }, 'EINVAL', 'ioctl',
      spidev, /SPI_IOC_WR_MODE.*EINVAL \(22\)/, 'GenericFailure'],
    ['/dev that cannot be listed', { fault: 'listDev' }, 'EACCES', 'opendir', '/dev',
      'Failed to get list of GPIO chips for the system', 'GenericFailure'],
  ];
  for (const [name, fault, errno, syscall, path, message, code] of cases) {
    await t.test(name, () => {
      sim.reset();
      sim.inject(fault);
      const error = throwsWith(() => newRadio(), message, code);
      assertReason(error, errno, syscall);
      assert.equal(error.path, path);
    });
  }
  await t.test('an IRQ line held by another consumer', () => {
    sim.reset();
    sim.inject({ fault: 'lineBusy', chip: 0, line: RADIO_A.irq });
    const error = throwsWith(() => newRadio(RADIO_A, { irqPin: RADIO_A.irq }), /^IRQ pin GPIO23 is already in use/, 'InvalidArg');
    assertReason(error, 'EBUSY', 'ioctl');
    assert.equal(error.path, chip);
  });
});

test('an error without a reason from the system has neither errno nor syscall', async (t) => {
  const cases = [
    ['a conversion error', () => {
      openRadio().channel = 300;
    }, 'Failed to convert u32 to u8', 'GenericFailure'],
    ['BinaryCorruption', () => {
      const radio = openRadio();
      // Both data-rate bits: a code the chip cannot hold.
      chip().override(REG.RF_SETUP, 0x28);
      return radio.dataRate === DataRate.Mbps1;
    }, 'BinaryCorruption', 'GenericFailure'],
    ['NotAsTxError', () => {
      const radio = openRadio();
      radio.asRx();
      radio.write(Buffer.alloc(4));
    }, 'NotAsTxError', 'GenericFailure'],
    ['a GPIO chip that is not there', () => newRadio(RADIO_A, { devGpioChip: 7 }),
      'Could not find specified dev/gpiochip7 for this system.', 'InvalidArg'],
    ['a `this` of another class', () => Kavra.prototype.flushRx.call({}),
      'Failed to unwrap exclusive reference of `Kavra` type from napi value', 'InvalidArg'],
  ];
  for (const [name, call, message, code] of cases) {
    await t.test(name, () => {
      sim.reset();
      const error = throwsWith(call, message, code);
      assert.equal('errno' in error, false);
      assert.equal('syscall' in error, false);
      assert.equal('path' in error, false);
    });
  }
});
