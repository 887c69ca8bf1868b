'use strict';
// Debian's gpiod tools (libgpiod 1.6) under kavra-sim, as a user debugs a
// board's wiring with them: each must find the emulated chips (libgpiod
// checks the node is a character device whose numbers match sysfs) and
// answer what the kernel would for the same lines and requests. Other users
// of the board in the same process (so in the same simulated world) come
// from a library preloaded behind the simulator
// (sim/test-programs/hold_lines.c), which makes their requests before the
// tool's main() and reports the radios' CE inputs at its exit.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { EMULATED, compileTestProgram, launch, spawnLaunch, tempDir } = require('./helpers/process');
const { nodeCommand, targetCommand } = require('../lib/node-command');
const { gpiodTool, gpioinfoLine: infoLine } = require('./helpers/tools');

const skip = EMULATED &&
  'the gpiod tools are the host\'s programs and cannot load the target architecture\'s simulator library';

const GPIOHANDLE_REQUEST_INPUT = 1 << 0;
const GPIOHANDLE_REQUEST_OUTPUT = 1 << 1;
const GPIOHANDLE_REQUEST_ACTIVE_LOW = 1 << 2;
const GPIOHANDLE_REQUEST_OPEN_DRAIN = 1 << 3;
const GPIOHANDLE_REQUEST_BIAS_PULL_UP = 1 << 5;
const GPIOHANDLE_REQUEST_BIAS_DISABLE = 1 << 7;

// The board's other user: a Kavra holds its CE line as an output, low, as
// the module requests it.
const KAVRA_CE = `0:22:${GPIOHANDLE_REQUEST_OUTPUT}:kavra:0`;

// The environment of this process, which runs on the simulator, without the
// simulator (the launcher puts it back in front).
function baseEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  const kept = (process.env.LD_PRELOAD ?? '').split(/[:\s]+/).filter((e) => e && !e.includes('kavra_sim'));
  if (extra.LD_PRELOAD) kept.push(extra.LD_PRELOAD);
  if (kept.length) env.LD_PRELOAD = kept.join(':');
  else delete env.LD_PRELOAD;
  return env;
}

let topologyFile;
function boardTopology() {
  if (!topologyFile) {
    topologyFile = path.join(tempDir('gpiod'), 'board.json');
    fs.writeFileSync(topologyFile, JSON.stringify({
      gpiochips: [
        { number: 0, label: 'pinctrl-bcm2711', lines: 28, names: ['ID_SDA', 'ID_SCL'] },
        { number: 1, label: 'raspberrypi-exp-gpio', lines: 8, names: ['BT_ON', 'WL_ON'] },
      ],
      radios: [
        { spidev: '0.0', ce: { chip: 0, line: 22 } },
        { spidev: '0.1', ce: { chip: 0, line: 24, activeLow: true } },
      ],
    }));
  }
  return topologyFile;
}

// Runs one of gpiod's tools on the simulator; `hold` lists the requests of
// the board's other users, `report` the radios whose CE input to report.
function gpiod(name, args, { hold = [], report = [], topology = boardTopology() } = {}) {
  const extra = {};
  if (hold.length || report.length) {
    extra.LD_PRELOAD = compileTestProgram('hold_lines', { flags: ['-shared', '-fPIC'] });
    extra.KAVRA_TEST_HOLD = hold.join(';');
    extra.KAVRA_TEST_REPORT = report.join(';');
  }
  const tool = gpiodTool(name, baseEnv(extra));
  const options = topology ? ['--topology', topology] : [];
  const r = launch([...options, ...targetCommand(tool.file, args)], { env: tool.env });
  const lines = r.stderr.split('\n').filter(Boolean);
  const ce = {};
  for (const line of lines.filter((l) => l.startsWith('{"radio"'))) {
    const { radio, ce: value } = JSON.parse(line);
    ce[radio] = value;
  }
  const stderr = lines.filter((l) => !l.startsWith('{"radio"')).map((l) => l.replace(tool.file, name));
  return { status: r.status, stdout: r.stdout, stderr, ce };
}

test('gpiodetect lists the emulated chips', { skip }, () => {
  for (const [topology, expected] of [
    [null, 'gpiochip0 [pinctrl-bcm2711] (58 lines)\ngpiochip1 [raspberrypi-exp-gpio] (8 lines)\n'],
    [boardTopology(), 'gpiochip0 [pinctrl-bcm2711] (28 lines)\ngpiochip1 [raspberrypi-exp-gpio] (8 lines)\n'],
  ]) {
    const r = gpiod('gpiodetect', [], { topology });
    assert.deepEqual(r.stderr, []);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, expected);
  }
});

test('gpioinfo shows names, consumers, directions and flags as the kernel reports them', { skip }, () => {
  const r = gpiod('gpioinfo', ['gpiochip0'], {
    hold: [
      KAVRA_CE,
      `0:5:${GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW}:button`,
      `0:6:${GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN}:led:1`,
      `0:7:${GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP}:switch`,
      // No label: the kernel shows "?".
      `0:8:${GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_DISABLE}`,
    ],
  });
  assert.deepEqual(r.stderr, []);
  assert.equal(r.status, 0);
  const lines = r.stdout.split('\n');
  assert.equal(lines[0], 'gpiochip0 - 28 lines:');
  assert.equal(lines.length, 1 + 28 + 1);
  for (const [offset, expected] of [
    [0, infoLine(0, 'ID_SDA', null, 'input', 'active-high')],
    [1, infoLine(1, 'ID_SCL', null, 'input', 'active-high')],
    [2, infoLine(2, 'GPIO2', null, 'input', 'active-high')],
    [5, infoLine(5, 'GPIO5', 'button', 'input', 'active-low')],
    [6, infoLine(6, 'GPIO6', 'led', 'output', 'active-high', ['open-drain'])],
    [7, infoLine(7, 'GPIO7', 'switch', 'input', 'active-high', ['pull-up'])],
    [8, infoLine(8, 'GPIO8', '?', 'input', 'active-high', ['bias-disabled'])],
    // The Kavra's CE line.
    [22, infoLine(22, 'GPIO22', 'kavra', 'output', 'active-high')],
    // Radio 0.1's CE is wired active-low; nobody holds it.
    [24, infoLine(24, 'GPIO24', null, 'input', 'active-low')],
    [27, infoLine(27, 'GPIO27', null, 'input', 'active-high')],
  ]) {
    assert.equal(lines[1 + offset], expected, `line ${offset}`);
  }
});

test('gpioinfo finds chips by name, number, path and label, and says which it cannot', { skip }, () => {
  for (const chip of ['gpiochip1', '1', '/dev/gpiochip1', 'raspberrypi-exp-gpio']) {
    const r = gpiod('gpioinfo', [chip]);
    assert.deepEqual(r.stderr, [], chip);
    assert.equal(r.status, 0, chip);
    assert.deepEqual(r.stdout.split('\n').slice(0, 3), [
      'gpiochip1 - 8 lines:',
      infoLine(0, 'BT_ON', null, 'input', 'active-high'),
      infoLine(1, 'WL_ON', null, 'input', 'active-high'),
    ], chip);
  }
  for (const chip of ['gpiochip9', '/dev/spidev0.0', '/dev/null']) {
    const r = gpiod('gpioinfo', [chip]);
    assert.equal(r.status, 1, chip);
    assert.equal(r.stdout, '', chip);
    // A device that is not a GPIO chip fails its first GPIO ioctl, as
    // libgpiod reports for other character devices.
    const cause = chip === 'gpiochip9' ? 'No such file or directory' : 'Inappropriate ioctl for device';
    assert.deepEqual(r.stderr, [`gpioinfo: looking up chip ${chip}: ${cause}`], chip);
  }
});

test('gpioget reads lines, and fails as the kernel does on busy or missing lines', { skip }, () => {
  for (const { args, hold = [], status = 0, stdout = '', stderr = [] } of [
    { args: ['gpiochip0', '22'], stdout: '0\n' },
    { args: ['0', '3', '4', '22'], stdout: '0 0 0\n' },
    { args: ['--active-low', 'gpiochip0', '3'], stdout: '1\n' },
    { args: ['-B', 'pull-up', '1', '0'], stdout: '0\n' },
    { args: ['gpiochip0', '22'], hold: [KAVRA_CE], status: 1,
      stderr: ['gpioget: error reading GPIO values: Device or resource busy'] },
    { args: ['gpiochip0', '28'], status: 1, stderr: ['gpioget: error reading GPIO values: Invalid argument'] },
    { args: ['gpiochip7', '1'], status: 1, stderr: ['gpioget: error reading GPIO values: No such file or directory'] },
  ]) {
    const r = gpiod('gpioget', args, { hold });
    assert.deepEqual(r.stderr, stderr, args.join(' '));
    assert.equal(r.status, status, args.join(' '));
    assert.equal(r.stdout, stdout, args.join(' '));
  }
});

test('gpioset drives a radio\'s CE line, and fails as the kernel does', { skip }, () => {
  for (const { args, hold = [], status = 0, stderr = [], ce } of [
    { args: ['gpiochip0', '22=1'], ce: { '0.0': true, '0.1': true } },
    { args: ['gpiochip0', '22=0'], ce: { '0.0': false, '0.1': true } },
    // Radio 0.1's CE is wired active-low: a high pin deasserts it.
    { args: ['gpiochip0', '24=1', '22=1'], ce: { '0.0': true, '0.1': false } },
    { args: ['--active-low', 'gpiochip0', '22=0'], ce: { '0.0': true, '0.1': true } },
    { args: ['gpiochip0', '22=1'], hold: [KAVRA_CE], status: 1, ce: { '0.0': false, '0.1': true },
      stderr: ['gpioset: error setting the GPIO line values: Device or resource busy'] },
    { args: ['gpiochip0', '28=1'], status: 1, ce: { '0.0': false, '0.1': true },
      stderr: ['gpioset: error setting the GPIO line values: Invalid argument'] },
  ]) {
    const r = gpiod('gpioset', args, { hold, report: ['0.0', '0.1'] });
    assert.deepEqual(r.stderr, stderr, args.join(' '));
    assert.equal(r.status, status, args.join(' '));
    assert.equal(r.stdout, '', args.join(' '));
    assert.deepEqual(r.ce, ce, args.join(' '));
  }
});

test('gpiofind names the chip and offset of a line', { skip }, () => {
  for (const [name, status, stdout] of [
    ['ID_SCL', 0, 'gpiochip0 1\n'],
    ['GPIO22', 0, 'gpiochip0 22\n'],
    ['WL_ON', 0, 'gpiochip1 1\n'],
    ['NO_SUCH_LINE', 1, ''],
  ]) {
    const r = gpiod('gpiofind', [name]);
    assert.deepEqual(r.stderr, [], name);
    assert.equal(r.status, status, name);
    assert.equal(r.stdout, stdout, name);
  }
});

// The radio's IRQ pin as a user watches it while a program drives the
// radio: gpiomon and the program are two processes on one board (one air,
// one board name). The program sends to nobody until gpiomon has seen the
// falling edge; each send ends in MAX_RT, which pulls the active-low IRQ
// line (GPIO23 for radio 0.0) low until the module clears STATUS.
test('gpiomon sees the falling edge of a radio\'s IRQ raised by another program on the board', { skip }, async () => {
  const air = ['--air', `gpiomon-${process.pid}`, '--board', 'pi'];
  const tool = gpiodTool('gpiomon', baseEnv());
  const monitor = spawnLaunch([...air, ...targetCommand(tool.file, ['--num-events=1', '--falling-edge', 'gpiochip0', '23'])],
    { env: tool.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  monitor.stdout.on('data', (d) => { stdout += d; });
  monitor.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => monitor.on('exit', (code, signal) => resolve({ code, signal })));
  const sender = spawnLaunch([...air, ...nodeCommand(['-e', `
    const { Kavra } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    const radio = new Kavra(22, 0);
    radio.begin();
    const timer = setInterval(() => radio.send(Buffer.from('irq')), 20);
    process.on('SIGTERM', () => { clearInterval(timer); radio.close(); });
  `])], { stdio: ['ignore', 'ignore', 'pipe'] });
  let senderErr = '';
  sender.stderr.on('data', (d) => { senderErr += d; });
  const timeout = setTimeout(() => monitor.kill('SIGKILL'), 20000);
  const outcome = await ended;
  clearTimeout(timeout);
  sender.kill('SIGTERM');
  await new Promise((resolve) => sender.on('exit', resolve));
  assert.deepEqual(outcome, { code: 0, signal: null }, `gpiomon: ${stderr}`);
  assert.match(stdout, /^event: FALLING EDGE offset: 23 timestamp: \[ *\d+\.\d{9}\]\n$/);
  assert.equal(senderErr, '');
});
