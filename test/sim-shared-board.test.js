'use strict';
// Several programs on one board: programs started with the same air and
// board name share the board's kernel state, as programs on one Raspberry
// Pi do: a line one of them holds is busy for the others, and they see its
// consumer, direction and flags; a device's spidev settings are the
// device's; a program that exits or is killed gives its lines back. The
// programs are standard tools (Debian's gpiod, python3-spidev), a small C
// program that watches lines, and the module.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { EMULATED, ROOT, compileTestProgram, launch } = require('./helpers/process');
const { targetCommand, nodeCommand } = require('../lib/node-command');
const { gpiodTool, gpioinfoLine, pythonWithSpidev } = require('./helpers/tools');
const { programEnv, newAir, on, start, stopAll } = require('./helpers/board');

const skip = EMULATED &&
  'the gpiod tools and python3 are the host\'s programs and cannot load the target architecture\'s simulator library';

const GPIOHANDLE_REQUEST_OUTPUT = 1 << 1;
const GPIOLINE_FLAG_KERNEL = 1 << 0;
const GPIOLINE_FLAG_IS_OUT = 1 << 1;
const GPIOLINE_FLAG_ACTIVE_LOW = 1 << 2;
const GPIOLINE_FLAG_OPEN_DRAIN = 1 << 3;
const REQUESTED = 1;
const RELEASED = 2;

function gpiod(air, board, name, args) {
  const tool = gpiodTool(name, programEnv());
  return launch([...on(air, board), ...targetCommand(tool.file, args)], { env: tool.env });
}

// The programs a test started, killed when it ends however it ends.
test.afterEach(stopAll);

test('programs on one board see the lines another holds, and get them back when it is killed', { skip, timeout: 60000 }, async () => {
  const air = await newAir();
  // The watcher: line 5 and the CE line 22, as a program watching the
  // board's lines sees them change.
  const watch = compileTestProgram('watch_lines');
  const watcher = start([...on(air, 'pi'), ...targetCommand(watch, ['0', '4', '5', '22'])], programEnv());
  assert.equal(await watcher.next(), 'ready');

  // The holder: a Kavra's CE line (a request made before gpioset's main,
  // as the module makes it) and gpioset's own line 5, active-low and
  // open-drain, held until it is killed.
  const holdLines = compileTestProgram('hold_lines', { flags: ['-shared', '-fPIC'] });
  const gpioset = gpiodTool('gpioset', {
    ...programEnv(process.env, holdLines),
    KAVRA_TEST_HOLD: `0:22:${GPIOHANDLE_REQUEST_OUTPUT}:kavra:0`,
  });
  const holder = start([...on(air, 'pi'), ...targetCommand(gpioset.file,
    ['--mode=signal', '--active-low', '--drive=open-drain', 'gpiochip0', '5=1'])], gpioset.env);
  // The holder runs until it is killed: its end now is its failure.
  const requested = await Promise.race([
    (async () => [JSON.parse(await watcher.next()), JSON.parse(await watcher.next())])(),
    holder.exited.then((end) => assert.fail(`gpioset ended: ${JSON.stringify(end)} ${holder.stderr()}`)),
  ]);
  assert.deepEqual(requested, [
    { event: REQUESTED, offset: 22, consumer: 'kavra', flags: GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT },
    {
      event: REQUESTED,
      offset: 5,
      consumer: 'gpioset',
      flags: GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_ACTIVE_LOW | GPIOLINE_FLAG_OPEN_DRAIN,
    },
  ]);

  const info = (board) => {
    const r = gpiod(air, board, 'gpioinfo', ['gpiochip0']);
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.split('\n');
    return [lines[1 + 5], lines[1 + 22]];
  };
  // [board, line 5, line 22]
  for (const [board, five, ce] of [
    ['pi', gpioinfoLine(5, 'GPIO5', 'gpioset', 'output', 'active-low', ['open-drain']),
      gpioinfoLine(22, 'GPIO22', 'kavra', 'output', 'active-high')],
    ['another', gpioinfoLine(5, 'GPIO5', null, 'input', 'active-high'),
      gpioinfoLine(22, 'GPIO22', null, 'input', 'active-high')],
  ]) {
    assert.deepEqual(info(board), [five, ce], board);
  }

  // The held CE line is busy for the module and for gpioget on that board only.
  const contend = (board) => launch([...on(air, board), ...nodeCommand(['-e', `
    const { Kavra } = require(${JSON.stringify(ROOT)});
    try { new Kavra(22, 0).close(); console.log('opened'); } catch (e) { console.log(require('node:util').getSystemErrorName(e.errno)); }
  `])], { env: programEnv() });
  for (const [board, module, gpioget] of [
    ['pi', 'EBUSY', { status: 1, stderr: /^\S*gpioget: error reading GPIO values: Device or resource busy\n$/ }],
    ['another', 'opened', { status: 0, stdout: '0\n', stderr: /^$/ }],
  ]) {
    const r = contend(board);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), module, board);
    const g = gpiod(air, board, 'gpioget', ['gpiochip0', '22']);
    assert.equal(g.status, gpioget.status, board);
    assert.match(g.stderr, gpioget.stderr, board);
    if (gpioget.stdout) assert.equal(g.stdout, gpioget.stdout, board);
  }

  // Killed: its lines go back, each keeping its direction, and the watcher hears them released.
  holder.child.kill('SIGKILL');
  assert.equal((await holder.exited).signal, 'SIGKILL');
  const released = [JSON.parse(await watcher.next()), JSON.parse(await watcher.next())];
  assert.deepEqual(released, [
    { event: RELEASED, offset: 22, consumer: '', flags: GPIOLINE_FLAG_IS_OUT },
    { event: RELEASED, offset: 5, consumer: '', flags: GPIOLINE_FLAG_IS_OUT },
  ]);
  assert.deepEqual(await watcher.exited, { code: 0, signal: null }, watcher.stderr());
  assert.deepEqual(info('pi'), [
    gpioinfoLine(5, 'GPIO5', null, 'output', 'active-high'),
    gpioinfoLine(22, 'GPIO22', null, 'output', 'active-high'),
  ]);
  assert.equal(contend('pi').stdout.trim(), 'opened');
});

// One program keeps the device open with the settings it made; the others
// read them from the device; after the last close the mode stays and the
// clock is the device's maximum again, as spidev resets it.
const PYTHON_SPI = `
import json, spidev, sys
spi = spidev.SpiDev()
spi.open(0, 0)
if sys.argv[1] == 'set':
    spi.mode = 3
    spi.max_speed_hz = 500000
    print('ready', flush=True)
    sys.stdin.read()
else:
    print(json.dumps([spi.mode, spi.max_speed_hz]))
`;

test('spidev settings one program makes are the device\'s for every program on the board', { skip, timeout: 60000 }, async () => {
  const python = pythonWithSpidev();
  if (python.hint) assert.fail(python.hint);
  const air = await newAir();
  const env = programEnv(python.env);
  const read = (board) => {
    const r = launch([...on(air, board), ...targetCommand(python.file, ['-c', PYTHON_SPI, 'get'])], { env });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const setter = start([...on(air, 'pi'), ...targetCommand(python.file, ['-c', PYTHON_SPI, 'set'])], env);
  assert.equal(await setter.next(), 'ready');
  assert.deepEqual(read('pi'), [3, 500000], 'the same board');
  assert.deepEqual(read('another'), [0, 125000000], 'another board');
  setter.child.stdin.end();
  assert.deepEqual(await setter.exited, { code: 0, signal: null }, setter.stderr());
  assert.deepEqual(read('pi'), [3, 125000000], 'after the last close: the mode stays, the clock is the maximum again');
  // A program that is killed closes its files all the same.
  const killed = start([...on(air, 'pi'), ...targetCommand(python.file, ['-c', PYTHON_SPI, 'set'])], env);
  assert.equal(await killed.next(), 'ready');
  assert.deepEqual(read('pi'), [3, 500000]);
  killed.child.kill('SIGKILL');
  await killed.exited;
  // The server hears the connection close on its own time.
  let after = read('pi');
  for (let turn = 0; turn < 40 && after[1] !== 125000000; turn++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    after = read('pi');
  }
  assert.deepEqual(after, [3, 125000000], 'after a killed program');
});

test('reset() keeps the lines other programs on the board hold, and alone on it starts the board over', { skip, timeout: 60000 }, async () => {
  const air = await newAir();
  const program = (script) => launch([...on(air, 'pi'), ...nodeCommand(['-e', `
    const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
    const { Kavra } = require(${JSON.stringify(ROOT)});
    const open = (ce, spi) => {
      try { new Kavra(ce, spi).close(); return 'opened'; } catch (e) { return require('node:util').getSystemErrorName(e.errno); }
    };
    ${script}
  `])], { env: programEnv() });
  const line24 = () => gpiod(air, 'pi', 'gpioinfo', ['gpiochip0']).stdout.split('\n')[1 + 24];

  const gpioset = gpiodTool('gpioset', programEnv());
  const holder = start([...on(air, 'pi'), ...targetCommand(gpioset.file, ['--mode=signal', 'gpiochip0', '24=1'])],
    gpioset.env);
  await new Promise((resolve) => setTimeout(resolve, 100));
  for (let turn = 0; turn < 100 && !/gpioset/.test(line24()); turn++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // Another program's reset() leaves the holder's line held; its own lines work.
  const r = program("console.log(open(24, 1)); sim.reset(); console.log(open(24, 1), open(22, 0));");
  assert.equal(r.stdout, 'EBUSY\nEBUSY opened\n', r.stderr);
  holder.child.kill('SIGTERM');
  await holder.exited;
  // The line the holder drove stays an output once free, until a program
  // alone on the board resets it.
  assert.equal(line24(), gpioinfoLine(24, 'GPIO24', null, 'output', 'active-high'));
  const alone = program('sim.reset();');
  assert.equal(alone.status, 0, alone.stderr);
  assert.equal(line24(), gpioinfoLine(24, 'GPIO24', null, 'input', 'active-high'));
});
