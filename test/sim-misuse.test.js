'use strict';
// Misuse of the simulator's control API is refused with a clear message and
// a code, and changes nothing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sim, RADIO_A } = require('./helpers/radios');
const { throwsWith, endingWith } = require('./helpers/assert');
const { ROOT, run, launch, nodeOnSimulator, tempDir } = require('./helpers/process');

const INVALID = 'KAVRA_SIM_INVALID_ARG';
const packet = { channel: 5, dataRate: 0, address: Buffer.from('e7e7e7e7e7', 'hex'), payload: Buffer.from([1]) };

test.beforeEach(() => sim.reset());

test('every refused argument throws with code KAVRA_SIM_INVALID_ARG', async (t) => {
  const r = sim.radio(RADIO_A.spidev);
  for (const [what, action, message, type = Error] of [
    ['a topology that does not hold together', () => sim.reset({ gpiochip: [] }), /invalid topology: unknown member 'gpiochip'/],
    ['a topology that is no object', () => sim.reset(5), 'kavra/sim: the topology must be an object', TypeError],
    ['a topology that is no JSON', () => sim.reset({ busOverheadNs: 10n }), /^kavra\/sim: reset: the topology cannot be written as JSON \(.*BigInt/, TypeError],
    ['a negative time', () => sim.advance(-1), /advance: ns must be an integer from 0/],
    ['a log limit that is no integer', () => sim.setLogLimit(0.5), 'kavra/sim: setLogLimit: n must be an integer from 0 to 1000000'],
    // More than log() could return as JavaScript objects.
    ['a log limit of a billion', () => sim.setLogLimit(1e9), 'kavra/sim: setLogLimit: n must be an integer from 0 to 1000000'],
    ['logging switched by a string', () => sim.setLogging('yes'), 'kavra/sim: setLogging: setLogging takes a boolean'],
    ['an unknown fault', () => sim.inject({ fault: 'nope' }), /inject: unknown fault 'nope'/],
    ['a fault that is no object', () => sim.inject('listDev'), 'kavra/sim: the fault must be an object', TypeError],
    ['a radio named by a number', () => sim.radio(0), 'kavra/sim: a radio is named by its spidev "B.C"', TypeError],
    ['a radio the topology lacks', () => sim.radio('9.9'), 'kavra/sim: radioState: no transceiver on spidev 9.9'],
    ['a register beyond 0x1F', () => r.register(0x20), 'kavra/sim: register: addr must be an integer from 0 to 31'],
    ['a register value of 9 bits', () => r.setRegister(5, 256), 'kavra/sim: setRegister: value must be a byte (0 to 255)'],
    ['a payload of 33 bytes', () => r.pushRx(0, Buffer.alloc(33)), 'kavra/sim: pushRx: payload must hold 1 to 32 bytes'],
    ['pushTx options that are no object', () => r.pushTx(Buffer.from([1]), 3), 'kavra/sim: the options must be an object', TypeError],
    ['a probability above 1', () => sim.setLoss({ loss: 2 }), 'kavra/sim: setLoss: loss must be a number from 0 to 1'],
    ['a channel beyond 127', () => sim.transmit({ ...packet, channel: 128 }), 'kavra/sim: transmit: channel must be an integer from 0 to 127'],
    ['a carrier switched by a string', () => sim.carrier(5, 'on'), 'kavra/sim: carrier: on must be a boolean'],
  ]) {
    await t.test(what, () => {
      throwsWith(action, message, INVALID);
      assert.throws(action, type);
    });
  }
});

test('a member a call does not take is refused, naming it, and nothing changes', async (t) => {
  const r = sim.radio(RADIO_A.spidev);
  const seen = {
    // No fault armed: /dev lists, the device opens.
    listing: () => assert.ok(fs.readdirSync('/dev').includes('spidev0.0')),
    opening: () => fs.closeSync(fs.openSync('/dev/spidev0.0', 'r+')),
    nothingOnAir: () => assert.deepEqual(sim.capture(), []),
    // The loss model as it was set before: every packet lost.
    allLost: () => {
      sim.transmit(packet);
      sim.advance(1e6);
      assert.deepEqual(sim.capture().map((p) => p.lost), [true]);
    },
    emptyTxFifo: () => assert.deepEqual(r.txFifo(), []),
  };
  for (const [action, message, unchanged] of [
    [() => sim.inject({ fault: 'listDev', bogus: 1 }), "inject: unknown member 'bogus' of fault 'listDev'; its members are fault", seen.listing],
    // Members of other kinds of fault count as unknown too: a misplaced
    // filter would otherwise widen the fault silently.
    [() => sim.inject({ fault: 'missingSpidev', device: '0.0', chip: 0 }), "inject: unknown member 'chip' of fault 'missingSpidev'; its members are fault, device", seen.opening],
    [() => sim.inject({ fault: 'spiMessage', device: '0.0', line: 3 }), "unknown member 'line' of fault 'spiMessage'; its members are fault, nth, count, device", seen.opening],
    [() => sim.inject({ fault: 'ceWrite', chp: 0 }), "unknown member 'chp' of fault 'ceWrite'; its members are fault, nth, count, chip, line", seen.opening],
    [() => sim.transmit({ ...packet, chanel: 3 }), "transmit: unknown member 'chanel' of the packet; its members are channel, dataRate, address, payload, crcLength, pid, noAck, shockburst", seen.nothingOnAir],
    [() => sim.setLoss({ los: 1 }), "setLoss: unknown member 'los' of the loss settings; its members are loss, corrupt, seed", seen.allLost],
    [() => r.pushTx(Buffer.from([1]), { noack: true }), "pushTx: unknown member 'noack' of the options; its members are noAck, ackPayload, pipe", seen.emptyTxFifo],
    [() => sim.inject({ fault: 'listDev', 0: 1 }), "unknown member '0' of fault 'listDev'; its members are fault", seen.listing],
  ]) {
    await t.test(message, () => {
      sim.setLoss({ loss: 1 });
      sim.clearCapture();
      throwsWith(action, endingWith(message), INVALID);
      unchanged();
    });
  }
  await t.test('a member set to undefined counts as not given', () => {
    sim.setLoss({ loss: 1, los: undefined });
    sim.transmit({ ...packet, chanel: undefined });
    r.pushTx(Buffer.from([1]), { noack: undefined });
    sim.inject({ fault: 'listDev', chip: undefined });
    assert.throws(() => fs.readdirSync('/dev'), { code: 'EACCES' });
  });
});

test('a pcap path must name a file that can be written; a refused one leaves the capture as it was', async (t) => {
  const dir = tempDir('sim-misuse');
  const capture = path.join(dir, 'kept.pcapng');
  const mark = Buffer.from('kept capture');
  const systemError = (code, errno, syscall, file, reason) => ({
    message: `kavra/sim: pcap: cannot write the pcap file ${file}: ${reason}`,
    code,
    errno,
    syscall,
    path: file,
  });
  for (const [what, file, expected, type = Error] of [
    ['a number', 5, { message: 'kavra/sim: pcap: path must be a string or null', code: INVALID }, TypeError],
    ['a Buffer', Buffer.from('x.pcapng'), { message: 'kavra/sim: pcap: path must be a string or null', code: INVALID }, TypeError],
    ['the empty string', '', { message: 'kavra/sim: pcap: path must not be empty', code: INVALID }],
    ['a NUL character', path.join(dir, 'cut\0.pcapng'), { message: 'kavra/sim: pcap: path must not hold a NUL character', code: INVALID }],
    ['a folder that does not exist', '/nonexistent/x.pcapng', systemError('ENOENT', -2, 'open', '/nonexistent/x.pcapng', 'No such file or directory')],
    ['a folder', dir, systemError('EISDIR', -21, 'open', dir, 'Is a directory')],
    // The header is written and flushed at once: a full disk shows there.
    ['a full disk', '/dev/full', systemError('ENOSPC', -28, 'write', '/dev/full', 'No space left on device')],
  ]) {
    await t.test(what, () => {
      sim.pcap(capture);
      assert.throws(() => sim.pcap(file), (error) => {
        assert.ok(error instanceof type);
        assert.deepEqual({ ...error, message: error.message }, expected);
        return true;
      });
      sim.transmit({ ...packet, payload: mark, shockburst: true }); // byte-aligned in the raw bits
      sim.advance(1e6);
      sim.pcap(null);
      assert.ok(fs.readFileSync(capture).includes(mark), 'the capture went on');
    });
  }
  // Nothing was written under another name: not "5", not the path cut at the NUL.
  assert.equal(fs.existsSync(path.resolve('5')), false);
  assert.deepEqual(fs.readdirSync(dir), ['kept.pcapng']);
});

test('a capture whose file fails later stops, says so on stderr at once, and pcap(null) reports it', () => {
  const fifo = path.join(tempDir('sim-misuse'), 'live.pcapng');
  assert.equal(run('mkfifo', [fifo]).status, 0);
  // A reader that goes away after the header, as a live capture tool that
  // quits: the next write fails with EPIPE.
  const code = `
    const fs = require('node:fs');
    const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
    const packet = { channel: 5, dataRate: 0, address: Buffer.alloc(5, 0xe7), payload: Buffer.from([1]) };
    const reader = fs.openSync(${JSON.stringify(fifo)}, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    sim.pcap(${JSON.stringify(fifo)});
    fs.closeSync(reader);
    sim.transmit(packet);
    sim.advance(1e6);
    process.stderr.write('after the packet\\n');
    const errors = [];
    for (let i = 0; i < 2; i++) {
      try { sim.pcap(null); errors.push(null); } catch (e) { errors.push({ ...e, message: e.message }); }
    }
    process.stdout.write(JSON.stringify(errors));`;
  const r = nodeOnSimulator(['-e', code]);
  assert.equal(r.status, 0, r.stderr);
  const message = `cannot write the pcap file ${fifo}: Broken pipe`;
  assert.equal(r.stderr, `kavra-sim: ${message}; the capture stopped\nafter the packet\n`);
  assert.deepEqual(JSON.parse(r.stdout), [
    { message: `kavra/sim: pcap: ${message}`, code: 'EPIPE', errno: -32, syscall: 'write', path: fifo },
    null, // reported once
  ]);
});

test('the launcher refuses a pcap file that cannot be written before the command runs', async (t) => {
  const dir = tempDir('sim-misuse');
  const ran = path.join(dir, 'ran');
  const command = [process.execPath, '-e', `require('fs').writeFileSync(${JSON.stringify(ran)}, '')`];
  for (const [file, reason] of [
    ['/nonexistent/x.pcapng', "ENOENT: no such file or directory, access '/nonexistent'"],
    [dir, 'it is a directory'],
    // Only a write shows a full disk: the simulator stops the program as it starts.
    ['/dev/full', 'No space left on device'],
  ]) {
    await t.test(file, () => {
      const r = launch(['--pcap', file, ...command]);
      assert.equal(r.status, 2);
      assert.equal(r.stderr, `kavra-sim: cannot write the pcap file ${file}: ${reason}\n`);
      assert.equal(fs.existsSync(ran), false, 'the command did not run');
    });
  }
});
