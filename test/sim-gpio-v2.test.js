'use strict';
// The GPIO character device's v2 ABI as Linux 6.1 answers it: line
// information and its watch, line requests with their configuration
// attributes, values, a new configuration and edge events, and how v1 and
// v2 requests see each other's lines. The same C program as the v1 tests
// (sim/test-programs/line_events.c) makes the requests and prints what each
// answered; each run is a fresh process with the default topology: radio
// 0.0 with CE on line 22 and IRQ on line 23, radio 0.1 with CE on 24 and
// IRQ on 25.

const test = require('node:test');
const assert = require('node:assert/strict');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { ROOT, compileTestProgram, nodeOnSimulator, onSimulator, withoutSimulator } = require('./helpers/process');

// GPIO_V2_LINE_FLAG_*, as hex for the program's command line.
const F = {
  USED: 0x1,
  ACTIVE_LOW: 0x2,
  INPUT: 0x4,
  OUTPUT: 0x8,
  RISING: 0x10,
  FALLING: 0x20,
  OPEN_DRAIN: 0x40,
  OPEN_SOURCE: 0x80,
  PULL_UP: 0x100,
  PULL_DOWN: 0x200,
  BIAS_DISABLED: 0x400,
  REALTIME: 0x800,
  HTE: 0x1000,
};
const BOTH = F.RISING | F.FALLING;
const hex = (n) => n.toString(16);
// GPIOLINE_FLAG_* of the v1 line information.
const V1 = { KERNEL: 0x1, IS_OUT: 0x2, ACTIVE_LOW: 0x4, OPEN_DRAIN: 0x8, PULL_UP: 0x20 };
const RISING = 1; // GPIO_V2_LINE_EVENT_RISING_EDGE
const FALLING = 2;
const CHANGED = { requested: 1, released: 2, config: 3 };
const EVENT_SIZE = 48; // sizeof(struct gpio_v2_line_event)
const INFO_SIZE = 288; // sizeof(struct gpio_v2_line_info_changed)
const POLL = { IN: 0x1, RDNORM: 0x40 };
const MS = 1000000;

// Radio N powers up and sends one payload nobody acknowledges: its IRQ line
// (23 or 25) falls with MAX_RT; clearing STATUS raises it again.
const maxRt = (radio = 0) => [
  `spi${radio}:200e`,
  `sleep:${5 * MS}`,
  `spi${radio}:a001020304`,
  `ce${radio}:1`,
  'sleep:20000',
  `ce${radio}:0`,
  `sleep:${10 * MS}`,
];
const clearStatus = (radio = 0) => `spi${radio}:2770`;
// IRQ edges of radio 0.0: MAX_RT and its clearing, `n` times.
const irqPulses = (n) => Array.from({ length: n }, () => [...maxRt(), clearStatus()]).flat();

let program;
test.before(() => {
  program = compileTestProgram('line_events', { flags: ['-Werror'], libs: ['-lpthread'] });
});

// `env`: what the program's environment adds (the time model).
function run(commands, env = {}) {
  const r = onSimulator(program, commands, { timeout: 20000, env: { ...withoutSimulator(), ...env } });
  assert.equal(r.status, 0, `line_events ${commands.join(' ')} failed:\n${r.stderr}`);
  const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  answers.by = (cmd) => answers.findLast((a) => a.cmd === cmd);
  answers.all = (prefix) => answers.filter((a) => a.cmd.startsWith(prefix));
  return answers;
}

const events = (answer) => answer.events.map((e) => [e.id, e.offset, e.seqno, e.lseqno]);

test('line information: the v2 flags, the debounce period, and the v1 form made from them', () => {
  const output = F.OUTPUT | F.ACTIVE_LOW | F.OPEN_DRAIN | F.PULL_UP;
  const input = F.INPUT | BOTH | F.REALTIME;
  const a = run([
    'info2:5',
    `req:5:${hex(output)}:l=led`,
    'info2:5',
    'watch:5', // the v1 form of the same line
    `req:23:${hex(input)}:d=1/1000:l=irq`,
    'info2:23',
    `ev:24:3:0:v1`,
    'info2:24', // a v1 event request marks no edges on the line
    'req:25:2', // as is, active-low: an input still
    'info2:25',
    'info2:58',
    'info2:5:pad',
  ]);
  const info = (x) => [x.flags, x.consumer, x.debounce];
  const infos = a.all('info2:');
  assert.deepEqual(infos.slice(0, 5).map(info), [
    [F.INPUT, '', -1],
    [F.USED | output, 'led', -1],
    [F.USED | input, 'irq', 1000],
    [F.USED | F.INPUT, 'v1', -1],
    [F.USED | F.INPUT | F.ACTIVE_LOW, '?', -1],
  ]);
  assert.deepEqual([infos[0].name, infos[0].offset], ['GPIO5', 5]);
  assert.equal(a.by('watch:5').flags, V1.KERNEL | V1.IS_OUT | V1.ACTIVE_LOW | V1.OPEN_DRAIN | V1.PULL_UP);
  assert.deepEqual(infos.slice(5).map((x) => x.errno), ['EINVAL', 'EINVAL'], 'beyond the chip; nonzero padding');
});

// [what, commands, errno of the last]
const REFUSALS = [
  ['no line', ['req::4'], 'EINVAL'],
  ['65 lines', ['req:5:4:n=65'], 'EINVAL'],
  ['nonzero padding of the request', ['req:5:4:pad'], 'EINVAL'],
  ['nonzero padding of the configuration', ['req:5:4:cpad'], 'EINVAL'],
  ['nonzero padding of an attribute', ['req:5:4:d=1/10:apad'], 'EINVAL'],
  ['an unused attribute that is not zero', ['req:5:4:unused'], 'EINVAL'],
  ['11 attributes', ['req:5:4:attrs=11'], 'EINVAL'],
  ['an unknown flag', ['req:5:2004'], 'EINVAL'],
  ['input and output', [`req:5:${hex(F.INPUT | F.OUTPUT)}`], 'EINVAL'],
  ['edges without an input', [`req:5:${hex(F.RISING)}`], 'EINVAL'],
  ['open drain and open source', [`req:5:${hex(F.OUTPUT | F.OPEN_DRAIN | F.OPEN_SOURCE)}`], 'EINVAL'],
  ['open drain on an input', [`req:5:${hex(F.INPUT | F.OPEN_DRAIN)}`], 'EINVAL'],
  ['a bias without a direction', [`req:5:${hex(F.PULL_UP)}`], 'EINVAL'],
  ['two bias flags', [`req:5:${hex(F.INPUT | F.PULL_UP | F.PULL_DOWN)}`], 'EINVAL'],
  ['hardware timestamps, which the board has not', [`req:5:${hex(F.INPUT | F.HTE)}`], 'EOPNOTSUPP'],
  ['a debounce period on an output', [`req:5:${hex(F.OUTPUT)}:d=1/10`], 'EINVAL'],
  ['a flags attribute a line cannot take', [`req:5,6:4:f=2/${hex(F.INPUT | F.OUTPUT)}`], 'EINVAL'],
  ['a line beyond the chip', ['req:5,58:4'], 'EINVAL'],
  ['a line twice', ['req:5,5:4'], 'EBUSY'],
  ['a line a v1 handle holds', ['handle:5:1', 'req:5:4'], 'EBUSY'],
  ['a line a v1 event handle holds', ['ev:23:3:0', 'req:23:4'], 'EBUSY'],
  ['a CE line the program drives', ['ce0:1', 'req:22:8'], 'EBUSY'],
  ['a line held by another consumer', ['fault:lineBusy:0:5', 'req:5:4'], 'EBUSY'],
  ['a line of a v2 request, by a v1 handle', ['req:5:4', 'handle:5:1'], 'EBUSY'],
  ['a line of a v2 request, by a v1 event handle', ['req:23:4', 'ev:23:3:0'], 'EBUSY'],
  ['a line of a v2 request, by another one', ['req:5,6:4', 'req:7,6:4'], 'EBUSY'],
  ['edges with room for one event', [`req:23:${hex(F.INPUT | F.RISING)}:b=1`], 'EINVAL'],
  ['edges on a line without an interrupt', ['fault:lineEvent:0:23', `req:23:${hex(F.INPUT | BOTH)}`], 'ENXIO'],
  ['a debounce period on a line without an interrupt', ['fault:lineEvent:0:23', 'req:23:4:d=1/100'], 'ENXIO'],
  // Accepted.
  ['room for one event without edges', ['req:23:4:b=1'], null],
  ['a line without an interrupt, no edges', ['fault:lineEvent:0:23', 'req:23:4'], null],
  ['a bias with a direction', [`req:5:${hex(F.INPUT | F.PULL_DOWN)}`], null],
  ['a debounce period of 0 on an input', ['req:5:4:d=1/0'], null],
  ['a line a v2 request released', ['req:5:4', 'closereq', 'handle:5:1'], null],
];

test('GPIO_V2_GET_LINE_IOCTL refuses as the kernel does, v1 and v2 holders alike', async (t) => {
  for (const [what, commands, errno] of REFUSALS) {
    await t.test(what, () => {
      const a = run(commands);
      assert.equal(a.at(-1).errno, errno, JSON.stringify(a));
    });
  }
  await t.test('a request is a close-on-exec anon inode named as the kernel names it; other requests on it are EINVAL', () => {
    const a = run(['req:5:4', 'name:req', 'v2ioctl:c040b409' /* GPIOHANDLE_SET_LINE_VALUES_IOCTL */]);
    assert.equal(a[0].cloexec, 1);
    assert.equal(a.by('name:req').name, 'anon_inode:gpio-line');
    assert.equal(a.at(-1).errno, 'EINVAL');
  });
});

test('values: outputs take and read back theirs, inputs read the pin, as the program sees them', () => {
  const a = run([
    `req:5,6,22:${hex(F.OUTPUT)}:v=5/5`, // lines 5 and 22 high, 6 low
    'get:7',
    'ce:0.0',
    'set:4:0', // line 22 low
    'ce:0.0',
    'get:7',
    'set:3:2', // 5 low, 6 high
    'get:7',
    'set:0:0',
    'set:8:8', // a line the request does not have
    'get:0',
    `req:24:${hex(F.OUTPUT | F.ACTIVE_LOW)}:v=1/1`, // active: the pin low
    'ce:0.1',
    'get:1',
    'set:1:0',
    'ce:0.1',
    `req:23,25:${hex(F.INPUT)}:f=2/${hex(F.INPUT | F.ACTIVE_LOW)}`, // IRQ lines, high while not asserted
    'get:3',
    'set:1:1',
  ]);
  const bits = a.all('get:').map((x) => [x.errno, x.bits]);
  assert.deepEqual(bits, [[null, 5], [null, 1], [null, 2], ['EINVAL', 0], [null, 1], [null, 1]]);
  // Radio 0.1's CE follows the pin, which the active-low request inverts.
  assert.deepEqual(a.all('ce:').map((x) => x.ce), [1, 0, 0, 1]);
  assert.deepEqual(a.all('set:').map((x) => x.errno), [null, null, 'EINVAL', 'EINVAL', null, 'EPERM']);
});

test('a line-value write fault fails a v2 write, which leaves the pins as they were', () => {
  const a = run([`req:22:${hex(F.OUTPUT)}`, 'fault:ceWrite:0:22', 'set:1:1', 'ce:0.0', 'get:1', 'set:1:1', 'ce:0.0']);
  assert.deepEqual(a.all('set:').map((x) => x.errno), ['EIO', null]);
  assert.deepEqual(a.all('ce:').map((x) => x.ce), [0, 1]);
  assert.equal(a.by('get:1').bits, 0);
});

test('the log has the v2 line-value writes as ce entries and the v2 line information as LINEINFO', () => {
  const a = run([`req:24:${hex(F.OUTPUT | F.ACTIVE_LOW)}`, 'set:1:0', 'fault:ceWrite:0:24', 'set:1:1', 'info2:3',
    'info2:99', 'writes']);
  assert.deepEqual(a.by('writes').entries, [
    { line: 24, value: 0, level: 1, ok: 1, error: 0 },
    { line: 24, value: 1, level: 1, ok: 0, error: 5 }, // EIO: the pin stays
    { info: 3, ok: 1, error: 0 },
    { info: 99, ok: 0, error: 22 },
  ]);
});

test('edge events: the edges asked for, numbered per line and per request, as the program sees the line', async (t) => {
  for (const [what, flags, ids] of [
    ['both edges', F.INPUT | BOTH, [FALLING, RISING]],
    ['rising only', F.INPUT | F.RISING, [RISING]],
    ['falling only', F.INPUT | F.FALLING, [FALLING]],
    ['both edges, active-low', F.INPUT | BOTH | F.ACTIVE_LOW, [RISING, FALLING]],
    ['rising only, active-low: the pin falling', F.INPUT | F.RISING | F.ACTIVE_LOW, [RISING]],
  ]) {
    await t.test(what, () => {
      const a = run([`req:23:${hex(flags)}`, ...maxRt(), clearStatus(), 'readev:4096']);
      assert.deepEqual(events(a.by('readev:4096')), ids.map((id, i) => [id, 23, i + 1, i + 1]));
    });
  }
  await t.test('the virtual time of the edge, as a v1 event handle stamps it', () => {
    // Two programs, each clock from 0: the deterministic model.
    const deterministic = { KAVRA_SIM_TIME: 'deterministic' };
    const edges = [...maxRt(), clearStatus()];
    const v2 = run([`req:23:${hex(F.INPUT | BOTH)}`, ...edges, 'readev:4096'], deterministic).by('readev:4096').events;
    const v1 = run(['ev:23:3:0', ...edges, 'read:4096'], deterministic).by('read:4096').events;
    assert.deepEqual(v2.map((e) => e.t), v1.map((e) => e.t));
    assert.equal(v2.length, 2);
  });
  await t.test('several lines: seqno counts the request\'s events, lseqno each line\'s', () => {
    const a = run([`req:23,25:${hex(F.INPUT | BOTH)}`, ...maxRt(0), ...maxRt(1), clearStatus(0), clearStatus(1),
      'readev:4096']);
    assert.deepEqual(events(a.by('readev:4096')), [
      [FALLING, 23, 1, 1],
      [FALLING, 25, 2, 1],
      [RISING, 23, 3, 2],
      [RISING, 25, 4, 2],
    ]);
  });
  await t.test('realtime stamps: the wall clock of the edge', () => {
    const before = BigInt(Date.now()) * 1000000n;
    const a = run([`req:23:${hex(F.INPUT | F.FALLING | F.REALTIME)}`, ...maxRt(), 'readev:4096']);
    const [event] = a.by('readev:4096').events;
    const stamp = BigInt(event.t);
    assert.ok(stamp > before - 10n ** 9n && stamp < before + 60n * 10n ** 9n, `${stamp} near ${before}`);
  });
  await t.test('reads: whole records, EINVAL below one, EAGAIN when empty and non-blocking; POLLIN | POLLRDNORM while one waits', () => {
    const a = run([`req:23:${hex(F.INPUT | BOTH)}`, 'revents:req', ...maxRt(), clearStatus(), 'revents:req',
      `readev:${EVENT_SIZE - 1}`, `readev:${EVENT_SIZE + EVENT_SIZE / 2}`, `readev:${EVENT_SIZE}`, 'revents:req',
      'nonblock:req', `readev:${EVENT_SIZE}`]);
    assert.deepEqual(a.all('revents').map((x) => x.revents), [0, POLL.IN | POLL.RDNORM, 0]);
    assert.deepEqual(a.all('readev').map((x) => [x.ret, x.errno, x.events.map((e) => e.id)]), [
      [-1, 'EINVAL', []],
      [EVENT_SIZE, null, [FALLING]],
      [EVENT_SIZE, null, [RISING]],
      [-1, 'EAGAIN', []],
    ]);
  });
  await t.test('a full queue drops its oldest events, as the kernel does; the numbers show the gap', () => {
    for (const [size, pulses, first] of [
      ['b=2', 2, 3], // 4 edges into 2
      ['b=3', 3, 3], // 3 rounds up to 4: 6 edges into 4
      ['b=0', 9, 3], // 16 for one line: 18 edges into 16
    ]) {
      const a = run([`req:23:${hex(F.INPUT | BOTH)}:${size}`, ...irqPulses(pulses), 'readev:8192']);
      const seqnos = a.by('readev:8192').events.map((e) => e.seqno);
      assert.deepEqual(seqnos, Array.from({ length: 2 * pulses - first + 1 }, (_, i) => first + i), size);
    }
  });
});

test('a blocking read of a request waits without holding the simulator: another thread brings the edge', () => {
  // The second thread sleeps 50 ms of real time, then clears STATUS.
  const a = run([`req:23:${hex(F.INPUT | F.RISING)}`, ...maxRt(), `thread:${50 * MS}:2770`, `readev:${EVENT_SIZE}`]);
  assert.deepEqual(events(a.by(`readev:${EVENT_SIZE}`)), [[RISING, 23, 1, 1]]);
});

test('a new configuration: lines given a direction change, the others stay; edges start and stop', () => {
  const a = run([
    'watch2:5',
    'watch2:6',
    `req:5,6:${hex(F.INPUT)}`,
    `reqcfg:0:f=1/${hex(F.OUTPUT)}:v=1/1`, // line 5 an output, high; line 6 given nothing
    'info2:5',
    'info2:6',
    'get:3',
    'reqcfg:2004', // an unknown flag: nothing changes
    'info2:5',
    `req:23:${hex(F.INPUT)}`,
    ...maxRt(),
    `reqcfg:${hex(F.INPUT | F.RISING)}`,
    clearStatus(),
    `reqcfg:${hex(F.INPUT)}`,
    ...maxRt(),
    clearStatus(),
    'nonblock:req',
    'readev:4096',
    'readev:4096',
    'readinfo2:4096',
  ]);
  assert.deepEqual(a.all('info2:').map((x) => x.flags), [F.USED | F.OUTPUT, F.USED | F.INPUT, F.USED | F.OUTPUT]);
  assert.equal(a.by('get:3').bits, 1);
  assert.equal(a.by('reqcfg:2004').errno, 'EINVAL');
  const [edges, none] = a.all('readev:');
  assert.deepEqual(events(edges), [[RISING, 23, 1, 1]], 'only while the configuration asked for it');
  assert.equal(none.errno, 'EAGAIN');
  assert.deepEqual(
    a.by('readinfo2:4096').infos.map((i) => [i.offset, i.type, i.flags]),
    [
      [5, CHANGED.requested, F.USED | F.INPUT],
      [6, CHANGED.requested, F.USED | F.INPUT],
      [5, CHANGED.config, F.USED | F.OUTPUT],
    ],
  );
});

test('the v2 watch: v2 records, one ABI a descriptor, and v1 watchers of v2 requests', async (t) => {
  await t.test('records of the v2 kind, checked against their size once one is there', () => {
    const a = run(['watch2:23', 'watch2:23', 'watch:24', 'watch2:58', 'watch2:23:pad',
      `req:23:${hex(F.INPUT | F.FALLING)}:d=1/50:l=mon`, 'closereq', 'revents:chip',
      `readinfo2:${INFO_SIZE - 1}`, `readinfo2:${INFO_SIZE + 100}`, 'readinfo2:4096']);
    assert.deepEqual(a.slice(0, 5).map((x) => x.errno), [null, 'EBUSY', 'EPERM', 'EINVAL', 'EINVAL']);
    assert.equal(a[0].flags, F.INPUT);
    assert.equal(a.by('revents:chip').revents, POLL.IN | POLL.RDNORM);
    assert.equal(a.by(`readinfo2:${INFO_SIZE - 1}`).errno, 'EINVAL');
    const reads = [a.by(`readinfo2:${INFO_SIZE + 100}`), a.by('readinfo2:4096')];
    assert.deepEqual(reads.map((r) => r.ret), [INFO_SIZE, INFO_SIZE]);
    assert.deepEqual(reads.map((r) => r.infos.map((i) => [i.offset, i.type, i.flags, i.consumer, i.debounce])), [
      [[23, CHANGED.requested, F.USED | F.INPUT | F.FALLING, 'mon', 50]],
      [[23, CHANGED.released, F.INPUT, '', -1]],
    ]);
  });
  await t.test('a v1 watch sees v2 requests in its own records', () => {
    const a = run(['watch:5', 'watch2:6', `req:5:${hex(F.OUTPUT | F.ACTIVE_LOW)}:l=led`, 'closereq', 'readinfo:4096']);
    assert.equal(a.by('watch2:6').errno, 'EPERM', 'the descriptor watches with v1');
    assert.deepEqual(a.by('readinfo:4096').infos.map((i) => [i.offset, i.type, i.flags, i.consumer]), [
      [5, CHANGED.requested, V1.KERNEL | V1.IS_OUT | V1.ACTIVE_LOW, 'led'],
      [5, CHANGED.released, V1.IS_OUT, ''],
    ]);
  });
});

test("the control API's openDescriptors() lists a v2 line request by its kind and name", () => {
  // The requests come from a library preloaded behind the simulator, before main().
  const env = withoutSimulator();
  env.LD_PRELOAD = [env.LD_PRELOAD, compileTestProgram('hold_lines', { flags: ['-shared', '-fPIC'] })]
    .filter(Boolean)
    .join(':');
  env.KAVRA_TEST_HOLD = `v2:0:5:${F.INPUT}:held;0:6:1:handle`;
  const r = nodeOnSimulator(['-e', `
    const sim = require(${JSON.stringify(require('node:path').join(ROOT, 'sim'))});
    console.log(JSON.stringify(sim.openDescriptors().map((d) => [d.kind, d.path])));
  `], { env });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), [
    ['linerequest', 'anon_inode:gpio-line'],
    ['linehandle', 'anon_inode:gpio-linehandle'],
  ]);
});
