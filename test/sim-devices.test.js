'use strict';
// The simulator's device files seen by a C program that uses the kernel
// interfaces directly (GPIO character device v1, spidev), without the
// module: what a program sees must be what the kernel and the chip would
// show. The program prints one JSON line per observation.

const test = require('node:test');
const assert = require('node:assert/strict');
const { EMULATED, compileTestProgram, runCases } = require('./helpers/process');

const GPIOLINE_FLAG_KERNEL = 1;
const GPIOLINE_FLAG_IS_OUT = 2;
const GPIOLINE_FLAG_ACTIVE_LOW = 4;

// Runs one group of the program on a fresh simulator; returns its
// observations by case name.
const run = (group) => runCases(compileTestProgram('devices', { libs: ['-lpthread'] }), group);

function answerOf(cases, name) {
  const c = cases.get(name);
  assert.ok(c, `no case ${name}`);
  assert.equal(c.answer.ok, true);
  return c.answer.result;
}

function expectCase(cases, name, expected) {
  const c = cases.get(name);
  assert.ok(c, `no case ${name}`);
  for (const [key, value] of Object.entries(expected)) {
    assert.deepEqual(c[key], value, `${name}.${key}`);
  }
}

test('/dev lists the virtual gpiochip and spidev entries next to the real ones', () => {
  const cases = run('listing');
  expectCase(cases, 'listing', {
    ret: 0,
    names: ['gpiochip0', 'gpiochip1', 'spidev0.0', 'spidev0.1'],
    realEntries: true,
  });
});

test('chip information and a missing chip', () => {
  const cases = run('chipinfo');
  expectCase(cases, 'chipinfo', { ret: 0, name: 'gpiochip0', label: 'pinctrl-bcm2711', lines: 58 });
  expectCase(cases, 'open-missing-chip', { ret: -1, errno: 'ENOENT' });
});

test('line requests behave as the kernel: EBUSY, EINVAL, EPERM, release on close', () => {
  const cases = run('lines');
  for (const [name, expected] of [
    ['lineinfo-free', { ret: 0, flags: 0, name: 'GPIO22', consumer: '' }],
    ['request', { ret: 0 }],
    ['lineinfo-held', { flags: GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT, consumer: 'ctest' }],
    ['request-twice', { ret: -1, errno: 'EBUSY' }],
    ['request-beyond', { ret: -1, errno: 'EINVAL' }],
    ['lineinfo-beyond', { ret: -1, errno: 'EINVAL' }],
    ['request-in-and-out', { ret: -1, errno: 'EINVAL' }],
    ['request-no-lines', { ret: -1, errno: 'EINVAL' }],
    ['set-on-input', { ret: -1, errno: 'EPERM' }],
    ['set-config-bad', { ret: -1, errno: 'EINVAL' }],
    ['set-config-output', { ret: 0 }],
    ['set-after-config', { ret: 0 }],
    ['lineinfo-after-config', { flags: GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT }],
    // Released: no longer KERNEL, the direction stays.
    ['lineinfo-released', { ret: 0, flags: GPIOLINE_FLAG_IS_OUT, consumer: '' }],
    ['request-after-close', { ret: 0 }],
    ['gpio-unknown-ioctl', { ret: -1, errno: 'EINVAL' }],
    ['chipinfo-null', { ret: -1, errno: 'EFAULT' }],
  ]) {
    expectCase(cases, name, expected);
  }
  // The request's default value 1 drives CE high.
  assert.equal(answerOf(cases, 'ce-after-request').ce, true);
});

test('a handle requested active-low is inverted by the kernel', () => {
  const cases = run('activelow');
  expectCase(cases, 'activelow-lineinfo', {
    flags: GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_ACTIVE_LOW,
    consumer: 'inv',
  });
  assert.equal(answerOf(cases, 'activelow-default-1').ce, false);
  assert.equal(answerOf(cases, 'activelow-value-0').ce, true);
  expectCase(cases, 'activelow-get', { ret: 0, value: 0, next: 0 });
});

test('an active-low CE wiring reports ACTIVE_LOW and inverts the pin at the chip', () => {
  const cases = run('wired');
  expectCase(cases, 'wired-lineinfo', { flags: GPIOLINE_FLAG_ACTIVE_LOW, name: 'B' });
  expectCase(cases, 'wired-lineinfo-named', { flags: 0, name: 'A' });
  expectCase(cases, 'wired-lineinfo-unnamed', { name: 'GPIO5' });
  assert.equal(answerOf(cases, 'wired-pin-low').ce, true);
  assert.equal(answerOf(cases, 'wired-pin-high').ce, false);
});

test('spidev configuration is stored, read back and checked', () => {
  const launched = Number(process.hrtime.bigint());
  const cases = run('spiconfig');
  const took = Number(process.hrtime.bigint()) - launched;
  expectCase(cases, 'spi-config', {
    writes: [0, 0, 0],
    mode: 1,
    bits: 8,
    speed: 10000000,
    mode32: 1,
  });
  for (const [name, errno] of [
    ['spi-speed-zero', 'EINVAL'],
    ['spi-mode32-bad', 'EINVAL'],
    ['spi-unknown-ioctl', 'ENOTTY'],
    ['spi-other-magic', 'ENOTTY'],
    ['spi-message-odd-size', 'EINVAL'],
    ['spi-message-too-long', 'EMSGSIZE'],
    ['spi-lsb-first', 'EINVAL'],
    ['spi-message-bad-buffer', 'EFAULT'],
    ['spi-message-null', 'EFAULT'],
    ['spi-config-null', 'EFAULT'],
  ]) {
    expectCase(cases, name, { ret: -1, errno });
  }
  expectCase(cases, 'spi-message-0', { ret: 0 });
  // The controller refuses LSB_FIRST: bytes go most significant bit first.
  expectCase(cases, 'spi-msb-first', { ret: 2, rx: '0e02' });
  // delay_usecs lets virtual time pass after the transfer, with or without
  // a receive buffer: its 100 us, and the real time of the program's steps
  // (at most the whole run's) on top.
  for (const [name, from, to] of [
    ['spi-delay', 'spi-delay-before', 'spi-delay-after'],
    ['spi-delay-rx', 'spi-delay-after', 'spi-delay-rx-after'],
  ]) {
    const delay = answerOf(cases, to) - answerOf(cases, from);
    expectCase(cases, name, { ret: 1 });
    assert.ok(delay >= 100000 && delay < 110000 + took, `${name}: delay ${delay}`);
  }
});

// A closed descriptor is no longer the simulator's: the kernel answers.
test('an ioctl on a closed spidev descriptor is answered by the kernel', {
  skip: EMULATED && 'qemu-user answers an ioctl it does not know with ENOSYS, without asking the kernel about the descriptor',
}, () => {
  expectCase(run('spiconfig'), 'ioctl-after-close', { ret: -1, errno: 'EBADF' });
});

test('an SPI message is split into chip-select frames at cs_change', () => {
  const cases = run('frames');
  // Total length moved; tx_buf 0 clocks zeros; the read spans two transfers of one frame.
  expectCase(cases, 'spi-frames', { ret: 10, status: 0x0e, data: 'e7e7e7e7e7' });
  const spi = answerOf(cases, 'spi-frames-log').filter((e) => e.kind === 'spi');
  assert.deepEqual(
    spi.map((e) => [e.tx, e.rx]),
    [
      ['100000000000', '0ee7e7e7e7e7'],
      ['ff', '0e'],
      ['000000', '0e0800'], // command 0x00 reads CONFIG
    ],
  );
  assert.ok(spi[0].t < spi[1].t && spi[1].t < spi[2].t, 'each frame takes bus time');
});

test('registers read their reset values over SPI', () => {
  const cases = run('reset');
  const expected = {
    '00': '08', '01': '3f', '02': '03', '03': '03', '04': '03', '05': '02', '06': '0e',
    '07': '0e', '08': '00', '09': '00', '0a': 'e7e7e7e7e7', '0b': 'c2c2c2c2c2',
    '0c': 'c3', '0d': 'c4', '0e': 'c5', '0f': 'c6', '10': 'e7e7e7e7e7', '11': '00',
    '16': '00', '17': '11', '1c': '00', '1d': '00',
  };
  for (const [reg, value] of Object.entries(expected)) {
    // STATUS during the command byte, the register, then 0x00 for bytes beyond it.
    expectCase(cases, `reg-${reg}`, { ret: 6, rx: `0e${value.padEnd(10, '0')}` });
  }
});

test('each FIFO holds three payloads; R_RX_PAYLOAD on empty reads zeros', () => {
  const cases = run('fifo');
  expectCase(cases, 'tx-write-3', { rx: '0e00000000' });
  expectCase(cases, 'tx-write-4', { rx: '0f00000000' }); // TX_FULL in STATUS; ignored
  expectCase(cases, 'fifo-status-full', { rx: '0f21' }); // TX_FULL, RX_EMPTY
  assert.deepEqual(
    answerOf(cases, 'tx-fifo').map((e) => e.payload),
    ['01020304', '02020304', '03020304'],
  );
  expectCase(cases, 'fifo-status-flushed', { rx: '0e11' });
  expectCase(cases, 'rx-empty', { rx: '0e00000000' });
  // Three received payloads fill the receive FIFO; a fourth is not kept.
  expectCase(cases, 'fifo-status-rx-full', { rx: '0212' }); // RX_P_NO 1; RX_FULL, TX_EMPTY
  expectCase(cases, 'rx-head', { rx: '020100' }); // the head's byte, then 0x00 beyond its width
  assert.deepEqual(
    answerOf(cases, 'rx-fifo').map((e) => [e.pipe, e.payload]),
    [
      [2, '02'],
      [3, '03'],
    ],
  );
});

test('the older variant needs ACTIVATE for FEATURE, each one toggles; the plus ignores it', () => {
  expectCase(run('older'), 'older-activate', { feature: [0, 7, 0, 0], rfSetup: 0x0f });
  expectCase(run('plus'), 'plus-activate', { feature: [7, 7, 7, 5], rfSetup: 0x0e });
});

test('a bus with nothing attached reads all 0x00 or all 0xFF', () => {
  const cases = run('bus');
  expectCase(cases, 'bus-listing', { names: ['gpiochip0', 'spidev1.0', 'spidev1.1'] });
  expectCase(cases, 'bus-zeros', { ret: 4, rx: '00000000' });
  expectCase(cases, 'bus-ones', { ret: 4, rx: 'ffffffff' });
});

test('every injectable fault reaches the program as the kernel reports it', () => {
  const cases = run('faults');
  for (const [name, expected] of [
    ['fault-listDev', { ret: -1, errno: 'EACCES' }],
    ['fault-chipOpen', { ret: -1, errno: 'EACCES' }],
    ['fault-chipOpen-other', { ret: 0 }],
    ['fault-chipInfo', { ret: -1, errno: 'EIO' }],
    ['fault-lineBusy', { ret: -1, errno: 'EBUSY' }],
    ['fault-lineBusy-info', { ret: 0, flags: GPIOLINE_FLAG_KERNEL, consumer: 'kavra-sim-busy' }],
    ['fault-lineInfo', { ret: -1, errno: 'EIO' }],
    ['fault-ceWrite', { results: [0, -1, 0], failed: 'EIO' }],
    ['fault-missingSpidev', { ret: -1, errno: 'ENOENT' }],
    ['fault-missingSpidev-listing', { names: ['gpiochip0', 'gpiochip1', 'spidev0.0'] }],
    ['fault-spiConfig', { mode: -1, modeErrno: 'EINVAL', bits: 0 }],
    ['fault-spiMessage', { results: [1, -1, -1, 1], failed: 'EIO' }],
  ]) {
    expectCase(cases, name, expected);
  }
  // The failed CE write (value 0) left the pin high.
  assert.equal(answerOf(cases, 'fault-ceWrite-state').ce, false);
});

test('sleeps of the radio thread advance the virtual clock; other threads really sleep', () => {
  // The chips' clock starts at the program's monotonic clock (this
  // process's, the machine's) and never falls behind it.
  const launched = Number(process.hrtime.bigint());
  const cases = run('sleeps');
  const finished = Number(process.hrtime.bigint());
  const early = answerOf(cases, 'sleep-not-radio-yet-now');
  assert.ok(early >= launched, `${early} is behind the monotonic clock's ${launched}`);
  assert.ok(cases.get('sleep-not-radio-yet').realNs >= 1000000);
  const before = answerOf(cases, 'sleep-before');
  assert.ok(before > early, 'the SPI message took bus time');
  // The radio thread's sleeps return at once and put the clock ahead by
  // their length, for good (real time passes on top of it).
  const afterLong = answerOf(cases, 'sleep-after-2.5s');
  assert.ok(afterLong >= before + 2500000000, `${afterLong - before} ns for a sleep of 2.5 s`);
  assert.ok(afterLong - before < 2500000000 + (finished - launched), 'the sleep returned at once');
  assert.ok(answerOf(cases, 'sleep-after-1us') >= afterLong + 1000);
  // Valid sleeps return 0; an invalid tv_nsec is EINVAL (returned by
  // clock_nanosleep, in errno for nanosleep).
  expectCase(cases, 'sleep-results', { results: [0, 0, 22, -1], badErrno: 'EINVAL' });
  const other = cases.get('sleep-other-thread').realNs;
  assert.ok(other >= 2000000);
  // The other thread's sleep was real, and its real time passed on the chips' clock too.
  assert.ok(answerOf(cases, 'sleep-after-other-thread') >= answerOf(cases, 'sleep-after-1us') + other);
});
