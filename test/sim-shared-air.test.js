'use strict';
// Several programs on one air: each program runs on the simulator with
// KAVRA_SIM_AIR set (as `kavra-sim --air NAME` sets it), the air server that
// sim/lib/air.js starts holds the one world, and every program sees its own
// board's radios. The programs are small Node.js scripts on the module.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { SIM_LIBRARY, spawnNodeOnSimulator, launch, tempDir, compileTestProgram, ROOT } = require('./helpers/process');
const { targetCommand } = require('../lib/node-command');
const { ensureServer } = require('../sim/lib/air');
const sim = require('../sim');

const RF_CH = 0x05;
const ADDRESS = 'AIR01';

// One side of an exchange. "rx": radio B (spidev 0.1, CE 24) listens and
// says "ready"; it ends when its standard input closes. "tx": radio A
// (0.0, CE 22) sends `count` payloads, or until "stop" arrives when count
// is 0, saying "acked N" after each acknowledged one. "hold": sets RF_CH of
// 0.0 to 42, says "ready" and waits. "peek": prints RF_CH of 0.0.
// Each ends by writing its outcome (capture and counts) as a JSON line.
const SIDE = `
const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
const { Kavra } = require(${JSON.stringify(ROOT)});
const readline = require('node:readline');
const [role, countText] = process.argv.slice(1);
const count = Number(countText);
const say = (line) => process.stdout.write(line + '\\n');
const lines = readline.createInterface({ input: process.stdin });
let stop = false;
let ended = new Promise((resolve) => lines.on('close', resolve));
lines.on('line', (l) => { if (l === 'stop') stop = true; });
const turn = () => new Promise((resolve) => setImmediate(resolve));
function outcome(extra) {
  const capture = sim.capture().map((p) => ({ source: p.source, ack: p.ack, payload: p.payload.toString() }));
  say(JSON.stringify({ capture, ...extra }));
}
async function main() {
  if (role === 'hold') {
    sim.radio('0.0').setRegister(${RF_CH}, 42);
    say('ready');
    await ended;
    return outcome({ channel: sim.radio('0.0').register(${RF_CH}) });
  }
  if (role === 'peek' || role === 'reset') {
    if (role === 'reset') sim.reset();
    return outcome({ channel: sim.radio('0.0').register(${RF_CH}) });
  }
  const radio = role === 'rx' ? new Kavra(24, 1) : new Kavra(22, 0);
  radio.begin();
  radio.dynamicPayloads = true;
  sim.advance(1500000);
  if (role === 'rx') {
    radio.openRxPipe(1, Buffer.from('${ADDRESS}'));
    radio.asRx();
    sim.advance(130000);
    const received = [];
    say('ready');
    let open = true;
    ended.then(() => { open = false; });
    while (open) {
      while (radio.available()) received.push(radio.read().toString());
      await turn();
    }
    return outcome({ received });
  }
  radio.asTx(Buffer.from('${ADDRESS}'));
  const results = [];
  for (let i = 0; count === 0 ? !stop : i < count; i++) {
    const acked = radio.send(Buffer.from('msg ' + i));
    results.push(acked);
    if (acked) say('acked ' + results.filter(Boolean).length);
    sim.advance(1000000);
    await turn();
  }
  radio.close();
  outcome({ results });
}
main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1); });
`;

// The test's environment without the simulator (the launcher puts it back
// for the program, not for itself) and without air settings, then `vars`.
function envWith(vars = {}) {
  const env = { ...process.env };
  const kept = (env.LD_PRELOAD ?? '').split(/[:\s]+/).filter((entry) => entry && !entry.includes('kavra_sim'));
  if (kept.length) env.LD_PRELOAD = kept.join(':');
  else delete env.LD_PRELOAD;
  for (const key of ['KAVRA_SIM_AIR', 'KAVRA_SIM_BOARD', 'KAVRA_SIM_PCAP', 'KAVRA_SIM_TOPOLOGY']) delete env[key];
  return { ...env, ...vars };
}

// The programs a test started; whatever it leaves running when it ends
// (a failed test, a sender told to run until stopped) is killed then, so
// that a failure ends the file instead of leaving it waiting on them.
const started = new Set();
test.afterEach(() => {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  started.clear();
});

let airs = 0;
// A fresh air for each test, its server started as the launcher starts it.
async function newAir() {
  const name = `test-${process.pid}-${airs++}`;
  await ensureServer({ name, library: SIM_LIBRARY });
  return name;
}

// A side started by the launcher with the air's environment; `lines` yields
// its standard output line by line.
function side(air, role, { count = 0, board, pcap } = {}) {
  const env = envWith({ KAVRA_SIM_AIR: air });
  if (board !== undefined) env.KAVRA_SIM_BOARD = board;
  if (pcap !== undefined) env.KAVRA_SIM_PCAP = pcap;
  const args = ['-e', SIDE, role, String(count)];
  const child = spawnNodeOnSimulator(args, { env, cwd: ROOT, stdio: ['pipe', 'pipe', 'pipe'] });
  started.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const iterator = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    stderr: () => stderr,
    // The next line of its output that matches `pattern`.
    async until(pattern) {
      for (;;) {
        const { value, done } = await iterator.next();
        if (done) throw new Error(`${role} ended before ${pattern}: ${stderr}`);
        if (pattern.test(value)) return value;
      }
    },
    async outcome() {
      const line = await this.until(/^\{/);
      const { code } = await exited;
      assert.equal(code, 0, `${role} failed: ${stderr}`);
      return JSON.parse(line);
    },
  };
}

const sources = (capture, source) => capture.filter((p) => p.source === source);

// The comments of a pcapng file's enhanced packet blocks, in order.
function pcapComments(file) {
  const bytes = fs.readFileSync(file);
  const comments = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    const type = bytes.readUInt32LE(at);
    const length = bytes.readUInt32LE(at + 4);
    if (type === 6) {
      const captured = bytes.readUInt32LE(at + 20);
      let option = at + 28 + Math.ceil(captured / 4) * 4;
      while (option + 4 <= at + length - 4) {
        const code = bytes.readUInt16LE(option);
        const size = bytes.readUInt16LE(option + 2);
        if (code === 0) break;
        if (code === 1) comments.push(bytes.subarray(option + 4, option + 4 + size).toString());
        option += 4 + Math.ceil(size / 4) * 4;
      }
    }
    at += length;
  }
  return comments;
}

test('two programs on one air exchange acknowledged packets and both captures hold every packet', async () => {
  const air = await newAir();
  const pcap = path.join(tempDir('shared-air-pcap'), 'rx.pcapng');
  const rx = side(air, 'rx', { pcap });
  await rx.until(/^ready$/);
  const tx = side(air, 'tx', { count: 3 });
  const sent = await tx.outcome();
  rx.child.stdin.end();
  const heard = await rx.outcome();

  assert.deepEqual(sent.results, [true, true, true]);
  assert.deepEqual(heard.received, ['msg 0', 'msg 1', 'msg 2']);
  // Each program names its own radio; the other board's radio is a foreign sender.
  const payloads = (list) => list.filter((p) => !p.ack).map((p) => p.payload);
  assert.deepEqual(payloads(sources(sent.capture, '0.0')), ['msg 0', 'msg 1', 'msg 2']);
  assert.deepEqual(payloads(sources(heard.capture, 'foreign')), ['msg 0', 'msg 1', 'msg 2']);
  assert.equal(sources(sent.capture, 'foreign').filter((p) => p.ack).length, 3);
  assert.equal(sources(heard.capture, '0.1').filter((p) => p.ack).length, 3);
  assert.equal(sources(sent.capture, '0.1').length, 0, 'the other board\'s 0.1 is not this program\'s');
  // The receiver's pcap file holds the same packets as its capture, senders named alike.
  const comments = pcapComments(pcap);
  assert.equal(comments.length, heard.capture.length);
  assert.deepEqual(
    comments.map((c) => /from (\S+?),/.exec(c)?.[1]),
    heard.capture.map((p) => p.source),
  );
});

test('a program killed mid-exchange leaves the other running and its radio off the air', async () => {
  const air = await newAir();
  const rx = side(air, 'rx');
  await rx.until(/^ready$/);
  const tx = side(air, 'tx');
  await tx.until(/^acked 2$/);
  rx.child.kill('SIGKILL');
  assert.equal((await rx.exited).signal, 'SIGKILL');
  // The sender keeps sending; whatever it sends now, nobody acknowledges.
  await new Promise((resolve) => setTimeout(resolve, 300));
  tx.child.stdin.write('stop\n');
  const sent = await tx.outcome();
  const firstLoss = sent.results.indexOf(false);
  assert.ok(firstLoss >= 2, `acknowledged until the kill: ${sent.results}`);
  assert.ok(sent.results.length - firstLoss >= 1);
  assert.ok(
    sent.results.slice(firstLoss).every((acked) => !acked),
    `no acknowledgement once the receiver is gone: ${sent.results}`,
  );
  const capture = sent.capture;
  const lastAck = capture.findLastIndex((p) => p.source === 'foreign');
  const lastOwn = capture.findLastIndex((p) => p.source === '0.0');
  assert.ok(lastAck < lastOwn, 'the killed program\'s radio sends nothing after the kill');
});

test('programs on one board share its radios; other boards with the same topology do not see them', async () => {
  const air = await newAir();
  const dir = tempDir('shared-air');
  const topology = (extra) => {
    const file = path.join(dir, `t${Math.random().toString(36).slice(2)}.json`);
    fs.writeFileSync(file, JSON.stringify({ ...sim.defaultTopology(), ...extra }));
    return file;
  };
  const holder = side(air, 'hold', { board: 'pi' });
  await holder.until(/^ready$/);
  // board: by KAVRA_SIM_BOARD or the topology's "board" (the variable wins).
  const cases = [
    { name: 'the same board by the variable', env: { KAVRA_SIM_BOARD: 'pi' }, channel: 42 },
    { name: 'the same board by the topology', topology: { board: 'pi' }, channel: 42 },
    { name: 'a board of its own (the default)', env: {}, channel: 2 },
    { name: 'another board', env: { KAVRA_SIM_BOARD: 'other' }, channel: 2 },
    { name: 'the variable over the topology', env: { KAVRA_SIM_BOARD: 'other' }, topology: { board: 'pi' }, channel: 2 },
    { name: 'the air by the topology', topology: { air, board: 'pi' }, noAirVariable: true, channel: 42 },
    // reset() resets the program's own radios: a shared one stays as it is.
    { name: 'reset() on another board', env: {}, role: 'reset', channel: 2 },
    { name: 'reset() on the same board', env: { KAVRA_SIM_BOARD: 'pi' }, role: 'reset', channel: 42 },
  ];
  for (const c of cases) {
    const env = envWith(c.noAirVariable ? c.env : { KAVRA_SIM_AIR: air, ...c.env });
    const extra = c.topology ? ['--topology', topology(c.topology)] : [];
    const r = launch([...extra, process.execPath, '-e', SIDE, c.role ?? 'peek', '0'], { env, cwd: ROOT });
    assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    assert.equal(JSON.parse(r.stdout).channel, c.channel, c.name);
  }
  holder.child.stdin.end();
  assert.equal((await holder.outcome()).channel, 42, 'the holder\'s radio after the others came and went');
});

test('malformed air and board names are refused naming the field, and a missing server says how to start', async () => {
  const dir = tempDir('shared-air-names');
  const cases = [
    { env: { KAVRA_SIM_AIR: 'two words' }, message: /KAVRA_SIM_AIR must be 1 to 64 characters/ },
    { env: { KAVRA_SIM_AIR: 'x'.repeat(65) }, message: /KAVRA_SIM_AIR must be/ },
    { env: { KAVRA_SIM_AIR: 'ok', KAVRA_SIM_BOARD: 'a/b' }, message: /KAVRA_SIM_BOARD must be/ },
    { topology: { air: 'a b' }, message: /topology\.air must be a string of 1 to 64 characters/ },
    { topology: { air: '' }, message: /topology\.air must be/ },
    { topology: { board: 5 }, message: /topology\.board must be/ },
    {
      env: { KAVRA_SIM_AIR: `nobody-serves-${process.pid}` },
      message: new RegExp(`no air server answers for the air 'nobody-serves-${process.pid}'.*kavra-sim --air nobody-serves-${process.pid}`),
    },
  ];
  for (const c of cases) {
    const env = envWith(c.env);
    const extra = [];
    if (c.topology) {
      const file = path.join(dir, `t${extra.length}${Math.random().toString(36).slice(2)}.json`);
      fs.writeFileSync(file, JSON.stringify(c.topology));
      extra.push('--topology', file);
    }
    const r = launch([...extra, process.execPath, '-e', `require(${JSON.stringify(path.join(ROOT, 'sim'))}).now()`], { env, cwd: ROOT });
    assert.equal(r.status, 2, `${JSON.stringify(c)}: ${r.stderr}`);
    assert.match(r.stderr, c.message);
  }
  await assert.rejects(ensureServer({ name: 'no spaces', library: SIM_LIBRARY }), /the air's name must be/);
});

test('launchers racing for an air all get its one server, which ends a while after its last program', async () => {
  const air = `race-${process.pid}`;
  await Promise.all([1, 2, 3].map(() => ensureServer({ name: air, library: SIM_LIBRARY })));
  const env = envWith({ KAVRA_SIM_AIR: air });
  const program = [process.execPath, '-e', `process.stdout.write(String(require(${JSON.stringify(path.join(ROOT, 'sim'))}).topology().radios.length))`];
  const on = launch(program, { env, cwd: ROOT });
  assert.equal(on.status, 0, on.stderr);
  assert.equal(on.stdout, '2');
  // The server waits 3 s for another program, then ends: nothing answers.
  await new Promise((resolve) => setTimeout(resolve, 4500));
  const after = launch(program, { env, cwd: ROOT });
  assert.equal(after.status, 2);
  assert.match(after.stderr, /no air server answers/);
});

// A raw peer of the air server (sim/test-programs/air_peer.c), started
// without the simulator; `lines` yields its output, `exited` its status.
function peer(air, mode, arg = '', { uid = String(os.userInfo().uid), wrap = [] } = {}) {
  const exe = compileTestProgram('air_peer');
  // Built for the target: under an emulator it runs behind its prefix.
  const args = [...wrap, ...targetCommand(exe, [air, uid, mode, arg])];
  const child = spawn(args[0], args.slice(1), { env: envWith(), stdio: ['pipe', 'pipe', 'pipe'] });
  started.add(child);
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return {
    child,
    exited,
    async line() {
      const { value, done } = await lines.next();
      if (done) throw new Error(`air_peer ${mode} ended early: ${stderr}`);
      return value;
    },
  };
}

// Another user on this machine: root drops to nobody (setpriv) and a user
// namespace (unshare -r) makes it uid 0 inside, so that its programs name
// root's air, as another user in a container could. Null with the reason
// when this machine cannot.
function anotherUser() {
  if (process.getuid() !== 0) return { skip: 'only root can start a program of another uid here' };
  const wrap = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'unshare', '-Ur'];
  const probe = spawnSync(wrap[0], [...wrap.slice(1), 'id', '-u'], { encoding: 'utf8' });
  if (probe.status !== 0 || probe.stdout.trim() !== '0') {
    return { skip: `setpriv and unshare -Ur do not run here (${(probe.stderr || probe.error?.message || '').trim()})` };
  }
  if (spawnSync(wrap[0], [...wrap.slice(1), 'test', '-r', SIM_LIBRARY]).status !== 0) {
    return { skip: 'the simulator library is not readable by another user' };
  }
  return { wrap };
}

test("a program of another uid is refused before the server reads anything of it, and says why", async (t) => {
  const other = anotherUser();
  if (other.skip) return t.skip(other.skip);
  const air = await newAir();
  const program = ['-e', `require(${JSON.stringify(path.join(ROOT, 'sim'))}).now(); console.log('joined')`];
  const cases = [
    { name: 'started by the launcher', command: targetCommand(process.execPath, [path.join(ROOT, 'sim', 'bin', 'kavra-sim.js'), '--air', air, 'node', ...program]) },
    {
      name: 'joining by KAVRA_SIM_AIR',
      command: ['env', 'HOME=/tmp', `LD_PRELOAD=${SIM_LIBRARY}`, `KAVRA_SIM_AIR=${air}`, ...targetCommand(process.execPath, program)],
    },
  ];
  for (const c of cases) {
    const r = spawnSync(other.wrap[0], [...other.wrap.slice(1), ...c.command], { env: envWith({ HOME: '/tmp' }), cwd: '/', encoding: 'utf8' });
    assert.equal(r.status, 2, `${c.name}: ${r.stderr}`);
    assert.doesNotMatch(r.stdout, /joined/, c.name);
    assert.match(r.stderr, new RegExp(`the air '${air}' is uid 0's and this program runs as uid 65534; only the user who started an air may join it`), c.name);
  }
  // A raw peer of that uid is refused as well (its folder opened to it),
  // and the air goes on for its own user.
  fs.chmodSync(path.dirname(compileTestProgram('air_peer')), 0o755);
  const raw = peer(air, 'hello', '2', { uid: '0', wrap: other.wrap });
  assert.match(await raw.line(), /^refused the air '.*' is uid 0's/);
  const ok = peer(air, 'hello', '2');
  assert.equal(await ok.line(), 'accepted');
});

test('a program of another protocol version is refused with the versions; one of this version joins', async () => {
  const air = await newAir();
  for (const [version, answer] of [
    ['1', /^refused this air's server speaks protocol version 2 and the program's simulator version 1 \(another build of kavra\); end the programs on the air '.*' or use another air name$/],
    ['3', /^refused .*simulator version 3 \(another build/],
    ['2', /^accepted$/],
  ]) {
    const p = peer(air, 'hello', version);
    assert.match(await p.line(), answer, `version ${version}`);
    assert.equal(await p.exited, 0);
  }
});

test('a peer silent mid-message and one that reads no reply are dropped while two programs keep exchanging', async () => {
  const air = await newAir();
  const rx = side(air, 'rx');
  await rx.until(/^ready$/);
  const tx = side(air, 'tx');
  const acks = [];
  readline.createInterface({ input: tx.child.stdout }).on('line', (line) => {
    if (line.startsWith('acked')) acks.push(performance.now());
  });
  await tx.until(/^acked 3$/);

  const from = performance.now();
  const stalled = peer(air, 'stall', 'peer-board');
  const flooding = peer(air, 'noread');
  // The stalled peer holds a line of its board until it is dropped.
  assert.equal(await stalled.line(), 'held 0');
  const busy = peer(air, 'request', 'peer-board');
  assert.equal(await busy.line(), 'errno 16', 'EBUSY while the stalled peer holds it');
  const dropped = await Promise.all([stalled.line(), flooding.line()]);
  for (const line of dropped) assert.match(line, /^dropped \d+$/);
  const free = peer(air, 'request', 'peer-board');
  assert.equal(await free.line(), 'errno 0', 'the dropped peer gave its line back');
  const to = performance.now();
  // A little longer, then the exchange ends.
  await new Promise((resolve) => setTimeout(resolve, 300));
  tx.child.stdin.write('stop\n');
  const sent = await tx.outcome();
  rx.child.stdin.end();
  const heard = await rx.outcome();

  const during = acks.filter((at) => at >= from - 50 && at <= to + 300);
  assert.ok(during.length > 2, `acknowledged sends went on (${during.length})`);
  let gap = during[0] - from;
  for (let i = 1; i < during.length; i++) gap = Math.max(gap, during[i] - during[i - 1]);
  assert.ok(gap < 200, `the longest gap between acknowledged sends was ${gap.toFixed(0)} ms`);
  assert.ok(sent.results.every(Boolean), 'every payload acknowledged');
  assert.equal(heard.received.length, sent.results.length);
});

test('connections beyond the bound are refused with its message; the air takes programs again once they go', async () => {
  const air = await newAir();
  const idle = peer(air, 'idle', '1024');
  assert.equal(await idle.line(), 'open 1024');
  const refused = side(air, 'peek');
  assert.equal((await refused.exited).code, 2);
  assert.match(refused.stderr(), new RegExp(`refused this program: the air '${air}' has \\d+ connections, the most it takes \\(two a program\\)`));
  idle.child.stdin.end();
  assert.equal(await idle.exited, 0);
  const joined = await side(air, 'peek').outcome();
  assert.equal(joined.channel, 2);
});
