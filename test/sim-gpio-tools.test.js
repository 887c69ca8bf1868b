'use strict';
// The kernel's own GPIO programs, tools/gpio of Debian's linux-source
// package (lsgpio, gpio-event-mon, gpio-watch, gpio-hammer), built as their
// Makefile builds them and run on the simulator: they speak the v2 ABI only.
// Lines that other users of the board hold come from a library preloaded
// behind the simulator into the tool's own process
// (sim/test-programs/hold_lines.c), or from another program on the same
// board of a shared air (the module, as a user's program drives its radio).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { ROOT, compileTestProgram, launch, run, tempDir } = require('./helpers/process');
const { programEnv, newAir, on, start, stopAll } = require('./helpers/board');
const { nodeCommand, targetCommand } = require('../lib/node-command');
const linuxSource = require('../scripts/linux-source');

// GPIOHANDLE_REQUEST_* (v1) and GPIO_V2_LINE_FLAG_* (v2).
const V1 = { INPUT: 0x1, OUTPUT: 0x2, ACTIVE_LOW: 0x4, OPEN_DRAIN: 0x8, PULL_UP: 0x20, BIAS_DISABLE: 0x80 };
const V2 = {
  ACTIVE_LOW: 0x2,
  INPUT: 0x4,
  OUTPUT: 0x8,
  RISING: 0x10,
  FALLING: 0x20,
  OPEN_SOURCE: 0x80,
  PULL_DOWN: 0x200,
  REALTIME: 0x800,
};
// The module's CE line, as it requests it: an output, low, consumer "kavra".
const KAVRA_CE = `0:22:${V1.OUTPUT}:kavra:0`;

const built = new Map();
function kernelTool(name) {
  if (!built.has(name)) {
    const { include, tools } = linuxSource.gpioTools();
    for (const file of tools[name]) {
      if (!fs.existsSync(file)) assert.fail(`${file} not found: ${linuxSource.kHint}`);
    }
    const exe = path.join(tempDir(name), name);
    const cc = run(process.env.CC || 'cc', ['-O2', '-Wall', '-D_GNU_SOURCE', '-I', include, '-o', exe, ...tools[name]]);
    assert.equal(cc.status, 0, `${name} does not build:\n${cc.stderr}`);
    built.set(name, exe);
  }
  return built.get(name);
}

const holdLines = () => compileTestProgram('hold_lines', { flags: ['-shared', '-fPIC'] });

// Runs a tool on a board of its own; `hold` lists the requests of the
// board's other users, `report` the radios whose CE input to report at the
// tool's exit (`ce`, by radio).
function tool(name, args, { hold = [], report = [] } = {}) {
  const env = { ...programEnv(process.env, holdLines()), KAVRA_TEST_HOLD: hold.join(';'), KAVRA_TEST_REPORT: report.join(';') };
  const r = launch(targetCommand(kernelTool(name), args), { env });
  const lines = r.stderr.split('\n').filter(Boolean);
  const ce = Object.fromEntries(lines.filter((l) => l.startsWith('{"radio"')).map((l) => {
    const { radio, ce: value } = JSON.parse(l);
    return [radio, value];
  }));
  return { status: r.status, stdout: r.stdout, stderr: lines.filter((l) => !l.startsWith('{"radio"')), ce };
}

// lsgpio's line, as it prints one.
const line = (offset, name, consumer, attributes) =>
  `\tline ${String(offset).padStart(2)}: "${name}" ${consumer === null ? 'unused' : `"${consumer}"`} [${attributes.join(', ')}]`;

test('lsgpio lists every chip and line with the flags and debounce period the kernel reports', () => {
  const r = tool('lsgpio', [], {
    hold: [
      KAVRA_CE,
      `0:5:${V1.INPUT | V1.ACTIVE_LOW}:button`,
      `0:6:${V1.OUTPUT | V1.OPEN_DRAIN | V1.PULL_UP}:led:1`,
      `0:8:${V1.INPUT | V1.BIAS_DISABLE}`, // no label: "?"
      `v2:0:23:${V2.INPUT | V2.RISING | V2.FALLING | V2.REALTIME}:irq:1000`,
      `v2:0:24:${V2.OUTPUT | V2.ACTIVE_LOW | V2.OPEN_SOURCE}:enable`,
      `v2:0:25:${V2.INPUT | V2.RISING | V2.PULL_DOWN}:wake`,
    ],
  });
  assert.deepEqual([r.status, r.stderr], [0, []]);
  const lines = r.stdout.split('\n');
  assert.equal(lines.length, 1 + 58 + 1 + 8 + 1);
  assert.equal(lines[0], 'GPIO chip: gpiochip0, "pinctrl-bcm2711", 58 GPIO lines');
  assert.equal(lines[59], 'GPIO chip: gpiochip1, "raspberrypi-exp-gpio", 8 GPIO lines');
  for (const [offset, expected] of [
    [0, line(0, 'GPIO0', null, ['input'])],
    [5, line(5, 'GPIO5', 'button', ['used', 'input', 'active-low'])],
    [6, line(6, 'GPIO6', 'led', ['used', 'output', 'open-drain', 'pull-up'])],
    [8, line(8, 'GPIO8', '?', ['used', 'input', 'bias-disabled'])],
    [22, line(22, 'GPIO22', 'kavra', ['used', 'output'])],
    [23, line(23, 'GPIO23', 'irq', ['used', 'input', 'clock-realtime', 'both-edges, debounce_period=1000usec'])],
    [24, line(24, 'GPIO24', 'enable', ['used', 'output', 'active-low', 'open-source'])],
    [25, line(25, 'GPIO25', 'wake', ['used', 'input', 'pull-down', 'rising-edge'])],
  ]) {
    assert.equal(lines[1 + offset], expected, `line ${offset}`);
  }
  const one = tool('lsgpio', ['-n', 'gpiochip1']);
  assert.equal(one.stdout.split('\n')[0], 'GPIO chip: gpiochip1, "raspberrypi-exp-gpio", 8 GPIO lines');
  const missing = tool('lsgpio', ['-n', 'gpiochip7']);
  assert.deepEqual([missing.status, missing.stderr], [254, ['Failed to open /dev/gpiochip7']]);
});

test('gpio-hammer toggles lines, a radio\'s CE with them, and finds the module\'s CE line in use', () => {
  const once = tool('gpio-hammer', ['-n', 'gpiochip0', '-o', '22', '-c', '1'], { report: ['0.0'] });
  assert.deepEqual([once.status, once.stderr], [0, []]);
  assert.equal(once.stdout, 'Hammer lines [22] on gpiochip0, initial states: [0]\n[-] [22: 1]\r\n');
  assert.deepEqual(once.ce, { '0.0': true }, 'the released line keeps its level, and CE follows it');
  const twice = tool('gpio-hammer', ['-n', 'gpiochip0', '-o', '22', '-o', '24', '-c', '2'], { report: ['0.0', '0.1'] });
  assert.equal(twice.status, 0);
  assert.equal(twice.stdout,
    'Hammer lines [22, 24] on gpiochip0, initial states: [0, 0]\n[-] [22: 1, 24: 1]\r[\\] [22: 0, 24: 0]\r\n');
  assert.deepEqual(twice.ce, { '0.0': false, '0.1': false });
  const busy = tool('gpio-hammer', ['-n', 'gpiochip0', '-o', '22', '-c', '1'], { hold: [KAVRA_CE], report: ['0.0'] });
  assert.equal(busy.status, 256 - 16);
  assert.deepEqual(busy.stderr, ['Failed to issue GPIO_GET_LINE_IOCTL (-16), Device or resource busy']);
  assert.deepEqual(busy.ce, { '0.0': false });
});

test('gpio-event-mon is refused as the kernel refuses its requests', () => {
  for (const [what, args, hold, errno] of [
    ['an open-drain input', ['-d'], [], '(-22), Invalid argument'],
    ['hardware timestamps', ['-t'], [], '(-95), Operation not supported'],
    ['a line the module holds', [], [`0:23:${V1.INPUT}:kavra`], '(-16), Device or resource busy'],
  ]) {
    const r = tool('gpio-event-mon', ['-n', 'gpiochip0', '-o', '23', '-c', '1', ...args], { hold });
    assert.deepEqual(r.stderr, [`Failed to issue GPIO_GET_LINE_IOCTL ${errno}`], what);
    assert.notEqual(r.status, 0, what);
  }
});

test.afterEach(stopAll);

// A program on the board that drives radio 0.0 the way a user's program
// does: it sends to nobody every 20 ms, so each send ends in MAX_RT, which
// pulls the IRQ line (GPIO23) low until the module clears STATUS.
const SENDER = `
  const { Kavra } = require(${JSON.stringify(ROOT)});
  const radio = new Kavra(22, 0);
  radio.begin();
  console.log('sending');
  const timer = setInterval(() => radio.send(Buffer.from('irq')), 20);
  process.on('SIGTERM', () => { clearInterval(timer); radio.close(); });
`;

test('gpio-event-mon sees the IRQ edge another program on the board raises; v1 and v2 see each other\'s lines', { timeout: 60000 }, async () => {
  const air = await newAir();
  const lineBuffered = { ...programEnv(process.env, holdLines()), KAVRA_TEST_LINE_BUFFERED: '1' };
  const monitor = start([...on(air, 'pi'), ...targetCommand(kernelTool('gpio-event-mon'),
    ['-n', 'gpiochip0', '-o', '23', '-f', '-c', '1'])], lineBuffered);
  assert.equal(await monitor.next(), 'Monitoring line 23 on gpiochip0');
  assert.equal(await monitor.next(), 'Initial line value: 1');

  const listing = (board) => {
    const r = launch([...on(air, board), ...targetCommand(kernelTool('lsgpio'), ['-n', 'gpiochip0'])], { env: programEnv() });
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.split('\n');
    return [lines[1 + 22], lines[1 + 23]];
  };
  assert.deepEqual(listing('pi'), [
    line(22, 'GPIO22', null, ['input']),
    line(23, 'GPIO23', 'gpio-event-mon', ['used', 'input', 'falling-edge']),
  ]);
  assert.deepEqual(listing('another')[1], line(23, 'GPIO23', null, ['input']));
  // The module's IRQ request (v1) finds the line busy.
  const contend = launch([...on(air, 'pi'), ...nodeCommand(['-e', `
    const { Kavra } = require(${JSON.stringify(ROOT)});
    try { new Kavra(22, 0, { irqPin: 23 }).close(); console.log('opened'); } catch (e) { console.log(require('node:util').getSystemErrorName(e.errno)); }
  `])], { env: programEnv() });
  assert.equal(contend.stdout.trim(), 'EBUSY', contend.stderr);

  const sender = start([...on(air, 'pi'), ...nodeCommand(['-e', SENDER])], programEnv());
  assert.equal(await sender.next(), 'sending');
  // Its CE line, held with v1, is in use for lsgpio and gpio-hammer.
  assert.equal(listing('pi')[0], line(22, 'GPIO22', 'kavra', ['used', 'output']));
  const hammer = launch([...on(air, 'pi'), ...targetCommand(kernelTool('gpio-hammer'), ['-n', 'gpiochip0', '-o', '22'])],
    { env: programEnv() });
  assert.equal(hammer.status, 256 - 16);
  assert.match(hammer.stderr, /^Failed to issue GPIO_GET_LINE_IOCTL \(-16\), Device or resource busy\n$/);

  assert.match(await monitor.next(), /^GPIO EVENT at \d+ on line 23 \(1\|1\) falling edge$/);
  // Its -c loop ends with the size of the last event read as its exit code.
  assert.deepEqual(await monitor.exited, { code: 48, signal: null }, monitor.stderr());
  sender.child.kill('SIGTERM');
  await sender.exited;
  assert.equal(sender.stderr(), '');
});

test('gpio-watch reports the lines another program on the board requests and releases', { timeout: 60000 }, async () => {
  const air = await newAir();
  const lineBuffered = { ...programEnv(process.env, holdLines()), KAVRA_TEST_LINE_BUFFERED: '1' };
  const watcher = start([...on(air, 'pi'), ...targetCommand(kernelTool('gpio-watch'), ['/dev/gpiochip0', '22', '23'])],
    lineBuffered);
  // The module opens its radio with the IRQ line and closes it, over and
  // over: a whole round after the watcher's first report of a release shows
  // both lines watched.
  start([...on(air, 'pi'), ...nodeCommand(['-e', `
    const { Kavra } = require(${JSON.stringify(ROOT)});
    setInterval(() => new Kavra(22, 0, { irqPin: 23 }).close(), 100);
  `])], programEnv());
  const report = async () => {
    const m = /^line (\d+): (requested|released|config changed) at (\d+)$/.exec(await watcher.next());
    assert.ok(m, 'a line of gpio-watch');
    return [Number(m[1]), m[2], Number(m[3])];
  };
  let seen;
  do seen = await report(); while (!(seen[0] === 22 && seen[1] === 'released'));
  const round = [await report(), await report(), await report(), await report()];
  assert.deepEqual(round.slice(0, 2).map(([offset, what]) => [offset, what]), [[22, 'requested'], [23, 'requested']]);
  assert.deepEqual(round.slice(2).map(([offset, what]) => [offset, what]).sort(), [[22, 'released'], [23, 'released']]);
  for (let i = 1; i < round.length; i++) assert.ok(round[i][2] >= round[i - 1][2], 'in the order of the air\'s clock');
});
