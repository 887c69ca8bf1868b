'use strict';
// kavra doctor on the simulator: each check passes on a sound board and
// fails with the fault it detects, its line and the verdict naming the
// fault and the advice, and every path leaves the chip powered down with
// CE low: a failure, an interrupt in the middle of a check, and Ctrl-C of
// the command as a program of its own.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Kavra } = require('..');
const { sim, RADIO_A, RADIO_B, topologyWith, olderVariant } = require('./helpers/radios');
const { runCli, kavraOnAir, startOnAir } = require('./helpers/cli');
const { EMULATED } = require('./helpers/process');

const CHECKS = ['devices', 'access', 'lines', 'chip', 'bus', 'variant', 'ce', 'irq', 'supply'];
const A = ['--ce', String(RADIO_A.ce), '--csn', String(RADIO_A.chipSelect)];
const WITH_IRQ = [...A, '--irq', String(RADIO_A.irq)];

const wired = (wiring) => topologyWith((t) => (t.radios[0].wiring = wiring));

// The status of each check by its line: "  ok    devices  ...".
function statuses(stdout) {
  const found = {};
  for (const line of stdout.split('\n')) {
    const m = /^ {2}(ok|FAIL|skip) +(\w+) {2}/.exec(line);
    if (m) found[m[2]] = { ok: 'pass', FAIL: 'fail', skip: 'skip' }[m[1]];
  }
  return found;
}

// The chip after the doctor: powered down (nothing on the air) with CE low.
function assertQuiet() {
  const a = sim.radio(RADIO_A.spidev);
  assert.equal(a.ce, false, 'CE is low');
  assert.equal(a.mode, 'power-down');
  assert.equal(a.carrier, false);
}

async function doctor(args, { topology, faults = [] } = {}) {
  sim.reset(topology);
  for (const fault of faults) sim.inject(fault);
  return runCli(['doctor', ...args]);
}

test('on a sound board every check passes and the verdict gives the constructor call', async () => {
  const r = await doctor(WITH_IRQ);
  assert.equal(r.status, 0, r.stdout);
  const lines = r.stdout.trim().split('\n');
  // A heading, one line per check, the verdict.
  assert.equal(lines.length, CHECKS.length + 2, r.stdout);
  assert.deepEqual(statuses(r.stdout), Object.fromEntries(CHECKS.map((c) => [c, 'pass'])));
  assert.match(r.stdout, /^ {2}ok {4}bus {6}no bit errors at 1, 2, 4, 8 and 10 MHz/m);
  assert.match(r.stdout, /^ {2}ok {4}variant {2}nKavraL01\+/m);
  assert.equal(lines.at(-1), 'verdict: the board is sound: new Kavra(22, 0, { irqPin: 23 })');
  assert.equal(r.stderr, '', 'no progress when standard error is no terminal');
  assertQuiet();
});

test('each check finds its fault: the line and the verdict name it and what to do', async (t) => {
  const busy = { fault: 'lineBusy', chip: 0 };
  // [case, args, { topology, faults }, the failing check, fault, advice, checks that still pass after it]
  const cases = [
    ['no spidev device at all', A, { faults: [{ fault: 'missingSpidev', device: '0.0' }, { fault: 'missingSpidev', device: '0.1' }] },
      'devices', /SPI is not enabled/, /dtparam=spi=on/],
    ['no spidev device on that chip select', A, { faults: [{ fault: 'missingSpidev', device: '0.0' }] },
      'devices', /no spidev device on bus 0 with chip select 0/, /this machine has \/dev\/spidev0\.1|--bus and --csn/],
    ['no such GPIO chip', [...A, '--chip', '5'], {},
      'devices', /no GPIO chip 5/, /--chip/],
    ['a spidev device this user may not open', A, { faults: [{ fault: 'spidevOpen', device: '0.0' }] },
      'access', /this user may not open \/dev\/spidev0\.0/, /udev rule.*SUBSYSTEM=="spidev"/],
    ['a GPIO chip this user may not open', A, { faults: [{ fault: 'chipOpen', chip: 0 }] },
      'access', /this user may not open \/dev\/gpiochip0/, /udev rule.*SUBSYSTEM=="gpio"/],
    ['a GPIO chip that does not answer', A, { faults: [{ fault: 'chipInfo', chip: 0 }] },
      'access', /\/dev\/gpiochip0 does not answer/, /kernel log/],
    ['a CE line held by another consumer', A, { faults: [{ ...busy, line: RADIO_A.ce }] },
      'lines', /the CE line is in use/, /stop what holds it, or wire CE to a free line/i],
    ['an IRQ line held by another consumer', WITH_IRQ, { faults: [{ ...busy, line: RADIO_A.irq }] },
      'lines', /the IRQ line is in use/, /--irq/],
    ['a CE line the chip does not have', ['--ce', '60', '--csn', '0'], {},
      'lines', /there is no CE line GPIO60/, /--ce/],
    ['MISO not connected', A, { topology: wired({ miso: 'open' }) },
      'chip', /every bit reads 1.*MISO is not connected, or the module has no power/, /MISO/],
    ['MISO shorted to ground', A, { topology: wired({ miso: 'ground' }) },
      'chip', /every bit reads 0: MISO is shorted to ground/, /MISO wire/],
    ['no power', A, { topology: wired({ powered: false }) },
      'chip', /no power/, /3\.3 V/],
    ['bit errors above 4 MHz', WITH_IRQ, { topology: wired({ bitErrorsAboveHz: 4e6 }) },
      'bus', /bit errors above 4 MHz/, /spiSpeed: 4000000: new Kavra\(22, 0, \{ spiSpeed: 4000000, irqPin: 23 \}\)/,
      // The rest runs at the clock without errors.
      ['variant', 'ce', 'irq', 'supply']],
    ['bit errors at every clock', A, { topology: wired({ bitErrorsAboveHz: 5e5 }) },
      'bus', /bit errors at every clock/, /jumper wires/],
    ['CE not connected', WITH_IRQ, { topology: wired({ ce: 'open' }) },
      'ce', /CE does not reach the chip/, /connect the module's CE pin to GPIO22, or give --ce/i],
    ['IRQ not connected', WITH_IRQ, { topology: wired({ irq: 'open' }) },
      'irq', /the chip's IRQ does not reach GPIO23: the IRQ pin is not connected, or it is on another line/, /--irq/,
      ['supply']],
    ['an IRQ line without edges', WITH_IRQ, { faults: [{ fault: 'lineEvent', chip: 0, line: RADIO_A.irq }] },
      'irq', /GPIO23 cannot report edges/, /interrupts/],
    ['a supply that sags', A, { topology: wired({ brownOutAfterUs: 20000 }) },
      'supply', /the supply sags when the chip transmits, and the chip browns out/, /capacitor/],
  ];
  for (const [name, args, setup, check, fault, advice, after = []] of cases) {
    await t.test(name, async () => {
      const r = await doctor(args, setup);
      assert.equal(r.status, 1, r.stdout);
      const found = statuses(r.stdout);
      assert.equal(found[check], 'fail', r.stdout);
      for (const c of CHECKS.slice(0, CHECKS.indexOf(check))) {
        if (c !== 'irq' || args.includes('--irq')) assert.equal(found[c], 'pass', `${c}:\n${r.stdout}`);
      }
      for (const c of after) assert.equal(found[c], 'pass', `${c}:\n${r.stdout}`);
      const line = r.stdout.split('\n').find((l) => new RegExp(`^ {2}FAIL +${check} `).test(l));
      assert.match(line, fault);
      assert.match(line, advice);
      const verdict = r.stdout.trim().split('\n').at(-1);
      assert.match(verdict, /^verdict: /);
      assert.match(verdict, fault);
      assert.match(verdict, advice);
      if (sim.topology().radios.length) assertQuiet();
    });
  }
});

test('the doctor says which checks it could not make and why, and what passes with the advice taken', async (t) => {
  await t.test('without --irq the IRQ check is skipped, and passes nothing off as failed', async () => {
    const r = await doctor(A);
    assert.equal(r.status, 0);
    assert.equal(statuses(r.stdout).irq, 'skip');
    assert.match(r.stdout, /^verdict: the board is sound: new Kavra\(22, 0\)$/m);
  });
  await t.test('the older variant has no carrier for the supply check', async () => {
    const r = await doctor(A, { topology: olderVariant() });
    assert.equal(r.status, 0);
    assert.match(r.stdout, /^ {2}ok {4}variant {2}nKavraL01, the older variant/m);
    assert.match(r.stdout, /^ {2}skip {2}supply {3}the nKavraL01 has no constant carrier/m);
  });
  await t.test('with the slower clock the bus check advised, the board passes', async () => {
    const r = await doctor([...A, '--speed', '4000000'], { topology: wired({ bitErrorsAboveHz: 4e6 }) });
    assert.equal(r.status, 0, r.stdout);
    assert.match(r.stdout, /^verdict: the board is sound: new Kavra\(22, 0, \{ spiSpeed: 4000000 \}\)$/m);
  });
  await t.test('a CE line another program of the module holds', async () => {
    sim.reset();
    const other = new Kavra(RADIO_A.ce, RADIO_B.chipSelect);
    try {
      const r = await runCli(['doctor', ...A]);
      assert.equal(r.status, 1);
      assert.match(r.stdout, /GPIO22 is held by "kavra" \(output\): the CE line is in use\. Another program on the module holds it/);
    } finally {
      other.close();
    }
  });
});

test('the advice for a device this user may not open follows its owner', async (t) => {
  const { accessAdvice } = require('../lib/cli/doctor');
  const device = (code, owner) => ({ error: { code }, owner: { gid: 997, mode: 0o660, ...owner } });
  // [case, the device, its kind, the advice]
  const cases = [
    ['a group the user is not in', device('EACCES', { group: 'spi', inGroup: false, listedInGroup: false }), 'spi',
      /^add yourself to group spi: sudo usermod -aG spi \$USER, then log out and in again; or give the devices a udev rule/],
    ['a group added since the last login', device('EACCES', { group: 'gpio', inGroup: false, listedInGroup: true }), 'gpio',
      /^you were added to group gpio, which applies from the next login: log out and in again \(or run `newgrp gpio`\)$/],
    ['a group the user has, a mode that refuses it', device('EPERM', { group: 'spi', inGroup: true, listedInGroup: true }), 'spi',
      /^give the device a group of yours .*MODE="0660"/],
    ['a device of root alone', device('EACCES', { group: 'root', inGroup: false, listedInGroup: false }), 'gpio',
      /^give the device a group of yours .*SUBSYSTEM=="gpio"/],
    ['a device held open exclusively', device('EBUSY', { group: 'spi', inGroup: true }), 'spi',
      /^another program has it open exclusively: stop that program$/],
  ];
  for (const [name, d, kind, advice] of cases) {
    await t.test(name, () => assert.match(accessAdvice(d, kind), advice));
  }
});

test('--json: every check and the verdict as one object', async () => {
  sim.reset(wired({ ce: 'open' }));
  const r = await runCli(['doctor', ...WITH_IRQ, '--json']);
  assert.equal(r.status, 1);
  const report = JSON.parse(r.stdout);
  assert.deepEqual(report.checks.map((c) => [c.id, c.status]), [
    ['devices', 'pass'], ['access', 'pass'], ['lines', 'pass'], ['chip', 'pass'], ['bus', 'pass'],
    ['variant', 'pass'], ['ce', 'fail'], ['irq', 'skip'], ['supply', 'skip'],
  ]);
  assert.equal(report.ok, false);
  assert.equal(report.verdict.check, 'ce');
  assert.match(report.verdict.fault, /CE does not reach the chip/);
  assert.equal(report.spiSpeed, 10000000);
  assert.deepEqual(report.wiring, { ce: 22, csn: 0, irq: 23, chip: 0, bus: 0, speed: 10000000 });
});

test('interrupted in the middle of the carrier, the doctor powers the chip down and says so', async () => {
  sim.reset();
  const controller = new AbortController();
  // Ctrl-C once the supply check's carrier is on the air.
  const watch = setInterval(() => {
    if (sim.radio(RADIO_A.spidev).carrier) controller.abort('SIGINT');
  }, 1);
  try {
    const r = await runCli(['doctor', ...A], { signal: controller.signal });
    assert.equal(controller.signal.aborted, true, 'the carrier was on');
    assert.equal(r.status, 130);
    assert.match(r.stdout, /^verdict: interrupted: the chip is powered down with CE low$/m);
    assert.equal(statuses(r.stdout).supply, undefined, 'the check has no verdict of its own');
  } finally {
    clearInterval(watch);
  }
  assertQuiet();
});

test('progress goes to standard error on a terminal only, colour only on a terminal and never with NO_COLOR', async (t) => {
  // [case, terminal, environment, colour expected]
  const cases = [
    ['a terminal', true, {}, true],
    ['a terminal with NO_COLOR', true, { NO_COLOR: '1' }, false],
    ['a terminal with an empty NO_COLOR', true, { NO_COLOR: '' }, true],
    ['FORCE_COLOR=0 on a terminal', true, { FORCE_COLOR: '0' }, false],
    ['a pipe', false, {}, false],
    ['a pipe with FORCE_COLOR', false, { FORCE_COLOR: '1' }, true],
    ['NO_COLOR wins over FORCE_COLOR', false, { FORCE_COLOR: '1', NO_COLOR: 'yes' }, false],
  ];
  for (const [name, tty, env, colour] of cases) {
    await t.test(name, async () => {
      sim.reset();
      const r = await runCli(['doctor', ...A], { tty, env });
      assert.equal(r.status, 0);
      assert.equal(/\x1b\[/.test(r.stdout), colour, r.stdout);
      assert.equal(r.stderr.includes('\r\x1b[K'), tty, 'progress');
    });
  }
});

test('a bad command line is refused with status 2 and says what is wrong', async (t) => {
  for (const [args, message] of [
    [['--csn', '0'], /--ce is required/],
    [['--ce', '22'], /--csn is required/],
    [['--ce', 'x', '--csn', '0'], /--ce must be a whole number, not 'x'/],
    [['--ce', '22', '--csn', '256'], /--csn must be from 0 to 255, not 256/],
    [['--ce', '22', '--csn', '0', '--irq', '22'], /--irq and --ce must be different lines/],
    [['--ce', '22', '--csn', '0', '--spi', '1'], /Unknown option '--spi'/],
    [['--ce', '22', '--csn', '0', 'extra'], /Unexpected argument 'extra'/],
  ]) {
    await t.test(args.join(' '), async () => {
      sim.reset();
      const r = await runCli(['doctor', ...args]);
      assert.equal(r.status, 2);
      assert.match(r.stderr, message);
      assert.match(r.stderr, /Run `kavra doctor --help` for its options\./);
      assert.equal(r.stdout, '');
    });
  }
});

// The program's own Ctrl-C. The chip it leaves is seen from a second
// program on the same board, which shares its radios and keeps them after
// the doctor exits (the air resets a radio nobody holds).
test('Ctrl-C of the doctor as a program: status 130, the chip powered down', { skip: EMULATED && 'an emulated program is too slow to catch in its carrier' }, async () => {
  const air = `doctor-${process.pid}`;
  const board = 'board';
  const observer = startOnAir(air, ['-e', `
    const sim = require(${JSON.stringify(require.resolve('../sim'))});
    const readline = require('node:readline');
    process.stdout.write('ready\\n');
    readline.createInterface({ input: process.stdin }).on('line', () => {
      const r = sim.radio('0.0');
      process.stdout.write(JSON.stringify({ mode: r.mode, carrier: r.carrier }) + '\\n');
    });`], { board });
  await observer.printed(/^ready$/m);
  // The observer's answers, one JSON line per question.
  const answers = () => observer.stdout.split('\n').filter((l) => l.startsWith('{'));
  const look = async () => {
    const before = answers().length;
    observer.child.stdin.write('\n');
    while (answers().length === before) await new Promise((resolve) => setTimeout(resolve, 5));
    return JSON.parse(answers().at(-1));
  };
  const run = kavraOnAir(air, ['doctor', ...A], { board });
  try {
    await run.printed(/^ {2}ok {4}ce /m);
    let state = await look();
    for (let i = 0; i < 200 && !state.carrier; i++) state = await look();
    assert.equal(state.carrier, true, 'the supply check holds its carrier');
    run.child.kill('SIGINT');
    assert.deepEqual(await run.ended, { code: 130, signal: null }, run.stdout + run.stderr);
    assert.match(run.stdout, /^verdict: interrupted: the chip is powered down with CE low$/m);
    assert.deepEqual(await look(), { mode: 'power-down', carrier: false });
  } finally {
    run.child.kill('SIGKILL');
    observer.child.stdin.end();
    observer.child.kill();
    await observer.ended;
  }
});
