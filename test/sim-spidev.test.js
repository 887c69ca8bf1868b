'use strict';
// spidev as Linux 6.1 answers it on a Raspberry Pi, seen by programs that
// use it directly: a C program that makes the requests one by one
// (sim/test-programs/spidev_steps.c) and reports what the simulator did
// meanwhile, Python's spidev module (python3-spidev), and the kernel's own
// tools/spi/spidev_test, built from Debian's linux-source package.

// Each step's bus time is stated exactly: the programs run in the
// deterministic time model.
require('./helpers/time').deterministicPrograms();

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { EMULATED, compileTestProgram, onSimulator, run, tempDir } = require('./helpers/process');
const { pythonWithSpidev } = require('./helpers/tools');
const linuxSource = require('../scripts/linux-source');

// Reset values of the chip's CONFIG and RF_CH, and STATUS.
const CONFIG = '08';
const STATUS = '0e';

// Runs the steps on spidev0.0 of a fresh simulator; one result a step.
function steps(...list) {
  const r = onSimulator(compileTestProgram('spidev_steps'), ['0.0', ...list]);
  assert.equal(r.status, 0, `the program failed:\n${r.stderr}`);
  return r.stdout.trim().split('\n').map((line) => JSON.parse(line));
}

// A configuration other than the reset one, so that a refusal that resets
// it shows.
const CONFIGURED = ['wr-mode32=0x3', 'wr-speed=1000000'];

// Each refusal with its errno; `setup` runs first. The messages that pass
// spidev's checks write CONFIG (W_REGISTER 0x00 = 0x20), so a message that
// reached the chip would show in its registers.
const REFUSALS = [
  // The mode: spidev's mask, then spi_setup with the controller's mode bits.
  ['a mode bit outside spidev\'s mask (CS_WORD)', CONFIGURED, 'wr-mode32=0x1000', 'EINVAL'],
  ['a mode bit outside spidev\'s mask (3WIRE_HIZ)', CONFIGURED, 'wr-mode32=0x8000', 'EINVAL'],
  ['a mode bit beyond the user mask', CONFIGURED, 'wr-mode32=0x20000', 'EINVAL'],
  ['LSB_FIRST, which the controller lacks, by WR_MODE32', CONFIGURED, 'wr-mode32=0x8', 'EINVAL'],
  ['LSB_FIRST by WR_MODE', CONFIGURED, 'wr-mode=0x8', 'EINVAL'],
  ['LSB_FIRST by WR_LSB_FIRST', CONFIGURED, 'wr-lsb=1', 'EINVAL'],
  ['LOOP, which the controller lacks', CONFIGURED, 'wr-mode32=0x20', 'EINVAL'],
  ['READY, which the controller lacks', CONFIGURED, 'wr-mode32=0x80', 'EINVAL'],
  ['RX_CPHA_FLIP, which the controller lacks', CONFIGURED, 'wr-mode32=0x10000', 'EINVAL'],
  ['TX_DUAL with TX_QUAD', CONFIGURED, 'wr-mode32=0x300', 'EINVAL'],
  ['RX_DUAL with RX_QUAD', CONFIGURED, 'wr-mode32=0xc00', 'EINVAL'],
  ['3WIRE with a wide bus', CONFIGURED, 'wr-mode32=0x410', 'EINVAL'],
  // Word sizes and clock.
  ['16 bits per word, which the controller lacks', CONFIGURED, 'wr-bits=16', 'EINVAL'],
  ['33 bits per word', CONFIGURED, 'wr-bits=33', 'EINVAL'],
  ['a clock of 0 Hz', CONFIGURED, 'wr-speed=0', 'EINVAL'],
  // Messages: the SPI core's checks.
  ['a full-duplex transfer in 3-wire mode', ['wr-mode=0x10'], 'msg=tx=2003,rx', 'EINVAL'],
  ['whole 16-bit words', [], 'msg=tx=2003,rx,bpw=16', 'EINVAL'],
  ['a partial word at 16 bits per word', [], 'msg=tx=200300,rx,bpw=16', 'EINVAL'],
  ['33 bits per word in a transfer', [], 'msg=tx=2003,bpw=33', 'EINVAL'],
  ['a dual transmit without TX_DUAL', [], 'msg=tx=2003,txn=2', 'EINVAL'],
  ['a quad receive without RX_QUAD', [], 'msg=tx=20;rx,len=1,rxn=4', 'EINVAL'],
  ['a bus width of 3 wires', [], 'msg=tx=2003,txn=3', 'EINVAL'],
  ['a later frame the core refuses', [], 'msg=tx=2003,cs;tx=ffffff,bpw=16', 'EINVAL'],
  // Messages: spidev's sizes, each transfer rounded up to 128 bytes.
  ['a transfer beyond the bounce buffer', [], 'msg=tx=4097*ff', 'EMSGSIZE'],
  ['two transmits of 4096 bytes after rounding', [], 'msg=tx=2003;tx=4095*ff', 'EMSGSIZE'],
  ['receives of 4096 bytes after rounding', [], 'msg=tx=2003;rx,len=4000;rx,len=97', 'EMSGSIZE'],
  ['33 transfers of one byte', [], `msg=tx=20;tx=03;${Array(31).fill('tx=ff').join(';')}`, 'EMSGSIZE'],
  ['a size spidev refuses after one the core would', [], 'msg=tx=200300,bpw=16;tx=4097*ff', 'EMSGSIZE'],
  ['more than INT_MAX bytes in all', [], 'msg=tx=2003;len=2000000000;len=2000000000', 'EMSGSIZE'],
  ['a transmit buffer in the lowest page', [], 'msg=tx=2003;tx@8,len=1', 'EFAULT'],
  // read() and write().
  ['a read beyond the bounce buffer', [], 'read=4097', 'EMSGSIZE'],
  ['a write beyond the bounce buffer', [], 'write=4097*ff', 'EMSGSIZE'],
  ['a write from the lowest page', [], 'write=2@0', 'EFAULT'],
];

test('spidev refuses what the kernel refuses, and nothing happens', () => {
  // One program for all: each refusal, as it changes nothing, leaves the
  // device and the chip as its setup made them, and `defaults` undoes that.
  const results = steps(...REFUSALS.flatMap(([, setup, step]) => [...setup, 'state', step, 'defaults']));
  let at = 0;
  for (const [name, setup, , errno] of REFUSALS) {
    at += setup.length;
    const [before, after, restored] = results.slice(at, at + 3);
    at += 3;
    assert.equal(restored.ret, 0, `${name}: the defaults were refused`);
    assert.equal(after.ret, -1, `${name}: accepted`);
    assert.equal(after.errno, errno, name);
    assert.deepEqual(after.frames, [], `${name}: clocked`);
    assert.deepEqual(after.failed, [], `${name}: logged`);
    assert.equal(after.ns, 0, `${name}: bus time passed`);
    assert.deepEqual(after.config, before.config, `${name}: the configuration changed`);
    assert.equal(after.regs, before.regs, `${name}: the chip changed`);
  }
  assert.equal(at, results.length);
});

// What the kernel accepts, with its answers: `expect` holds the members of
// the last step's result that are compared.
const ACCEPTED = [
  ['the controller\'s own mode bits', ['wr-mode32=0x57'], { ret: 0, config: { mode32: 0x57, mode: 0x57 } }],
  ['a wide bus the controller lacks is dropped', ['wr-mode32=0x101'], { ret: 0, config: { mode32: 1, mode: 1 } }],
  ['WR_MODE replaces the whole mode', ['wr-mode32=0x3', 'wr-mode=0x1'], { config: { mode32: 1, mode: 1 } }],
  ['LSB_FIRST 0 is the mode it is', ['wr-mode32=0x3', 'wr-lsb=0'], { ret: 0, config: { mode32: 3, lsb: 0 } }],
  ['0 bits per word are 8', ['wr-bits=0'], { ret: 0, config: { bits: 8 } }],
  ['any clock but 0, kept as asked', ['wr-speed=1'], { ret: 0, config: { speed: 1 } }],
  ['one transfer of 4096 bytes each way', ['msg=tx=4096*ff,rx'], { ret: 4096, rxStart: STATUS }],
  [
    '32 transfers of one byte fill the bounce buffer',
    [`msg=tx=20;tx=03;${Array(30).fill('tx=ff').join(';')}`],
    { ret: 32, regs: '033f030303020e0e' },
  ],
  // A receive only clocks zeros: R_REGISTER CONFIG.
  ['4096 bytes each way in two transfers', ['msg=rx,len=4096;tx=4096*ff'], { ret: 8192, rxStart: STATUS + CONFIG }],
  [
    'a half-duplex message in 3-wire mode',
    ['wr-mode=0x10', 'msg=tx=05;rx,len=1'],
    { ret: 2, rx: '02', frames: [['0500', STATUS + '02']] },
  ],
  [
    '8 bits per word named in the transfer',
    ['msg=tx=0500,rx,bpw=8,txn=1,rxn=1'],
    { ret: 2, rx: STATUS + '02' },
  ],
  // Without buffers a transfer takes no room in the bounce buffers.
  ['2 GB without buffers', ['msg=len=2000000000'], { ret: 2000000000, frames: [], ns: 0 }],
  [
    'a transfer without buffers clocks nothing but counts',
    ['msg=tx=00;len=3;rx,len=1'],
    { ret: 5, rx: CONFIG, frames: [['0000', STATUS + CONFIG]] },
  ],
];

test('spidev accepts what the kernel accepts, with its answers', () => {
  for (const [name, list, expect] of ACCEPTED) {
    const last = steps(...list).at(-1);
    for (const [key, value] of Object.entries(expect)) {
      if (key === 'rxStart') {
        assert.equal(last.rx.slice(0, value.length), value, `${name}: rx`);
      } else if (key === 'config') {
        for (const [k, v] of Object.entries(value)) assert.equal(last.config[k], v, `${name}: config.${k}`);
      } else {
        assert.deepEqual(last[key], value, `${name}: ${key}`);
      }
    }
  }
});

test("the device's last close puts its clock back to the maximum; its mode and word size stay", () => {
  const MAX_HZ = 125000000;
  const configured = ['wr-mode=0x3', 'wr-speed=1000000'];
  for (const [name, list, speeds] of [
    ['the program\'s only descriptor', [...configured, 'reopen'], [MAX_HZ]],
    ['another open file keeps it', [...configured, 'open2', 'reopen', 'close2', 'reopen'], [1000000, 1000000, MAX_HZ]],
    ['a duplicate is the same open file', [...configured, 'dup2', 'reopen', 'close2', 'reopen'], [1000000, 1000000, MAX_HZ]],
  ]) {
    const results = steps(...list).slice(configured.length);
    const after = results.filter((r) => r.step === 'reopen' || r.step === 'close2');
    assert.deepEqual(after.map((r) => r.config.speed), speeds, name);
    for (const r of results) assert.deepEqual([r.ret >= 0, r.config.mode, r.config.bits], [true, 3, 8], `${name}: ${r.step}`);
  }
});

test('read() and write() are half-duplex messages of their own', () => {
  const [write, read, zero, nonblocking, readAgain, message, refusedRead, emptyWrite] = steps(
    'write=2003', // W_REGISTER CONFIG = 0x03
    'read=2', // zeros: R_REGISTER CONFIG
    'read=0',
    'nonblock',
    'read=2',
    'msg=rx,len=2', // the same transfer as a message
    'read=2@0',
    'write=0@0',
  );
  assert.deepEqual([write.ret, write.rx, write.frames], [2, null, [['2003', STATUS + '00']]]);
  assert.equal(write.regs.slice(0, 2), '03');
  assert.deepEqual([read.ret, read.rx, read.frames], [2, STATUS + '03', [['0000', STATUS + '03']]]);
  assert.deepEqual([zero.ret, zero.frames, zero.ns], [0, [], 0]);
  // O_NONBLOCK changes nothing: the transfer happens and returns at once.
  assert.equal(nonblocking.ret, 0);
  assert.deepEqual([readAgain.ret, readAgain.rx], [2, STATUS + '03']);
  // The same bus time and log entry as the message.
  assert.deepEqual(message.frames, read.frames);
  assert.ok(read.ns > 0);
  assert.equal(read.ns, message.ns);
  assert.equal(write.ns, message.ns);
  // A read into a buffer the program cannot take: the chip saw the frame,
  // the copy out fails.
  assert.deepEqual([refusedRead.ret, refusedRead.errno, refusedRead.frames], [-1, 'EFAULT', [['0000', STATUS + '03']]]);
  assert.deepEqual([emptyWrite.ret, emptyWrite.frames], [0, []]);
});

test('read() and write() count against the SPI message fault', () => {
  const [, write, , read, after] = steps('fault', 'write=2003', 'fault', 'read=2', 'read=2');
  assert.deepEqual([write.ret, write.errno, write.failed, write.frames], [-1, 'EIO', ['2003'], []]);
  assert.equal(write.regs.slice(0, 2), CONFIG);
  assert.deepEqual([read.ret, read.errno, read.failed, read.frames], [-1, 'EIO', ['0000'], []]);
  assert.equal(read.ns, 0);
  assert.deepEqual([after.ret, after.rx], [2, STATUS + CONFIG]);
});

test('a receive buffer spidev cannot copy to fails the message after it was sent', () => {
  const [r] = steps('msg=tx=2003;rx@8,len=1');
  assert.deepEqual([r.ret, r.errno], [-1, 'EFAULT']);
  assert.deepEqual(r.frames, [['200300', STATUS + '0000']]);
  assert.equal(r.regs.slice(0, 2), '03');
});

// ---- Python's spidev module ----

const PYTHON = `
import errno, json, spidev
spi = spidev.SpiDev()
spi.open(0, 0)
spi.max_speed_hz = 1000000
out = {}
def refused(f):
    try:
        f()
    except OSError as e:
        return errno.errorcode[e.errno]
    return None
out['txAddr'] = spi.xfer2([0x10, 0, 0, 0, 0, 0])
spi.writebytes([0x25, 0x28])
out['rfCh'] = spi.xfer2([0x05, 0])
out['readbytes'] = spi.readbytes(2)
spi.writebytes([0x20, 0x0b])
out['config'] = spi.readbytes(2)
out['lsbfirst'] = refused(lambda: setattr(spi, 'lsbfirst', True))
out['bits16'] = refused(lambda: setattr(spi, 'bits_per_word', 16))
out['settings'] = [spi.mode, spi.lsbfirst, spi.bits_per_word, spi.max_speed_hz]
spi.threewire = True
out['threewireXfer2'] = refused(lambda: spi.xfer2([0x25, 0x10]))
out['threewireRead'] = spi.readbytes(2)
spi.threewire = False
out['rfChAfter'] = spi.xfer2([0x05, 0])
spi.close()
print(json.dumps(out))
`;

// The environment of a child that the launcher puts on the simulator.
function launcherEnv(env) {
  const out = { ...env };
  const kept = (env.LD_PRELOAD ?? '').split(/[:\s]+/).filter((e) => e && !e.includes('kavra_sim'));
  if (kept.length) out.LD_PRELOAD = kept.join(':');
  else delete out.LD_PRELOAD;
  return out;
}

test("python3-spidev's xfer2, readbytes and writebytes", {
  skip: EMULATED && 'the host\'s python3 cannot load the simulator built for the target',
}, () => {
  const python = pythonWithSpidev();
  if (python.hint) assert.fail(python.hint);
  const r = onSimulator(python.file, ['-c', PYTHON], { env: launcherEnv(python.env) });
  assert.equal(r.status, 0, `python3 failed:\n${r.stderr}`);
  const out = JSON.parse(r.stdout);
  const STATUS_BYTE = 0x0e;
  assert.deepEqual(out, {
    txAddr: [STATUS_BYTE, 0xe7, 0xe7, 0xe7, 0xe7, 0xe7],
    rfCh: [STATUS_BYTE, 0x28],
    // readbytes clocks zeros: R_REGISTER CONFIG.
    readbytes: [STATUS_BYTE, 0x08],
    config: [STATUS_BYTE, 0x0b],
    lsbfirst: 'EINVAL',
    bits16: 'EINVAL',
    settings: [0, false, 8, 1000000],
    // Refused: RF_CH keeps 40.
    threewireXfer2: 'EINVAL',
    threewireRead: [STATUS_BYTE, 0x0b],
    rfChAfter: [STATUS_BYTE, 0x28],
  });
});

// ---- The kernel's spidev_test ----

let spidevTest;
function buildSpidevTest() {
  if (spidevTest) return spidevTest;
  const source = linuxSource.spidevTestSource();
  if (!fs.existsSync(source)) assert.fail(`${source} not found: ${linuxSource.kHint}`);
  const exe = path.join(tempDir('spidev_test'), 'spidev_test');
  const cc = run(process.env.CC || 'cc', ['-O2', '-o', exe, source]);
  assert.equal(cc.status, 0, `spidev_test.c does not build:\n${cc.stderr}`);
  spidevTest = exe;
  return exe;
}

// spidev_test's options, what it prints and how it ends. It aborts on a
// refusal, after perror() has named it on standard error (what it printed
// before stays in its buffer).
const SPIDEV_TEST = [
  [
    'a register read, shown in hex',
    ['-s', '1000000', '-v', '-p', '\\x10\\x00\\x00\\x00\\x00\\x00'],
    {
      status: 0,
      stdout: [
        /^spi mode: 0x0$/m,
        /^bits per word: 8$/m,
        /^max speed: 1000000 Hz \(1000 kHz\)$/m,
        /^TX \| 10 00 00 00 00 00 /m,
        /^RX \| 0E E7 E7 E7 E7 E7 /m,
      ],
    },
  ],
  ['the clock phase and polarity', ['-H', '-O', '-p', '\\xff'], { status: 0, stdout: [/^spi mode: 0x3$/m] }],
  ['LSB first', ['-L'], { stderr: /can't set spi mode: Invalid argument/ }],
  ['16 bits per word', ['-b', '16'], { stderr: /can't set bits per word: Invalid argument/ }],
  ['a clock of 0 Hz', ['-s', '0'], { stderr: /can't set max speed hz: Invalid argument/ }],
  [
    'a full-duplex message in 3-wire mode',
    ['-3', '-p', '\\xff'],
    { stderr: /can't send spi message: Invalid argument/ },
  ],
  [
    'a dual transmit: the mode bit is dropped, the transfer goes on one wire',
    ['-2', '-p', '\\xff'],
    { status: 0, stdout: [/^WARNING device does not support requested mode 0x100$/m, /^spi mode: 0x0$/m] },
  ],
  ['a transfer of 4096 bytes', ['-S', '4096', '-I', '1'], { status: 0, stdout: [/^total: tx 4\.0KB, rx 4\.0KB$/m] }],
  ['a transfer of 4097 bytes', ['-S', '4097', '-I', '1'], { stderr: /can't send spi message: Message too long/ }],
];

test("the kernel's spidev_test", () => {
  const exe = buildSpidevTest();
  for (const [name, args, expect] of SPIDEV_TEST) {
    const r = onSimulator(exe, ['-D', '/dev/spidev0.0', ...args]);
    if (expect.status === 0) {
      assert.equal(r.status, 0, `${name}: failed:\n${r.stderr}`);
    } else {
      assert.notEqual(r.status, 0, `${name}: succeeded`);
    }
    for (const pattern of expect.stdout ?? []) assert.match(r.stdout, pattern, name);
    if (expect.stderr) assert.match(r.stderr, expect.stderr, name);
  }
});
