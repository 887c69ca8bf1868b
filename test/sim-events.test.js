'use strict';
// The chip's IRQ pin as a program on a board sees it: GPIO v1 line events
// on the line the IRQ drives, readiness through epoll, poll and select, and
// the line-information watch of the chip. A C program
// (sim/test-programs/line_events.c) drives spidev and the GPIO character
// device itself and prints what each call answered; each run is a fresh
// process with the default topology: radio 0.0 with CE on line 22 and IRQ on
// line 23, radio 0.1 with CE on 24 and IRQ on 25.

// The edges' times are stated exactly: the programs run in the deterministic
// time model.
require('./helpers/time').deterministicPrograms();

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { compileTestProgram, onSimulator, launch, tempDir } = require('./helpers/process');
const { targetCommand } = require('../lib/node-command');
const { sim } = require('./helpers/radios');
const { REG } = require('./helpers/chip');

const RISING = 1; // GPIOEVENT_EVENT_RISING_EDGE
const FALLING = 2; // GPIOEVENT_EVENT_FALLING_EDGE
const EDGE = { rising: 1, falling: 2, both: 3 }; // GPIOEVENT_REQUEST_*
const ACTIVE_LOW = 0x4; // GPIOHANDLE_REQUEST_ACTIVE_LOW
const CHANGED = { requested: 1, released: 2, config: 3 }; // GPIOLINE_CHANGED_*
const KERNEL = 0x1; // GPIOLINE_FLAG_KERNEL
const EVENT_SIZE = 16; // sizeof(struct gpioevent_data)
const INFO_SIZE = 104; // sizeof(struct gpioline_info_changed)
const MS = 1000000;
const POLL = { IN: 0x1, RDNORM: 0x40 }; // poll()'s bits
const O_NONBLOCK = 0o4000;

// CONFIG: 16-bit CRC, powered up, transmit role; the mask bits.
const CONFIG_TX = 0x0e;
const MASK = { RX_DR: 0x40, TX_DS: 0x20, MAX_RT: 0x10 };
const hex = (n) => n.toString(16).padStart(2, '0');
const writeConfig = (radio, value) => `spi${radio}:20${hex(value)}`;
const CLEAR_STATUS = 'spi0:2770';

// Radio 0.0 powers up with `config` and sends one payload that nobody
// acknowledges: after its three retransmissions STATUS has MAX_RT.
const maxRt = (config = CONFIG_TX) => [
  writeConfig(0, config),
  `sleep:${5 * MS}`,
  'spi0:a001020304',
  'ce0:1',
  'sleep:20000',
  'ce0:0',
  `sleep:${10 * MS}`,
];
// The same payload sent without acknowledgement (EN_AA 0, no retransmission):
// STATUS has TX_DS when it has left.
const txDs = (config = CONFIG_TX) => ['spi0:2100', 'spi0:2400', ...maxRt(config)];

let program;
test.before(() => {
  program = compileTestProgram('line_events', { flags: ['-Werror'], libs: ['-lpthread'] });
});

// Runs the commands; the answers in order, also by command (the last of a name).
function run(commands, options) {
  const r = onSimulator(program, commands, { timeout: 20000, ...options });
  assert.equal(r.status, 0, `line_events ${commands.join(' ')} failed:\n${r.stderr}`);
  const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  answers.by = (cmd) => answers.findLast((a) => a.cmd === cmd);
  return answers;
}

const edges = (answer) => answer.events.map((e) => e.id);

test('the IRQ line falls when a transmission ends and rises when STATUS is cleared', async (t) => {
  await t.test('MAX_RT: readable through epoll, poll and select, one record a read', () => {
    const a = run([
      `ev:23:${EDGE.both}:0:kavra`,
      'epoll:0', 'poll:0', 'select:0', 'value',
      ...maxRt(),
      'epoll:0', 'poll:0', 'select:0', 'value',
      `read:${EVENT_SIZE}`,
      'epoll:0',
      CLEAR_STATUS,
      'epoll:0',
      'value',
      `read:${EVENT_SIZE * 4}`,
      'irq:0.0',
    ]);
    assert.deepEqual(a.slice(1, 5).map((x) => x.ret), [0, 0, 0, 0], 'nothing before the event; the pin is high');
    assert.equal(a[4].value, 1, 'IRQ not asserted: the line reads 1');
    const after = a.slice(12, 16);
    assert.deepEqual(after.map((x) => x.cmd), ['epoll:0', 'poll:0', 'select:0', 'value']);
    assert.deepEqual(after.slice(0, 3).map((x) => x.ready), [1, 1, 1]);
    assert.equal(after[3].value, 0, 'asserted: the active-low pin reads 0');
    const fell = a[16];
    assert.equal(fell.ret, EVENT_SIZE);
    assert.deepEqual(edges(fell), [FALLING]);
    // It fell while the program slept, after the CE pulse: three
    // retransmissions and their acknowledgement waits after the payload.
    const pulseEnd = a.find((x) => x.cmd === 'ce0:0').t;
    assert.ok(fell.events[0].t > pulseEnd && fell.events[0].t < pulseEnd + 10 * MS, JSON.stringify(fell.events));
    assert.equal(a[17].ready, 0, 'read empty, no longer readable');
    const clear = a[18];
    assert.equal(clear.rx, '1e00', 'STATUS had MAX_RT');
    assert.equal(a[19].ready, 1);
    assert.equal(a[20].value, 1);
    const rose = a[21];
    assert.equal(rose.ret, EVENT_SIZE, 'a larger buffer takes what is queued');
    assert.deepEqual(edges(rose), [RISING]);
    assert.equal(rose.events[0].t, a[17].t, 'at the virtual time of the STATUS write');
    assert.equal(a.by('irq:0.0').asserted, 0);
  });

  await t.test('RX_DR on the receiver and TX_DS on the sender, each on its own line', () => {
    const a = run([
      `ev:25:${EDGE.falling}:0:rx`,
      'spi1:3104', // RX_PW_P0: 4 bytes
      writeConfig(1, CONFIG_TX | 0x01), // the receive role
      `sleep:${5 * MS}`,
      'ce1:1',
      'sleep:200000',
      ...maxRt(),
      `read:${EVENT_SIZE}`,
      'irq:0.0',
      'irq:0.1',
      'spi1:2740', // RX_DR cleared
      'irq:0.1',
      'nonblock',
      `read:${EVENT_SIZE}`,
    ]);
    const [received, afterClear] = a.filter((x) => x.cmd === `read:${EVENT_SIZE}`);
    assert.deepEqual(edges(received), [FALLING], 'the receiver took the packet');
    // The sender's TX_DS is on line 23, the receiver's RX_DR on line 25.
    const irqs = a.filter((x) => x.cmd.startsWith('irq:')).map((x) => [x.cmd, x.asserted]);
    assert.deepEqual(irqs, [['irq:0.0', 1], ['irq:0.1', 1], ['irq:0.1', 0]]);
    assert.equal(afterClear.errno, 'EAGAIN', 'the rising edge was not asked for');
  });
});

test("CONFIG's mask bits keep their event off the pin", async (t) => {
  for (const [what, scenario, config, asserted] of [
    ['MAX_RT masked', maxRt, CONFIG_TX | MASK.MAX_RT, false],
    ['MAX_RT with the other two masked', maxRt, CONFIG_TX | MASK.TX_DS | MASK.RX_DR, true],
    ['TX_DS masked', txDs, CONFIG_TX | MASK.TX_DS, false],
    ['TX_DS with the other two masked', txDs, CONFIG_TX | MASK.MAX_RT | MASK.RX_DR, true],
  ]) {
    await t.test(what, () => {
      const a = run([
        `ev:23:${EDGE.both}:0:kavra`,
        ...scenario(config),
        'nonblock',
        `read:${EVENT_SIZE}`,
        'value',
        // Unmasking with the flag still set asserts it then; masking releases it.
        writeConfig(0, CONFIG_TX),
        writeConfig(0, CONFIG_TX | MASK.MAX_RT | MASK.TX_DS),
        `read:${EVENT_SIZE * 4}`,
      ]);
      const first = a.find((x) => x.cmd === `read:${EVENT_SIZE}`);
      assert.deepEqual(edges(first), asserted ? [FALLING] : []);
      assert.equal(a.by('value').value, asserted ? 0 : 1);
      const unmask = a.find((x, i) => i > a.indexOf(first) && x.cmd === writeConfig(0, CONFIG_TX));
      const later = a.by(`read:${EVENT_SIZE * 4}`);
      assert.deepEqual(edges(later), asserted ? [RISING] : [FALLING, RISING]);
      if (!asserted) assert.equal(later.events[0].t, a[a.indexOf(unmask) - 1].t);
    });
  }
});

test('edges as requested, as the program sees the line', async (t) => {
  // MAX_RT asserts the IRQ (the pin falls), clearing STATUS releases it (it rises).
  for (const [eventFlags, handleFlags, expected] of [
    [EDGE.falling, 0, [FALLING]],
    [EDGE.rising, 0, [RISING]],
    [EDGE.both, 0, [FALLING, RISING]],
    [0, 0, []],
    // Active-low: the program sees the line inverted, edges included.
    [EDGE.rising, ACTIVE_LOW, [RISING]],
    [EDGE.both, ACTIVE_LOW, [RISING, FALLING]],
  ]) {
    await t.test(`event flags ${eventFlags}, handle flags ${handleFlags}`, () => {
      const a = run([`ev:23:${eventFlags}:${handleFlags}:kavra`, ...maxRt(), 'value', CLEAR_STATUS, 'nonblock', 'read:4096']);
      assert.deepEqual(edges(a.by('read:4096')), expected);
      assert.equal(a.by('value').value, handleFlags === ACTIVE_LOW ? 1 : 0);
    });
  }
});

test('reads: whole records, EINVAL below one, EAGAIN when empty and non-blocking', () => {
  const a = run([
    `ev:23:${EDGE.both}:0:kavra`,
    ...maxRt(),
    CLEAR_STATUS,
    `read:${EVENT_SIZE - 1}`,
    `read:${EVENT_SIZE + EVENT_SIZE / 2}`,
    'epoll:0',
    `read:${EVENT_SIZE * 2}`,
    'nonblock',
    `read:${EVENT_SIZE}`,
    'epoll:0',
  ]);
  const reads = a.filter((x) => x.cmd.startsWith('read:'));
  assert.deepEqual(
    reads.map((x) => [x.ret, x.errno, edges(x)]),
    [
      [-1, 'EINVAL', []],
      [EVENT_SIZE, null, [FALLING]], // one and a half records: one
      [EVENT_SIZE, null, [RISING]],
      [-1, 'EAGAIN', []],
    ],
  );
  assert.equal(a.filter((x) => x.cmd === 'epoll:0')[0].ready, 1, 'still readable with one left');
  assert.equal(a.by('epoll:0').ready, 0);
});

test('FIONBIO and FIOCLEX, which every open file answers, work on an event handle', () => {
  // libuv's uv_poll_init sets non-blocking mode with FIONBIO.
  const a = run([`ev:23:${EDGE.falling}:0:kavra`, 'fionbio', `read:${EVENT_SIZE}`, 'fioclex']);
  const FD_CLOEXEC = 1;
  assert.equal(a.by('fionbio').ret, 0, JSON.stringify(a.by('fionbio')));
  assert.ok(a.by('fionbio').flags & O_NONBLOCK);
  assert.deepEqual([a.by(`read:${EVENT_SIZE}`).ret, a.by(`read:${EVENT_SIZE}`).errno], [-1, 'EAGAIN']);
  assert.equal(a.by('fioclex').ret, 0);
  assert.equal(a.by('fioclex').fd & FD_CLOEXEC, FD_CLOEXEC);
});

test('a full queue keeps the oldest 16 edges and drops the newer', () => {
  // With MAX_RT set each CONFIG write masking or unmasking it is one edge.
  const toggles = [];
  for (let i = 0; i < 12; i++) {
    toggles.push(writeConfig(0, CONFIG_TX | MASK.MAX_RT), writeConfig(0, CONFIG_TX));
  }
  const setup = [`ev:23:${EDGE.both}:0:kavra`, ...maxRt()];
  const a = run([...setup, ...toggles, 'read:4096', 'nonblock', 'read:4096']);
  const [full, after] = a.filter((x) => x.cmd === 'read:4096');
  assert.equal(full.ret, 16 * EVENT_SIZE);
  assert.deepEqual(edges(full), Array.from({ length: 16 }, (_, i) => (i % 2 === 0 ? FALLING : RISING)));
  // MAX_RT's edge, then those of the first 15 toggles, each at the start of its message.
  const starts = toggles.map((_, i) => a[setup.length + i - 1].t);
  assert.deepEqual(full.events.slice(1).map((e) => e.t), starts.slice(0, 15));
  assert.equal(after.errno, 'EAGAIN', 'the dropped edges are gone');
});

test('a blocking read waits without holding the simulator: another thread brings the edge', () => {
  // The second thread sleeps 50 ms of real time, then clears STATUS.
  const a = run([`ev:23:${EDGE.rising}:0:kavra`, ...maxRt(), `thread:${50 * MS}:2770`, `read:${EVENT_SIZE}`]);
  assert.deepEqual(edges(a.by(`read:${EVENT_SIZE}`)), [RISING]);
});

test('GPIO_GET_LINEEVENT_IOCTL refuses as the kernel does, and logs the request', async (t) => {
  for (const [what, commands, errno] of [
    ['a line beyond the chip', ['ev:58:2:0'], 'EINVAL'],
    ['an unknown event flag', ['ev:23:4:0'], 'EINVAL'],
    ['an output', ['ev:23:2:2'], 'EINVAL'],
    ['open drain', ['ev:23:2:8'], 'EINVAL'],
    ['an unknown handle flag', ['ev:23:2:100'], 'EINVAL'],
    ['two bias flags', ['ev:23:2:60'], 'EINVAL'],
    ['a line with an event handle', ['ev:23:2:0', 'ev:23:1:0'], 'EBUSY'],
    ['a line with a line handle', ['handle:23:1', 'ev:23:2:0'], 'EBUSY'],
    ['a CE line the program drives', ['ce0:1', 'ev:22:2:0'], 'EBUSY'],
    ['a NULL request', ['badaddr:ev'], 'EFAULT'],
    ['after close the line is free again', ['ev:23:2:0', 'close', 'ev:23:2:0'], null],
    ['a bias flag alone', ['ev:23:2:20'], null],
  ]) {
    await t.test(what, () => {
      const a = run(commands);
      assert.equal(a.at(-1).errno, errno, JSON.stringify(a));
    });
  }
  await t.test('other requests on an event handle are EINVAL; it closes on exec', () => {
    const a = run(['ev:23:2:0:kavra', 'ioctl:c040b409' /* GPIOHANDLE_SET_LINE_VALUES_IOCTL */]);
    assert.equal(a[0].cloexec, 1);
    assert.equal(a[1].errno, 'EINVAL');
  });
  await t.test('the log: requests and reads', () => {
    const a = run(['ev:23:3:4:kavra', 'ev:58:1:0:x', ...maxRt(), CLEAR_STATUS, 'read:4096', 'nonblock', 'read:15', 'read:16', 'log']);
    const fd = a[0].fd;
    const readAt = a.find((x) => x.cmd === 'read:4096').t;
    assert.deepEqual(a.by('log').entries, [
      { chip: 0, offsets: [23], defaults: 0, flags: ACTIVE_LOW, eventFlags: 3, consumer: 'kavra', fd, ok: 1, error: 0 },
      { chip: 0, offsets: [58], defaults: 0, flags: 0, eventFlags: 1, consumer: 'x', fd: -1, ok: 0, error: 22 },
      { read: true, t: readAt, chip: 0, line: 23, fd, events: 2, ok: 1, error: 0 },
      { read: true, t: readAt, chip: 0, line: 23, fd, events: 0, ok: 0, error: 22 },
      { read: true, t: readAt, chip: 0, line: 23, fd, events: 0, ok: 0, error: 11 },
    ]);
  });
});

test('line-information watches report requests, configuration and releases', async (t) => {
  await t.test('events, readiness and the kernel errors', () => {
    const a = run([
      'watch:23',
      'watch:23',
      'unwatch:24',
      'watch:58',
      'epoll:chip:0',
      'ev:23:2:0:kavra',
      'epoll:chip:0',
      'close',
      'handle:23:1',
      'config:2', // an output now
      'closehandle',
      'readinfo:50',
      'readinfo:4096',
      'epoll:chip:0',
      'unwatch:23',
      'unwatch:23',
    ]);
    assert.deepEqual(
      a.slice(0, 4).map((x) => [x.cmd, x.errno]),
      [['watch:23', null], ['watch:23', 'EBUSY'], ['unwatch:24', 'EBUSY'], ['watch:58', 'EINVAL']],
    );
    assert.deepEqual([a[0].flags, a[0].consumer], [0, ''], 'the line information as GET_LINEINFO gives it');
    assert.deepEqual(a.filter((x) => x.cmd === 'epoll:chip:0').map((x) => x.ready), [0, 1, 0]);
    assert.equal(a.by('readinfo:50').errno, 'EINVAL', 'a buffer smaller than a record');
    const infos = a.by('readinfo:4096');
    assert.deepEqual(
      infos.infos.map((i) => [i.offset, i.type, i.flags, i.consumer]),
      [
        [23, CHANGED.requested, KERNEL, 'kavra'],
        [23, CHANGED.released, 0, ''],
        [23, CHANGED.requested, KERNEL, 'handle'],
        [23, CHANGED.config, KERNEL | 0x2, 'handle'],
        [23, CHANGED.released, 0x2, ''],
      ],
    );
    assert.equal(infos.ret, 5 * INFO_SIZE);
    assert.equal(a.by('unwatch:23').errno, 'EBUSY', 'unwatched twice');
  });
  await t.test('a read goes on while a record of the v2 kind would still fit, as the kernel reads', () => {
    const a = run(['watch:23', 'ev:23:2:0', 'close', 'readinfo:300', 'readinfo:300']);
    const reads = a.filter((x) => x.cmd === 'readinfo:300');
    assert.deepEqual(reads.map((x) => x.infos.map((i) => i.type)), [[CHANGED.requested], [CHANGED.released]]);
  });
});

test('the descriptors poll, open and are named as the kernel\'s', async (t) => {
  await t.test('an event handle and a watching chip poll POLLIN | POLLRDNORM while records wait, and nothing else', () => {
    const a = run([
      `ev:23:${EDGE.both}:0:kavra`,
      'watch:24',
      'revents',
      'revents:chip',
      ...maxRt(),
      'ce1:1', // requests line 24: a record for the chip
      'revents',
      'revents:chip',
      'read:4096',
      'readinfo:4096',
      'revents',
      'revents:chip',
    ]);
    const revents = (name) => a.filter((x) => x.cmd === name).map((x) => x.revents);
    assert.deepEqual(revents('revents'), [0, POLL.IN | POLL.RDNORM, 0]);
    assert.deepEqual(revents('revents:chip'), [0, POLL.IN | POLL.RDNORM, 0]);
  });
  await t.test('a chip opened with O_NONBLOCK is non-blocking: F_GETFL shows it, an empty read is EAGAIN', () => {
    const a = run(['openchip:nonblock', 'watch:23', 'readinfo:4096', 'openchip']);
    const [nonblocking, blocking] = a.filter((x) => x.cmd.startsWith('openchip'));
    assert.equal(nonblocking.flags & O_NONBLOCK, O_NONBLOCK);
    assert.equal(blocking.flags & O_NONBLOCK, 0);
    assert.deepEqual([a.by('readinfo:4096').ret, a.by('readinfo:4096').errno], [-1, 'EAGAIN']);
  });
  await t.test('/proc/self/fd names the handles as the kernel names its anon inodes', () => {
    const a = run([`ev:23:${EDGE.both}:0:kavra`, 'handle:5:1', 'name', 'name:handle', 'name:chip']);
    assert.deepEqual(
      a.filter((x) => x.cmd.startsWith('name')).map((x) => x.name),
      ['anon_inode:gpio-event', 'anon_inode:gpio-linehandle', '/dev/gpiochip0'],
    );
  });
});

test('a released line forgets its request: active-high again, no drive or bias, its direction kept', () => {
  const IS_OUT = 0x2;
  const a = run([
    'handle:5:5', // an input, active-low
    'watch:5',
    'closehandle',
    'unwatch:5',
    'watch:5',
    `ev:23:${EDGE.both}:${ACTIVE_LOW.toString(16)}`,
    'close',
    'watch:23',
    'handle:6:2',
    'config:e', // an output, active-low, open-drain
    'closehandle',
    'watch:6',
  ]);
  assert.deepEqual(
    a.filter((x) => x.cmd.startsWith('watch:')).map((x) => [x.cmd, x.flags]),
    [['watch:5', KERNEL | ACTIVE_LOW], ['watch:5', 0], ['watch:23', 0], ['watch:6', IS_OUT]],
  );
});

test('GPIOHANDLE_SET_CONFIG_IOCTL takes only a configuration with a direction, as the kernel', () => {
  const a = run(['handle:6:2', 'config:4', 'config:5']);
  assert.deepEqual(a.slice(1).map((x) => x.errno), ['EINVAL', null]);
});

test('a duplicate outlives the number it was made from, as one open file', async (t) => {
  await t.test('an event handle: the line stays held, edges reach the copy, the last close releases', () => {
    const a = run([
      `ev:23:${EDGE.falling}:0:kavra`,
      'dupclose',
      `ev:23:${EDGE.falling}:0:again`,
      ...maxRt(),
      'epoll:0',
      `read:${EVENT_SIZE}`,
      'close',
      `ev:23:${EDGE.falling}:0:again`,
    ]);
    assert.equal(a.find((x) => x.cmd === 'dupclose').ret, 0);
    const requests = a.filter((x) => x.cmd.startsWith('ev:'));
    assert.deepEqual(requests.map((x) => x.errno), [null, 'EBUSY', null], 'held by the copy, free after its close');
    assert.equal(a.by('epoll:0').ready, 1);
    assert.deepEqual(edges(a.by(`read:${EVENT_SIZE}`)), [FALLING]);
  });
  await t.test('a watching chip descriptor: one record a change, on the copy', () => {
    const a = run(['watch:23', 'dupchip', `ev:23:${EDGE.falling}:0:kavra`, 'epoll:chip:0', 'readinfo:4096']);
    assert.equal(a.by('epoll:chip:0').ready, 1);
    assert.deepEqual(a.by('readinfo:4096').infos.map((i) => i.type), [CHANGED.requested]);
  });
});

test('a topology without an IRQ wiring leaves the line alone', () => {
  const file = path.join(tempDir('sim-events'), 'no-irq.json');
  fs.writeFileSync(
    file,
    JSON.stringify({
      gpiochips: [{ number: 0, lines: 58 }],
      radios: [
        { spidev: '0.0', ce: { line: 22 } },
        { spidev: '0.1', ce: { line: 24 }, irq: null },
      ],
    }),
  );
  const r = launch([`--topology=${file}`, ...targetCommand(program, [`ev:23:${EDGE.both}:0`, 'value', ...maxRt(), 'irq:0.0', 'nonblock', 'read:4096'])]);
  assert.equal(r.status, 0, r.stderr);
  const a = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(a[1].value, 0, 'an input nothing drives reads 0');
  assert.equal(a.find((x) => x.cmd === 'irq:0.0').asserted, 1, 'the chip asserts it all the same');
  assert.equal(a.at(-1).errno, 'EAGAIN', 'no edge on the line');
});

test("the control API's radio(name).irq follows STATUS and CONFIG's masks", () => {
  sim.reset();
  const a = sim.radio('0.0');
  for (const [status, config, asserted] of [
    [0x00, CONFIG_TX, false],
    [0x10, CONFIG_TX, true],
    [0x10, CONFIG_TX | MASK.MAX_RT, false],
    [0x70, CONFIG_TX | MASK.MAX_RT | MASK.TX_DS | MASK.RX_DR, false],
    [0x40, CONFIG_TX | MASK.MAX_RT | MASK.TX_DS, true],
    [0x20, CONFIG_TX | MASK.MAX_RT | MASK.RX_DR, true],
    [0x10, 0x00, true], // powered down: the pin is still driven
  ]) {
    a.setRegister(REG.CONFIG, config);
    a.setRegister(REG.STATUS, status);
    assert.equal(a.irq, asserted, `STATUS ${hex(status)}, CONFIG ${hex(config)}`);
  }
  // An override changes what reads return, not the pin.
  a.setRegister(REG.STATUS, 0);
  a.override(REG.STATUS, 0x7e);
  assert.equal(a.irq, false);
  a.override(REG.STATUS, null);
  a.setRegister(REG.STATUS, 0x10);
  assert.equal(sim.radio('0.1').irq, false, 'each radio its own pin');
  sim.reset();
  assert.equal(sim.radio('0.0').irq, false, 'reset() clears the flags');
  assert.throws(() => sim.radio('9.9').irq, { code: 'KAVRA_SIM_INVALID_ARG' });
});
