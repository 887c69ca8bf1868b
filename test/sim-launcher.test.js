'use strict';
// The launcher (sim/bin/kavra-sim.js) replaces itself with the command: one
// process, whose signals, exit status and standard streams are the
// command's own; the command found on PATH as a shell finds it; the air and
// board names checked and passed on. The launcher's command line, topology
// and pcap checks are in sim-control.test.js and sim-misuse.test.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { ROOT, node, launch, spawnNodeOnSimulator, tempDir, withoutSimulator } = require('./helpers/process');

const LAUNCHER = path.join(ROOT, 'sim', 'bin', 'kavra-sim.js');
// A tool of the machine (sh, grep) under an emulator is the host's: its
// dynamic linker says that it cannot preload the target's library, and
// goes on.
const toolStderr = (r) => r.stderr.replace(/^ERROR: ld\.so: object .* from LD_PRELOAD cannot be preloaded.*\n/gm, '');
const dir = tempDir('sim-launcher');

function script(name, text, mode = 0o755) {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
  return file;
}

// Says "ready" and counts SIGINTs; 500 ms after the first it reports the
// count and its pid and exits with 5. Without a handler SIGINT ends it.
const counter = (handled) => `
  let count = 0;
  if (${handled}) process.on('SIGINT', () => {
    if (count++ === 0) setTimeout(() => {
      process.stdout.write(JSON.stringify({ count, pid: process.pid }) + '\\n');
      process.exit(5);
    }, 500);
  });
  process.stdout.write('ready\\n');
  setInterval(() => {}, 1000);`;

test('one Ctrl-C reaches the program once, in the launcher\'s own process', async (t) => {
  // [case, the program handles SIGINT, who gets the signal]
  const CASES = [
    // What a terminal does: the whole foreground process group.
    ['the process group, handled', true, (pid) => process.kill(-pid, 'SIGINT')],
    ['the launcher\'s pid only, handled', true, (pid) => process.kill(pid, 'SIGINT')],
    ['the process group, not handled', false, (pid) => process.kill(-pid, 'SIGINT')],
  ];
  for (const [what, handled, send] of CASES) {
    await t.test(what, async () => {
      const child = spawnNodeOnSimulator(['-e', counter(handled)], { detached: true });
      let stdout = '';
      let stderr = '';
      child.stderr.on('data', (chunk) => (stderr += chunk));
      const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
      await new Promise((resolve) => {
        child.stdout.on('data', (chunk) => {
          stdout += chunk;
          if (stdout.startsWith('ready\n')) resolve();
        });
      });
      send(child.pid);
      const end = await exited;
      if (!handled) {
        assert.deepEqual(end, { code: null, signal: 'SIGINT' }, stderr);
        return;
      }
      assert.deepEqual(end, { code: 5, signal: null }, stderr);
      const report = JSON.parse(stdout.split('\n')[1]);
      assert.deepEqual(report, { count: 1, pid: child.pid });
    });
  }
});

test('the command starts as from a shell: default signals, stdio open, argv[0] as typed', async (t) => {
  await t.test('no signal ignored or blocked (Node.js ignores SIGPIPE)', () => {
    const r = launch(['grep', '-E', '^Sig(Ign|Blk):', '/proc/self/status']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n');
  });
  await t.test('stdin, stdout and stderr reach the command', () => {
    const r = launch(['sh', '-c', 'read line; echo "out $line"; echo "err $0" >&2'], { input: 'in\n' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'out in\n');
    assert.equal(toolStderr(r), 'err sh\n');
  });
  await t.test('the launcher touches neither stdin nor stdout before the exec', () => {
    // A terminal's state that Node.js changes it restores only at exit,
    // and the launcher never exits: it must not open the streams at all.
    const touched = path.join(dir, 'touched');
    const probe = script(
      'probe.js',
      `for (const name of ['stdin', 'stdout']) {
         const { get } = Object.getOwnPropertyDescriptor(process, name);
         Object.defineProperty(process, name, { configurable: true, enumerable: true, get() {
           require('fs').appendFileSync(${JSON.stringify(touched)}, name + '\\n');
           return get.call(process);
         } });
       }`,
    );
    // Also when it starts an air's server first.
    for (const options of [[], ['--air', `probe-${process.pid}`]]) {
      const r = node(['-r', probe, LAUNCHER, ...options, 'sh', '-c', 'echo ran']);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, 'ran\n');
      assert.equal(fs.existsSync(touched), false, `the launcher ${options.join(' ')} used a stream`);
    }
    // The probe sees a use: --help writes to stdout.
    assert.equal(node(['-r', probe, LAUNCHER, '--help']).status, 0);
    assert.equal(fs.readFileSync(touched, 'utf8'), 'stdout\n');
  });
});

test('the control add-on\'s exec(): bad arguments refused, a failed exec changes nothing', () => {
  // Outside the simulator, as the launcher calls it.
  const code = `
    const control = require(require(${JSON.stringify(path.join(ROOT, 'lib', 'binaries'))}).control());
    const status = () => require('fs').readFileSync('/proc/self/status', 'utf8').match(/^Sig(Ign|Blk|Cgt):.*$/gm);
    const out = { refused: [] };
    for (const args of [
      [1, ['x'], {}],
      ['', ['x'], {}],
      ['/bin/true', 'x', {}],
      ['/bin/true', ['x\\0y'], {}],
      ['/bin/true', [7], {}],
      ['/bin/true', ['x'], null],
      ['/bin/true', ['x'], { A: 1 }],
      ['/bin/true', ['x'], { 'A=B': 'c' }],
      ['/bin/true', ['x'], { A: 'c\\0' }],
    ]) {
      try {
        control.exec(...args);
        out.refused.push('ran');
      } catch (err) {
        out.refused.push(err.code + ': ' + err.message);
      }
    }
    let usr2 = 0;
    process.on('SIGUSR2', () => usr2++);
    const before = status();
    out.errnos = [control.exec('/nonexistent/x', ['x'], {}), control.exec('/etc/passwd', ['x'], {})];
    out.same = JSON.stringify(status()) === JSON.stringify(before);
    process.kill(process.pid, 'SIGUSR2');
    setImmediate(() => {
      out.usr2 = usr2;
      require('fs').writeSync(1, JSON.stringify(out));
    });`;
  const r = node(['-e', code]);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  const prefix = 'KAVRA_SIM_INVALID_ARG: kavra/sim: exec: ';
  assert.deepEqual(out.refused, [
    `${prefix}file must be a non-empty string`,
    `${prefix}file must be a non-empty string`,
    `${prefix}argv must be an array and env an object`,
    `${prefix}argv must hold strings without NUL`,
    `${prefix}argv must hold strings without NUL`,
    `${prefix}argv must be an array and env an object`,
    `${prefix}env must map names without '=' to strings without NUL`,
    `${prefix}env must map names without '=' to strings without NUL`,
    `${prefix}env must map names without '=' to strings without NUL`,
  ]);
  const { ENOENT, EACCES } = require('node:os').constants.errno;
  assert.deepEqual(out.errnos, [ENOENT, EACCES]);
  assert.equal(out.same, true, 'the signals as they were: SIGPIPE ignored, handlers in place');
  assert.equal(out.usr2, 1);
});

test('the command is found on PATH as a shell finds it', async (t) => {
  const first = path.join(dir, 'first');
  const second = path.join(dir, 'second');
  script('first/tool', '#!/bin/sh\necho first\n', 0o644); // not executable
  script('second/tool', '#!/bin/sh\necho second "$0"\n');
  fs.mkdirSync(path.join(first, 'folder'), { recursive: true });
  script('second/folder', '#!/bin/sh\necho the file\n');
  script('first/plain', '#!/bin/sh\necho plain\n', 0o644);
  script('second/garbage', 'not a program\0', 0o755);
  const PATH = `${first}:${second}:${process.env.PATH}`;
  // [case, command line, exit code, stdout, stderr]
  const CASES = [
    ['an executable one after one that is not', ['tool'], 0, `second ${second}/tool\n`, ''],
    ['a folder of the name is passed over', ['folder'], 0, 'the file\n', ''],
    ['only one that is not executable', ['plain'], 126, '', 'kavra-sim: command not executable: plain\n'],
    ['none', ['kavra-sim-nope'], 127, '', 'kavra-sim: command not found: kavra-sim-nope\n'],
    ['a path is not looked up', ['./tool'], 127, '', 'kavra-sim: command not found: ./tool\n'],
    ['a file no kernel runs', ['garbage'], 126, '', 'kavra-sim: cannot run garbage: exec format error\n'],
  ];
  for (const [what, command, status, stdout, stderr] of CASES) {
    await t.test(what, () => {
      const r = launch(command, { env: withoutSimulator({ ...process.env, PATH }), cwd: ROOT });
      assert.deepEqual([r.status, r.stdout, toolStderr(r)], [status, stdout, stderr]);
    });
  }
});

test('air and board names: checked, and passed on in KAVRA_SIM_AIR and KAVRA_SIM_BOARD', async (t) => {
  const topology = (members) => script(`topology-${JSON.stringify(members).replace(/\W/g, '')}.json`, JSON.stringify(members));
  const show = ['sh', '-c', 'echo "$KAVRA_SIM_BOARD"'];
  // The launcher itself runs without the simulator, as from a shell.
  const environment = (extra) => ({ env: withoutSimulator({ ...process.env, ...extra }) });
  await t.test('refused names', async (t2) => {
    const rule = 'must be 1 to 64 characters of A-Z a-z 0-9 . _ -';
    // [case, launcher arguments, options, what the message names, command]
    const CASES = [
      ['an empty --air', ['--air', ''], {}, `the name of --air ${rule}, not ''`],
      ['a space', ['--air=a b'], {}, `the name of --air ${rule}, not 'a b'`],
      ['a slash', ['--board', '../x'], {}, `the name of --board ${rule}, not '../x'`],
      ['65 characters', ['--air', 'a'.repeat(65)], {}, `the name of --air ${rule}, not '${'a'.repeat(65)}'`],
      ['a letter outside ASCII', ['--board', 'kä'], {}, `the name of --board ${rule}, not 'kä'`],
      ['no name', ['--air'], {}, '--air needs a name', []],
      [
        'a topology\'s air that is not a string',
        ['--topology', topology({ air: 7 })],
        {},
        `the topology file ${path.join(dir, 'topology-air7.json')} is not usable: ` +
          'topology.air must be a string of 1 to 64 characters of A-Z a-z 0-9 . _ -',
      ],
      [
        // The simulator checks it in the program, with the same rule.
        'KAVRA_SIM_BOARD in the environment',
        [],
        environment({ KAVRA_SIM_BOARD: 'b c' }),
        `KAVRA_SIM_BOARD ${rule}, not 'b c'`,
        ['node', '-e', '0'],
      ],
    ];
    for (const [what, args, options, message, command = show] of CASES) {
      await t2.test(what, () => {
        const r = launch([...args, ...command], options);
        assert.deepEqual([r.status, r.stdout, toolStderr(r)], [2, '', `kavra-sim: ${message}\n`]);
      });
    }
  });
  await t.test('the option, else the environment, else the topology', async (t2) => {
    const file = topology({ board: 'from-topology' });
    const inherited = environment({ KAVRA_SIM_BOARD: 'from-env' });
    // [case, launcher arguments, options, board the command sees]
    const CASES = [
      ['nothing', [], {}, ''],
      ['64 characters', ['--board', `${'A1._-'.repeat(12)}abcd`], {}, `${'A1._-'.repeat(12)}abcd`],
      ['the environment', [], inherited, 'from-env'],
      ['the topology', ['--topology', file], {}, 'from-topology'],
      ['an empty variable is not set', ['--topology', file], environment({ KAVRA_SIM_BOARD: '' }), 'from-topology'],
      ['the environment over the topology', ['--topology', file], inherited, 'from-env'],
      ['the option over both', ['--topology', file, '--board=opt'], inherited, 'opt'],
    ];
    for (const [what, args, options, board] of CASES) {
      await t2.test(what, () => {
        const r = launch([...args, 'node', '-e', 'console.log(process.env.KAVRA_SIM_BOARD ?? "")'], options);
        assert.equal(r.status, 0, r.stderr);
        assert.equal(r.stdout, `${board}\n`);
      });
    }
  });
  // Without a server the program on the air would stop at start (exit 2).
  await t.test('an air: its server started, the command on it', async (t2) => {
    const air = `launcher-${process.pid}`;
    for (const [what, args] of [
      ['--air', ['--air', air]],
      ['the topology\'s air', ['--topology', topology({ air: `${air}-t` })]],
    ]) {
      await t2.test(what, () => {
        const r = launch([...args, 'node', '-e', 'console.log(process.env.KAVRA_SIM_AIR)']);
        assert.equal(r.status, 0, r.stderr);
        assert.equal(r.stdout, `${what === '--air' ? air : `${air}-t`}\n`);
      });
    }
  });
});
