'use strict';
// Signals through the kavra-sim launcher. The launcher and the program share
// a process group, so a signal sent to the group (Ctrl-C, Ctrl-\ and a hangup
// from the terminal, `kill -- -PGID`, a shell's `kill %job`) reaches the
// program by itself, and one sent to the launcher alone (`kill PID`) reaches
// it only when the launcher passes it on. Either way the program must see it
// once: a program that counts its handler's runs ("press Ctrl-C again to
// force quit") must count one per signal.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const { targetCommand } = require('../lib/node-command');

const LAUNCHER = path.join(__dirname, '..', 'sim', 'bin', 'kavra-sim.js');
const FORWARDED = ['SIGINT', 'SIGQUIT', 'SIGHUP', 'SIGTERM', 'SIGUSR1', 'SIGUSR2'];
// Long enough for a loaded machine; a missing signal fails the test here.
const REPORT_TIMEOUT_MS = 20_000;

// Counts the runs of its handler for each signal named on the command line,
// printing "SIGNAL N" on each run, and exits with the total count when its
// standard input ends.
const COUNTER = `
  let total = 0;
  for (const name of process.argv.slice(1)) {
    let runs = 0;
    process.on(name, () => {
      runs++;
      total++;
      process.stdout.write(name + ' ' + runs + '\\n');
    });
  }
  process.stdin.on('end', () => process.exit(total));
  process.stdin.resume();
  process.stdout.write('ready\\n');`;
const counter = (...signals) => [process.execPath, '-e', COUNTER, ...signals];

// Waits until a signal ends it (sleep(1), as Node.js itself answers SIGUSR1
// by starting its inspector).
const IDLE = ['/bin/sh', '-c', 'echo ready; exec sleep 1000'];

// Starts `kavra-sim COMMAND...` as the leader of a process group of its
// own, as a shell starts a job. Returns the launcher, a function that waits
// for the program's next line, and one that waits for the launcher's end.
// The group is killed when the test ends, whatever its outcome.
function startJob(t, command, env = process.env) {
  const [file, ...args] = targetCommand(process.execPath, [LAUNCHER, ...command]);
  const launcher = spawn(file, args, {
    detached: true,
    stdio: ['pipe', 'pipe', 'inherit'],
    env,
  });
  t.after(() => {
    try {
      process.kill(-launcher.pid, 'SIGKILL');
    } catch {
      // The whole group has ended.
    }
  });
  const lines = [];
  const waiting = [];
  readline.createInterface({ input: launcher.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else lines.push(line);
  });
  const exited = new Promise((resolve) => launcher.on('exit', (code, signal) => resolve({ code, signal, lines })));
  const withTimeout = (promise, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(what)), REPORT_TIMEOUT_MS);
      promise.then((value) => {
        clearTimeout(timer);
        resolve(value);
      });
    });
  const nextLine = () =>
    lines.length > 0
      ? Promise.resolve(lines.shift())
      : withTimeout(new Promise((resolve) => waiting.push(resolve)), 'the program printed nothing');
  const ended = () => withTimeout(exited, 'the launcher did not end');
  return { launcher, nextLine, ended };
}

// Waits until the process has taken `signal` (it is no longer queued for
// it): a second one sent before that would be the same signal.
async function untilTaken(pid, signal) {
  const bit = 1n << BigInt(os.constants.signals[signal] - 1);
  const deadline = Date.now() + REPORT_TIMEOUT_MS;
  for (;;) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const queued = ['SigPnd', 'ShdPnd'].some((key) => (BigInt(`0x${new RegExp(`^${key}:\\s*(\\w+)`, 'm').exec(status)[1]}`) & bit) !== 0n);
    if (!queued) return;
    if (Date.now() > deadline) throw new Error(`the launcher did not take ${signal}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// To the process group, as a terminal or `kill -- -PGID` sends it, or to the
// launcher alone, as `kill PID` does; once the launcher has taken the one
// before.
async function send(target, launcher, signal) {
  await untilTaken(launcher.pid, signal);
  process.kill(target === 'group' ? -launcher.pid : launcher.pid, signal);
}

// An env(1) without --block-signal (BusyBox, GNU coreutils before 8.31)
// first in PATH: the launcher falls back to witnesses that die of the signal.
function withoutBlockSignal(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-launcher-env-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'env'), '#!/bin/sh\necho "env: unrecognized option" >&2\nexit 125\n', { mode: 0o755 });
  return { ...process.env, PATH: `${dir}:${process.env.PATH}` };
}

test('each signal reaches the program once, sent to the process group or to the launcher', async (t) => {
  const order = ['group', 'launcher', 'group', 'launcher'];
  for (const [witness, env] of [
    ['signals blocked by env', () => process.env],
    ['no env --block-signal', withoutBlockSignal],
  ]) {
    for (const signal of FORWARDED) {
      await t.test(`${signal}, ${witness}`, async (t) => {
        const job = startJob(t, counter(signal), env(t));
        assert.equal(await job.nextLine(), 'ready');
        for (const [i, target] of order.entries()) {
          await send(target, job.launcher, signal);
          assert.equal(await job.nextLine(), `${signal} ${i + 1}`, `after the signal to the ${target}`);
        }
        job.launcher.stdin.end();
        // A second delivery would show up as a further line and a higher count.
        assert.deepEqual(await job.ended(), { code: order.length, signal: null, lines: [] });
      });
    }
  }
});

test('signals of different kinds in a row each reach the program once', async (t) => {
  const job = startJob(t, counter(...FORWARDED));
  assert.equal(await job.nextLine(), 'ready');
  for (const target of ['group', 'launcher']) {
    for (const signal of FORWARDED) {
      await send(target, job.launcher, signal);
      const runs = target === 'group' ? 1 : 2;
      assert.equal(await job.nextLine(), `${signal} ${runs}`, `${signal} to the ${target}`);
    }
  }
  job.launcher.stdin.end();
  assert.deepEqual(await job.ended(), { code: 2 * FORWARDED.length, signal: null, lines: [] });
});

test('a program that left the process group still gets the signals sent to the group', {
  skip: spawnSync('setsid', ['--version']).error ? 'no setsid command' : false,
}, async (t) => {
  // setsid(1) gives the program a session and process group of its own.
  const job = startJob(t, ['setsid', ...counter('SIGINT')]);
  assert.equal(await job.nextLine(), 'ready');
  await send('group', job.launcher, 'SIGINT');
  assert.equal(await job.nextLine(), 'SIGINT 1');
  await send('launcher', job.launcher, 'SIGINT');
  assert.equal(await job.nextLine(), 'SIGINT 2');
  job.launcher.stdin.end();
  assert.deepEqual(await job.ended(), { code: 2, signal: null, lines: [] });
});

test('the launcher ends with the signal that ended the program', async (t) => {
  // SIGQUIT is left out: its default action dumps the program's core.
  for (const signal of FORWARDED.filter((s) => s !== 'SIGQUIT')) {
    for (const target of ['group', 'launcher']) {
      await t.test(`${signal} to the ${target}`, async (t) => {
        const job = startJob(t, IDLE);
        assert.equal(await job.nextLine(), 'ready');
        await send(target, job.launcher, signal);
        assert.deepEqual(await job.ended(), { code: null, signal, lines: [] });
      });
    }
  }
});

test('the launcher leaves no helper process behind, even when killed by SIGKILL', async (t) => {
  const job = startJob(t, counter('SIGINT'));
  assert.equal(await job.nextLine(), 'ready');
  const { pid } = job.launcher;
  const command = (child) => fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim();
  const children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(' ').map(Number);
  const helpers = children.filter((child) => command(child) !== 'node');
  assert.ok(helpers.length > 0, 'the launcher keeps a witness');
  process.kill(pid, 'SIGKILL');
  // Gone, or a zombie that its new parent has not reaped yet.
  const ended = (child) => {
    try {
      return /^State:\s+Z/m.test(fs.readFileSync(`/proc/${child}/status`, 'utf8'));
    } catch {
      return true;
    }
  };
  const deadline = Date.now() + REPORT_TIMEOUT_MS;
  while (!helpers.every(ended)) {
    assert.ok(Date.now() < deadline, 'a helper outlived the launcher');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
});
