'use strict';
// The `kavra` command as a program: the subcommands and their --help, the
// version, a bad command line (status 2), and status 0 or 1 by the result.

const test = require('node:test');
const assert = require('node:assert/strict');

const { runCli, KAVRA } = require('./helpers/cli');
const { SUBCOMMANDS } = require('../lib/cli');
const { nodeOnSimulator } = require('./helpers/process');
const { sim } = require('./helpers/radios');

const NAMES = ['list', 'doctor', 'scan', 'listen', 'send', 'ping', 'pong', 'ble-scan'];

test('kavra --help lists every subcommand; each has a --help of its own', async (t) => {
  const overview = await runCli(['--help']);
  assert.equal(overview.status, 0);
  assert.deepEqual(SUBCOMMANDS.map((s) => s.name), NAMES);
  for (const name of NAMES) assert.match(overview.stdout, new RegExp(`^ {2}${name} +\\S`, 'm'));
  assert.match(overview.stdout, /kavra doctor --ce N --csn C/);
  for (const name of NAMES) {
    await t.test(name, async () => {
      for (const args of [[name, '--help'], [name, '-h'], ['help', name]]) {
        const r = await runCli(args);
        assert.equal(r.status, 0);
        assert.match(r.stdout, new RegExp(`^Usage: kavra ${name} `));
        assert.match(r.stdout, /Exit\s+status 0/);
        assert.equal(r.stderr, '');
      }
    });
  }
});

test('as a program: the exit status says how it went', async (t) => {
  // [case, arguments, status, what it prints (stdout, or stderr for a refusal)]
  const cases = [
    ['no subcommand', [], 2, /^Usage: kavra SUBCOMMAND/],
    ['an unknown subcommand', ['frobnicate'], 2, /^kavra: unknown subcommand 'frobnicate'/],
    ['an unknown option', ['list', '--all'], 2, /^kavra list: Unknown option '--all'/],
    ['--version', ['--version'], 0, new RegExp(`^${require('../package.json').version.replace(/\./g, '\\.')}\n$`)],
    ['a sound board', ['doctor', '--ce', '22', '--csn', '0'], 0, /^verdict: the board is sound/m],
    ['a receiver nobody sends to', ['listen', '--address', 'Quiet', '--count', '1', '--seconds', '0.2'], 1, /^$/],
    ['a send nobody acknowledges', ['send', '--address', 'Quiet', 'x'], 1, /no acknowledgement/],
  ];
  for (const [name, args, status, output] of cases) {
    await t.test(name, () => {
      const r = nodeOnSimulator([KAVRA, ...args]);
      assert.equal(r.status, status, r.stdout + r.stderr);
      assert.match(status === 2 && args.length ? r.stderr : r.stdout, output);
    });
  }
});

test('a failure of the radio is a message and status 1, not a stack', async (t) => {
  for (const name of ['scan', 'listen', 'send', 'ping', 'pong', 'ble-scan']) {
    await t.test(name, async () => {
      sim.reset();
      sim.inject({ fault: 'missingSpidev', device: '0.0' });
      const link = ['scan', 'ble-scan'].includes(name) ? [] : ['--address', 'Addr1'];
      const r = await runCli([name, ...link, ...(name === 'send' ? ['x'] : [])]);
      assert.equal(r.status, 1);
      assert.equal(r.stderr.trim(), `kavra ${name}: SPI bus 0 with CS pin option 0 is not available in this system`);
    });
  }
});
