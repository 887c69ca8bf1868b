'use strict';
// The link subcommands: listen prints what send sent, and ping reports the
// round trips, retransmissions and loss against pong, each as two programs
// on one shared air as on two boards (the listening side first, once it
// says it listens); ble-scan decodes a beacon's advertisements.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { FakeBle, Kavra, bleConfig, BatteryService, UrlService } = require('..');
const { sim, RADIO_B } = require('./helpers/radios');
const { runCli, kavraOnAir, startOnAir } = require('./helpers/cli');
const { ROOT } = require('./helpers/process');

let airs = 0;
const newAir = () => `cli-${process.pid}-${++airs}`;

async function ended(run, code) {
  assert.deepEqual(await run.ended, { code, signal: null }, `${run.stdout}${run.stderr}`);
}

test('listen prints what send sent: text and hex, as lines and as JSON', async (t) => {
  // [case, listen's options, the payloads send sends (its arguments), the lines listen prints]
  const cases = [
    ['text and bytes', [], [['hello'], ['--hex', '00ff41']],
      [/^ +[\d.]+ s {2}pipe 1 {3}5 bytes {2}68656c6c6f {2}hello$/m, /^ +[\d.]+ s {2}pipe 1 {3}3 bytes {2}00ff41 {2}\.\.A$/m]],
    ['JSON, on pipe 3, at 2 Mbps on channel 5', ['--json', '--pipe', '3'], [['héllo']],
      [/^\{"time":"[^"]+","pipe":3,"length":6,"hex":"68c3a96c6c6f","text":"héllo"\}$/m]],
  ];
  for (const [name, options, payloads, lines] of cases) {
    await t.test(name, async () => {
      const air = newAir();
      const link = ['--address', 'LnkA1', ...(options.includes('--pipe') ? ['--rate', '2mbps', '--channel', '5'] : [])];
      const listen = kavraOnAir(air, ['listen', ...link, ...options, '--count', String(payloads.length), '--seconds', '30', '--csn', '1', '--ce', '24']);
      await listen.printed(/^kavra listen: listening on LnkA1/m, 'stderr');
      for (const args of payloads) {
        const send = kavraOnAir(air, ['send', ...link, ...args]);
        await ended(send, 0);
        assert.match(send.stdout, /: acknowledged after \d+ retransmissions?\n$/);
      }
      await ended(listen, 0);
      for (const line of lines) assert.match(listen.stdout, line);
    });
  }
});

test('send without a receiver says so, with status 1', async () => {
  sim.reset();
  const r = await runCli(['send', '--address', 'Nobd1', 'x']);
  assert.equal(r.status, 1);
  assert.match(r.stdout, /^sent 1 bytes to Nobd1 \(channel 76, 1mbps\): no acknowledgement after 15 retransmissions; is a receiver listening there/);
  const json = await runCli(['send', '--address', 'Nobd1', '--json', 'x']);
  assert.deepEqual(JSON.parse(json.stdout), { acknowledged: false, retransmissions: 15, length: 1 });
});

// The loss is the air's (setLoss), set by a program of the test on it.
function setLoss(air, loss) {
  const program = `require(${JSON.stringify(path.join(ROOT, 'sim'))}).setLoss(${JSON.stringify(loss)})`;
  return startOnAir(air, ['-e', program]);
}

test('ping against pong over an air that loses 20 % of the packets: retransmissions, loss and round trips', async () => {
  const air = newAir();
  const pong = kavraOnAir(air, ['pong', '--address', 'Png01', '--csn', '1', '--ce', '24']);
  await pong.printed(/^kavra pong: answering pings on Png01/m, 'stderr');
  await ended(setLoss(air, { loss: 0.2, seed: 7 }), 0);
  const count = 60;
  const ping = kavraOnAir(air, ['ping', '--address', 'Png01', '--count', String(count), '--interval', '2']);
  await ping.ended;
  pong.child.kill('SIGINT');
  await ended(pong, 0);
  const out = ping.stdout;
  const packets = out.split('\n').filter((l) => /^32 bytes to Png01: seq=\d+ /.test(l));
  assert.equal(packets.length, count, out);
  assert.match(out, /^PING Png01: 32 bytes, channel 76, 1mbps$/m);
  // Some payloads or their acknowledgements were lost and sent again.
  assert.ok(packets.some((l) => /retransmissions=[1-9]/.test(l)), out);
  const [, sent, acked] = /^(\d+) packets transmitted, (\d+) acknowledged, \d+% packet loss, time \d+ ms$/m.exec(out);
  assert.equal(Number(sent), count);
  // With 15 retries, hardly a packet is lost for good at 20 %.
  assert.ok(Number(acked) >= count - 2, out);
  const [, retransmissions, air20] = /^(\d+) retransmissions \([\d.]+ per packet\): about (\d+)% of packets lost on the air$/m.exec(out);
  assert.ok(Number(retransmissions) > count / 4, out);
  assert.ok(Number(air20) >= 10 && Number(air20) <= 30, `the loss estimate is near 20 %:\n${out}`);
  const [, min, avg, max] = /^rtt min\/avg\/max\/mdev = ([\d.]+)\/([\d.]+)\/([\d.]+)\/[\d.]+ ms$/m.exec(out).map(Number);
  assert.ok(min <= avg && avg <= max, out);
  // Every ping pong got is there, in order; what the air lost for good is a gap.
  const seen = pong.stdout.split('\n').filter((l) => /^ping seq=\d+ 32 bytes/.test(l)).map((l) => Number(/seq=(\d+)/.exec(l)[1]));
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
  assert.ok(seen.length >= Number(acked), pong.stdout);
  assert.match(pong.stdout, new RegExp(`^pong: answered ${seen.length} pings$`, 'm'));
  assert.equal(ping.child.exitCode, Number(acked) === count ? 0 : 1);
});

test('ping --json: every packet and the summary at the end; status 1 when packets were lost', async () => {
  sim.reset();
  const r = await runCli(['ping', '--address', 'Nobd1', '--count', '2', '--interval', '0', '--json']);
  assert.equal(r.status, 1);
  const report = JSON.parse(r.stdout);
  assert.deepEqual(
    { ...report, packets: report.packets.map(({ timeMs, ...p }) => p) },
    {
      address: 'Nobd1',
      transmitted: 2,
      acknowledged: 0,
      loss: 1,
      retransmissions: 30,
      attempts: 32,
      airLoss: 1,
      rttMs: null,
      packets: [
        { seq: 0, acknowledged: false, retransmissions: 15 },
        { seq: 1, acknowledged: false, retransmissions: 15 },
      ],
    },
  );
});

test('ble-scan decodes a beacon: its address, name, TX power, battery and URL', async (t) => {
  const battery = new BatteryService();
  battery.data = 85;
  const url = new UrlService();
  url.data = 'https://kavra.io';
  // [case, the beacon's name, its service data, ble-scan's options, check of its output]
  const cases = [
    ['lines', 'kavra', battery.buffer, [], (out) => {
      assert.match(out, /^(37|38|39) {2}c6:c5:c4:c3:c2:c1 {2}"kavra" {2}tx 0 dBm {2}battery 85%$/m);
    }],
    ['JSON', '', url.buffer, ['--json'], (out) => {
      const ad = JSON.parse(out.split('\n')[0]);
      assert.deepEqual({ ...ad, time: typeof ad.time, channel: [37, 38, 39].includes(ad.channel) }, {
        time: 'string',
        channel: true,
        address: 'c6:c5:c4:c3:c2:c1',
        name: null,
        txPower: 0,
        battery: null,
        temperature: null,
        url: 'https://kavra.io',
      });
    }],
  ];
  for (const [name, beaconName, serviceData, args, check] of cases) {
    await t.test(name, async () => {
      sim.reset();
      const beacon = new Kavra(RADIO_B.ce, RADIO_B.chipSelect);
      beacon.begin();
      beacon.withConfig(bleConfig());
      beacon.asTx();
      const ble = new FakeBle(beacon);
      ble.name = beaconName;
      ble.showPaLevel = true;
      ble.macAddress = Buffer.from([0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6]);
      const stop = new AbortController();
      const advertising = ble.advertise(serviceData, { interval: 10, signal: stop.signal });
      try {
        const r = await runCli(['ble-scan', '--count', '3', '--seconds', '20', '--dwell', '20', ...args]);
        assert.equal(r.status, 0, r.stderr);
        check(r.stdout);
      } finally {
        stop.abort();
        await advertising;
        beacon.close();
      }
    });
  }
});

test('a bad address or payload is refused with status 2', async (t) => {
  for (const [args, message] of [
    [['send', 'x'], /--address is required/],
    [['send', '--address', 'A', 'x'], /--address must be 2 to 5 bytes, not 1/],
    [['send', '--address', 'TooLong', 'x'], /--address must be 2 to 5 bytes, not 7/],
    [['send', '--address', '0xabc', 'x'], /--address 0x\.\.\. must be whole bytes in hex/],
    [['send', '--address', 'Addr1', '--hex', 'zz'], /DATA must be whole bytes in hex with --hex/],
    [['send', '--address', 'Addr1', 'x'.repeat(33)], /DATA must be 1 to 32 bytes, not 33/],
    [['send', '--address', 'Addr1'], /Missing|wrong number of arguments/],
    [['listen', '--address', 'Addr1', '--pipe', '6'], /--pipe must be from 0 to 5, not 6/],
    [['listen', '--address', 'Addr1', '--rate', '3mbps'], /--rate must be 1mbps, 2mbps or 250kbps/],
    [['ping', '--address', 'Addr1', '--size', '4'], /--size must be from 5 to 32, not 4/],
    [['pong', '--address', 'Addr1', '--seconds', '0'], /--seconds must be a number of seconds above 0/],
  ]) {
    await t.test(args.join(' '), async () => {
      const r = await runCli(args);
      assert.equal(r.status, 2, r.stderr);
      assert.match(r.stderr, message);
    });
  }
});
