'use strict';
// The identity of the simulator's files, as the kernel gives it: device
// nodes that stat() shows as character devices with stable numbers, the
// sysfs attributes that tools read to match a node with its device,
// /proc/self/fd links that name the device, fopen() and openat() relative
// to /dev, and duplicated descriptors that share one open file. A C program
// (sim/test-programs/files.c) asks the way C programs do, the old glibc
// entry points included; Node.js's fs (libuv's statx system call, access,
// readlink) is asked from this process, which runs on the simulator.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { EMULATED, compileTestProgram, onSimulator, runCases } = require('./helpers/process');
const { sim } = require('./helpers/radios');

const CHR = 0o660; // crw-rw----, root and the program's group
const chr = (rdev) => ({ ret: 0, errno: null, type: 'chr', perm: CHR, rdev, uid: 0, gidIsMine: true, size: 0 });
const fails = (errno) => ({ ret: -1, errno });
const link = (target) => ({ ret: target.length, errno: null, target });
const text = (t) => ({ ret: t.length, errno: null, text: t });

const run = (group) => runCases(compileTestProgram('files'), group);

function expectCases(cases, table) {
  for (const [name, expected] of table) {
    const c = cases.get(name);
    assert.ok(c, `no case ${name}`);
    for (const [key, value] of Object.entries(expected)) {
      assert.deepEqual(c[key], value, `${name}: ${key}`);
    }
  }
}

test('stat and access report the devices as the kernel does, in every form', () => {
  const cases = run('stat');
  expectCases(cases, [
    ['stat /dev/gpiochip0', chr('254:0')],
    ['lstat /dev/gpiochip0', chr('254:0')],
    ['stat /dev/gpiochip1', chr('254:1')],
    ['stat /dev/spidev0.0', chr('153:0')],
    ['lstat /dev/spidev0.1', chr('153:1')],
    ['stat /dev/gpiochip7', fails('ENOENT')],
    ['lstat /dev/spidev9.9', fails('ENOENT')],
    // The kernel names its devices without leading zeros.
    ['stat /dev/gpiochip00', fails('ENOENT')],
    ['stat64 /dev/spidev0.1', { type: 'chr', rdev: '153:1' }],
    ['lstat64 /dev/gpiochip1', { type: 'chr', rdev: '254:1' }],
    ['fstatat AT_FDCWD /dev/gpiochip1', chr('254:1')],
    ['fstatat nofollow /dev/spidev0.0', chr('153:0')],
    ['statx /dev/spidev0.1', { ret: 0, type: 'chr', perm: CHR, rdev: '153:1', basic: true }],
    ['syscall statx /dev/spidev0.1', { ret: 0, type: 'chr', perm: CHR, rdev: '153:1', basic: true }],
    ['statx missing', fails('ENOENT')],
    ['syscall statx missing', fails('ENOENT')],
    ['__xstat /dev/gpiochip0', chr('254:0')],
    ['__lxstat /dev/spidev0.0', chr('153:0')],
    ['__xstat64 /dev/gpiochip1', chr('254:1')],
    ['__xstat missing', fails('ENOENT')],
    ['__fxstat spidev', chr('153:1')],
    ['__fxstatat gpiochip1', chr('254:1')],
    ['access F_OK', { ret: 0 }],
    ['access R_OK|W_OK', { ret: 0 }],
    // No x bit for anyone, root included.
    ['access X_OK', fails('EACCES')],
    ['access bad mode', fails('EINVAL')],
    ['access missing', fails('ENOENT')],
    ['access sysfs R_OK', { ret: 0 }],
    ['access sysfs missing', fails('ENOENT')],
    ['access sysfs dir X_OK', { ret: 0 }],
    ['faccessat AT_EACCESS', { ret: 0 }],
    ['euidaccess', { ret: 0 }],
    ['eaccess missing', fails('ENOENT')],
    ['getxattr device', fails('ENODATA')],
    ['lgetxattr attribute', fails('ENODATA')],
    ['listxattr device', { ret: 0 }],
    ['getxattr missing', fails('ENOENT')],
  ]);
  // The real files are the machine's.
  for (const name of ['stat /dev/null', '__xstat real']) {
    expectCases(cases, [[name, { ret: 0, type: 'chr', rdev: '1:3' }]]);
  }
  expectCases(cases, [['access real', { ret: 0 }]]);
  if (cases.has('syscall newfstatat /dev/gpiochip0')) {
    expectCases(cases, [['syscall newfstatat /dev/gpiochip0', chr('254:0')]]);
  }
  // Each device its own inode, the same through every call.
  const inodes = ['stat /dev/gpiochip0', 'stat /dev/gpiochip1', 'stat /dev/spidev0.0', 'stat /dev/spidev0.1']
    .map((name) => cases.get(name).ino);
  assert.equal(new Set(inodes).size, 4);
  assert.equal(cases.get('__xstat /dev/gpiochip0').ino, inodes[0]);
  // The /dev listing gives each entry the inode stat gives it.
  expectCases(cases, [['listing inodes', { ret: 0, checked: 4, mismatched: [] }]]);
});

test('descriptors: fstat, /proc/self/fd, and duplicates sharing one open file', () => {
  const cases = run('fds');
  expectCases(cases, [
    ['fstat chip', chr('254:0')],
    ['fstat spidev', chr('153:1')],
    ['fstat64 spidev', { type: 'chr', rdev: '153:1' }],
    ['fstatat AT_EMPTY_PATH chip', chr('254:0')],
    ['syscall statx AT_EMPTY_PATH spidev', { ret: 0, type: 'chr', rdev: '153:1' }],
    // A line handle is an anon inode: no file type, 0600, the inode every
    // anon inode shares.
    ['fstat handle', { ret: 0, type: 'none', perm: 0o600, rdev: '0:0' }],
    ['handle is the anon inode', { same: true }],
    ['readlink chip', link('/dev/gpiochip0')],
    ['readlink spidev by pid', link('/dev/spidev0.1')],
    ['readlink handle', link('anon_inode:gpio-linehandle')],
    ['readlinkat chip', link('/dev/gpiochip0')],
    ['readlink truncated', { ret: 4, target: '/dev' }],
    // stat follows the link to the device; lstat sees the link.
    ['stat /proc/self/fd spidev', chr('153:1')],
    ['lstat /proc/self/fd spidev', { ret: 0, type: 'lnk' }],
    ['F_DUPFD_CLOEXEC chip', { ret: 0, name: 'gpiochip0', lines: 58 }],
    ['F_DUPFD at least 100', { ret: 0 }],
    ['dup3 chip', { ret: 0, name: 'gpiochip0', lines: 58 }],
    ['set on dup', { ret: 0, value: 1 }],
    // Closing one number leaves the lines to the other.
    ['held by the dup', { ret: 0, flags: 1 | 2, consumer: 'files' }],
    ['set after the first closed', { ret: 0, value: 0 }],
    ['readlink dup', link('anon_inode:gpio-linehandle')],
    ['released with the last', { ret: 0, flags: 2, consumer: '' }],
    ['released by dup2', { ret: 0, flags: 2, consumer: '' }],
    // The number is /dev/null's now: the kernel answers ENOTTY (qemu-user,
    // which does not know the request, answers ENOSYS without asking it).
    ['ioctl on the replaced number', fails(EMULATED ? 'ENOSYS' : 'ENOTTY')],
    ['dup2 chip after the first closed', { ret: 0, name: 'gpiochip0' }],
    ['dup of a bad descriptor', fails('EBADF')],
  ]);
});

test('sysfs has the attributes and links of the emulated devices', () => {
  const cases = run('sysfs');
  const gpio0 = '../../../devices/platform/kavra-sim/gpiochip0';
  expectCases(cases, [
    ['read gpiochip0/dev', text('254:0\n')],
    ['read gpiochip1/uevent', text('MAJOR=254\nMINOR=1\nDEVNAME=gpiochip1\n')],
    ['read dev/char 254:1/dev', text('254:1\n')],
    ['read dev/char 153:0/uevent', text('MAJOR=153\nMINOR=0\nDEVNAME=spidev0.0\n')],
    ['read class spidev0.1/dev', text('153:1\n')],
    // ".." after a link is taken from where the link leads.
    ['read through ..', text('254:0\n')],
    ['read missing chip', fails('ENOENT')],
    ['read missing attribute', fails('ENOENT')],
    ['read missing number', fails('ENOENT')],
    ['read below a file', fails('ENOTDIR')],
    ['lstat bus link', { ret: 0, type: 'lnk', perm: 0o777, size: gpio0.length }],
    ['stat bus link', { ret: 0, type: 'dir', perm: 0o755 }],
    ['stat attribute', { ret: 0, type: 'reg', perm: 0o444, size: 4096, uid: 0 }],
    ['lstat dev/char link', { ret: 0, type: 'lnk' }],
    ['readlink bus link', link(gpio0)],
    ['readlink dev/char link', link('../../devices/platform/kavra-sim/gpiochip1')],
    ['readlink class link', link('../../devices/platform/kavra-sim/spi_master/spi0/spi0.0/spidev/spidev0.0')],
    ['readlink attribute', fails('EINVAL')],
    ['readlink device node', fails('EINVAL')],
    ['open attribute for writing', fails('EACCES')],
    ['open attribute O_DIRECTORY', fails('ENOTDIR')],
    ['open link O_NOFOLLOW', fails('ELOOP')],
    ['pread uevent', { ret: 'MAJOR=153\nMINOR=1\nDEVNAME=spidev0.1\n'.length - 6, first: '153' }],
    ['fopen attribute', { ret: 0, text: '254:1' }],
    ['fopen attribute for writing', fails('EACCES')],
    ['fopen missing attribute', fails('ENOENT')],
  ]);
});

test('fopen and openat relative to /dev reach the devices', () => {
  const cases = run('open');
  expectCases(cases, [
    ['fopen chip', { ret: 0, name: 'gpiochip1', lines: 8 }],
    ['fopen missing chip', fails('ENOENT')],
    ['fopen real', { ret: 0 }],
    ['openat /dev gpiochip0', { ret: 0, name: 'gpiochip0', lines: 58 }],
    ['openat names the device', link('/dev/gpiochip0')],
    ['openat /dev missing', fails('ENOENT')],
    ['fstatat /dev spidev0.0', chr('153:0')],
    ['fstatat /dev real', { ret: 0, type: 'chr', rdev: '1:3' }],
    ['openat cwd gpiochip1', { ret: 0, name: 'gpiochip1', lines: 8 }],
    ['stat relative in /dev', chr('153:1')],
    ['access relative in /dev', { ret: 0 }],
    // Only /dev holds the devices.
    ['openat cwd elsewhere', fails('ENOENT')],
    ['openat other folder', fails('ENOENT')],
  ]);
});

test('ls -l shows the devices and the sysfs entries as on a board', {
  skip: EMULATED && 'ls is the host\'s program and cannot load the target architecture\'s simulator library',
}, () => {
  const r = onSimulator('/bin/ls', ['-l', '--time-style=+T', '/dev/gpiochip1', '/dev/spidev0.0',
    '/sys/bus/gpio/devices/gpiochip0', '/sys/dev/char/254:0/dev', '/dev/gpiochip9']);
  assert.equal(r.status, 2); // one operand does not exist
  assert.deepEqual(r.stderr.trim().split('\n'), ['/bin/ls: cannot access \'/dev/gpiochip9\': No such file or directory']);
  assert.deepEqual(r.stdout.trim().split('\n').map((line) => line.split(/\s+/).filter((f, i) => i !== 3)), [
    ['crw-rw----', '1', 'root', '254,', '1', 'T', '/dev/gpiochip1'],
    ['crw-rw----', '1', 'root', '153,', '0', 'T', '/dev/spidev0.0'],
    ['lrwxrwxrwx', '1', 'root', '45', 'T', '/sys/bus/gpio/devices/gpiochip0', '->', '../../../devices/platform/kavra-sim/gpiochip0'],
    ['-r--r--r--', '1', 'root', '4096', 'T', '/sys/dev/char/254:0/dev'],
  ]);
});

// Node.js stats through libuv's statx system call, reads sysfs with
// open/fstat/read and names descriptors with readlink.
test('Node.js fs sees the devices and their attributes', async (t) => {
  sim.reset();
  t.after(() => sim.reset());

  await t.test('stat, lstat and fstat', () => {
    for (const [path, major, minor] of [
      ['/dev/gpiochip0', 254, 0],
      ['/dev/gpiochip1', 254, 1],
      ['/dev/spidev0.0', 153, 0],
      ['/dev/spidev0.1', 153, 1],
    ]) {
      for (const st of [fs.statSync(path), fs.lstatSync(path), fs.statSync(path, { bigint: true })]) {
        assert.ok(st.isCharacterDevice(), path);
        assert.equal(Number(st.mode) & 0o7777, CHR, path);
        assert.equal(Number(st.rdev), major * 256 + minor, path); // makedev for numbers below 256
      }
      const fd = fs.openSync(path, 'r+');
      try {
        const st = fs.fstatSync(fd);
        assert.ok(st.isCharacterDevice(), path);
        assert.equal(st.rdev, major * 256 + minor, path);
        assert.equal(fs.readlinkSync(`/proc/self/fd/${fd}`), path);
      } finally {
        fs.closeSync(fd);
      }
    }
    assert.throws(() => fs.statSync('/dev/gpiochip2'), { code: 'ENOENT' });
    assert.throws(() => fs.lstatSync('/dev/spidev0.2'), { code: 'ENOENT' });
    assert.equal(fs.statSync('/dev/gpiochip5', { throwIfNoEntry: false }), undefined);
    fs.accessSync('/dev/spidev0.0', fs.constants.R_OK | fs.constants.W_OK);
    assert.throws(() => fs.accessSync('/dev/spidev0.0', fs.constants.X_OK), { code: 'EACCES' });
    assert.ok(fs.existsSync('/dev/gpiochip1'));
    assert.ok(!fs.existsSync('/dev/gpiochip3'));
  });

  await t.test('sysfs attributes and links', () => {
    assert.equal(fs.readFileSync('/sys/bus/gpio/devices/gpiochip1/dev', 'utf8'), '254:1\n');
    assert.equal(fs.readFileSync('/sys/dev/char/153:1/uevent', 'utf8'), 'MAJOR=153\nMINOR=1\nDEVNAME=spidev0.1\n');
    assert.ok(fs.lstatSync('/sys/class/spidev/spidev0.0').isSymbolicLink());
    assert.ok(fs.statSync('/sys/class/spidev/spidev0.0').isDirectory());
    const attribute = fs.statSync('/sys/class/spidev/spidev0.0/dev');
    assert.ok(attribute.isFile());
    assert.equal(attribute.size, 4096);
    assert.equal(fs.readlinkSync('/sys/dev/char/254:0'), '../../devices/platform/kavra-sim/gpiochip0');
    assert.throws(() => fs.readFileSync('/sys/bus/gpio/devices/gpiochip2/dev'), { code: 'ENOENT' });
    assert.throws(() => fs.writeFileSync('/sys/bus/gpio/devices/gpiochip0/dev', '1'), { code: 'EACCES' });
  });

  await t.test('the topology decides what exists and its numbers', () => {
    sim.reset({
      gpiochips: [{ number: 4, label: 'a', lines: 8 }],
      radios: [{ spidev: '1.2', ce: { chip: 4, line: 1 } }],
      buses: [{ spidev: '0.0' }],
    });
    assert.equal(fs.statSync('/dev/gpiochip4').rdev, 254 * 256 + 4);
    assert.equal(fs.readFileSync('/sys/bus/gpio/devices/gpiochip4/dev', 'utf8'), '254:4\n');
    // spidev numbers in topology order: the radios, then the empty buses.
    assert.equal(fs.statSync('/dev/spidev1.2').rdev, 153 * 256 + 0);
    assert.equal(fs.statSync('/dev/spidev0.0').rdev, 153 * 256 + 1);
    assert.equal(fs.readFileSync('/sys/class/spidev/spidev0.0/dev', 'utf8'), '153:1\n');
    for (const gone of ['/dev/gpiochip0', '/sys/bus/gpio/devices/gpiochip0/dev', '/sys/dev/char/254:0', '/dev/spidev0.1']) {
      assert.throws(() => fs.statSync(gone), { code: 'ENOENT' }, gone);
    }
    const listed = fs.readdirSync('/dev').filter((n) => /^(gpiochip|spidev)/.test(n));
    assert.deepEqual(listed.sort(), ['gpiochip4', 'spidev0.0', 'spidev1.2']);
  });

  await t.test('an absent spidev device has no node and no attributes', () => {
    sim.reset();
    sim.inject({ fault: 'missingSpidev', device: '0.1' });
    for (const gone of ['/dev/spidev0.1', '/sys/class/spidev/spidev0.1', '/sys/dev/char/153:1/dev']) {
      assert.throws(() => fs.statSync(gone), { code: 'ENOENT' }, gone);
    }
    assert.ok(fs.statSync('/dev/spidev0.0').isCharacterDevice());
    assert.throws(() => fs.accessSync('/dev/spidev0.1'), { code: 'ENOENT' });
  });

  await t.test('a device that refuses opening still stats, and refuses access for want of permission', () => {
    // [fault, the device it refuses, the open's errno, access()'s (null: granted),
    //  a device of the same kind it leaves alone, its sysfs entry]
    const cases = [
      [{ fault: 'chipOpen', chip: 1 }, '/dev/gpiochip1', 'EACCES', 'EACCES', '/dev/gpiochip0',
        '/sys/bus/gpio/devices/gpiochip1/dev'],
      [{ fault: 'spidevOpen', device: '0.1' }, '/dev/spidev0.1', 'EACCES', 'EACCES', '/dev/spidev0.0',
        '/sys/class/spidev/spidev0.1/dev'],
      [{ fault: 'spidevBusy', device: '0.1' }, '/dev/spidev0.1', 'EBUSY', null, '/dev/spidev0.0',
        '/sys/class/spidev/spidev0.1/dev'],
    ];
    for (const [fault, refused, openErrno, accessErrno, other, attribute] of cases) {
      sim.reset();
      sim.inject(fault);
      const access = () => fs.accessSync(refused, fs.constants.R_OK | fs.constants.W_OK);
      if (accessErrno) assert.throws(access, { code: accessErrno }, refused);
      else access();
      assert.throws(() => fs.openSync(refused, 'r+'), { code: openErrno }, refused);
      fs.accessSync(refused, fs.constants.F_OK);
      assert.ok(fs.statSync(refused).isCharacterDevice(), refused);
      assert.ok(fs.readFileSync(attribute, 'utf8').length > 0, attribute);
      fs.accessSync(other, fs.constants.R_OK | fs.constants.W_OK);
      fs.closeSync(fs.openSync(other, 'r+'));
    }
  });

  await t.test('a descriptor keeps its device number after the topology changed', () => {
    sim.reset();
    const fd = fs.openSync('/dev/spidev0.1', 'r+');
    try {
      sim.reset({ gpiochips: [{ number: 0, lines: 4 }], radios: [] });
      assert.equal(fs.fstatSync(fd).rdev, 153 * 256 + 1);
      assert.throws(() => fs.statSync('/dev/spidev0.1'), { code: 'ENOENT' });
    } finally {
      fs.closeSync(fd);
    }
  });
});
