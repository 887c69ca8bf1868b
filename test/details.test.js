'use strict';
// Diagnostics: the 36-line report of printDetails() as a child process
// prints it, the constant-carrier mode on both variants, and rpd.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { PaLevel } = require('..');
const { sim, RADIO_B, openRadio, openPair, olderVariant } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { trace, trafficOf } = require('./helpers/trace');
const { hex } = require('./helpers/bytes');
const { nodeOnSimulator, spawnNodeOnSimulator, outcomeOf } = require('./helpers/process');

const CHILD = path.join(__dirname, 'helpers', 'print-details-child.js');

// The report right after begin(); the two labels with a line break make it
// 36 lines of text.
const AFTER_BEGIN = [
  'Is a plus variant_________true',
  'Channel___________________76 ~ 2476 MHz',
  'RF Data Rate______________1 Mbps',
  'RF Power Amplifier________Max',
  'RF LNA enabled____________true',
  'CRC Length________________16 bit',
  'Address length____________5 bytes',
  'TX Payload lengths________32 bytes',
  'Auto retry delay__________1500 microseconds',
  'Auto retry attempts_______15 maximum',
  'Re-use TX FIFO____________false',
  'Packets lost\n    on current channel____0',
  'Retry attempts made\n    for last transmission_0',
  'IRQ on Data Ready_________true',
  '    Data Ready triggered__false',
  'IRQ on Data Sent__________true',
  '    Data Sent triggered___false',
  'IRQ on Data Fail__________true',
  '    Data Fail triggered___false',
  'TX FIFO___________________Empty',
  'RX FIFO___________________Empty',
  'Ask no ACK allowed________false',
  'ACK Payload enabled_______false',
  'Dynamic Payloads__________0b00000000',
  'Auto Acknowledgment_______0b00111111',
  'Primary Mode______________TX',
  'Powered Up________________true',
  'TX address_______________0xE7E7E7E7E7',
  'Pipe 0 ( open ) bound to 0xE7E7E7E7E7',
  'Pipe 1 ( open ) bound to 0xC2C2C2C2C2',
  'Pipe 2 (closed) bound to 0xC2C2C2C2C3',
  'Pipe 3 (closed) bound to 0xC2C2C2C2C4',
  'Pipe 4 (closed) bound to 0xC2C2C2C2C5',
  'Pipe 5 (closed) bound to 0xC2C2C2C2C6',
];
// Every register the report reads, one message each.
const REPORT_MESSAGES = 24;

function parseOutcome(stderr) {
  const outcome = outcomeOf(stderr);
  assert.ok(outcome, `the child ended without an outcome:\n${stderr}`);
  return outcome;
}

// The report of a scenario of the child, as its 34 entries.
function report(scenario) {
  const child = nodeOnSimulator([CHILD, scenario]);
  assert.equal(child.status, 0, child.stderr);
  const outcome = parseOutcome(child.stderr);
  assert.ok(child.stdout === '' || child.stdout.endsWith('\n'));
  const text = child.stdout.replace(/\n$/, '');
  // Rejoin the two labels that contain a line break.
  const entries = text === '' ? [] : text.replace(/\n( {4}on | {4}for )/g, '\u0000$1').split('\n')
    .map((entry) => entry.replace('\u0000', '\n'));
  return { entries, outcome };
}

// The entries of a report that differ from AFTER_BEGIN, by line number (1-based).
function changes(entries) {
  assert.equal(entries.length, 34);
  const changed = {};
  entries.forEach((entry, i) => {
    if (entry !== AFTER_BEGIN[i]) changed[i + 1] = entry;
  });
  return changed;
}

test('printDetails() after begin() prints the 36 lines', () => {
  const { entries, outcome } = report('begin');
  assert.deepEqual(entries, AFTER_BEGIN);
  assert.deepEqual(outcome.error, null);
  assert.equal(outcome.spiMessages, REPORT_MESSAGES);
});

test('the lines that change with the chip\'s state', async (t) => {
  const cases = [
    { scenario: 'asRx', changed: { 26: 'Primary Mode______________RX',
      29: 'Pipe 0 (closed) bound to 0xE7E7E7E7E7' } },
    { scenario: 'powerDown', changed: { 27: 'Powered Up________________false' } },
    { scenario: 'maxRt', changed: {
      9: 'Auto retry delay__________1000 microseconds',
      10: 'Auto retry attempts_______9 maximum',
      12: 'Packets lost\n    on current channel____1',
      13: 'Retry attempts made\n    for last transmission_9',
      19: '    Data Fail triggered___true',
      20: 'TX FIFO___________________Occupied',
    } },
    { scenario: 'zeroUpperBytes', changed: {
      30: 'Pipe 1 ( open ) bound to 0x00000001',
      31: 'Pipe 2 (closed) bound to 0x000000C3',
      32: 'Pipe 3 (closed) bound to 0x000000C4',
      33: 'Pipe 4 (closed) bound to 0x000000C5',
      34: 'Pipe 5 (closed) bound to 0x000000C6',
    } },
    { scenario: 'slowAndQuiet', changed: {
      3: 'RF Data Rate______________250 Kbps',
      4: 'RF Power Amplifier________Min',
      24: 'Dynamic Payloads__________0b00111111',
    } },
    { scenario: 'channel125', changed: { 2: 'Channel___________________125 ~ 2525 MHz' } },
  ];
  for (const c of cases) {
    await t.test(c.scenario, () => {
      const { entries, outcome } = report(c.scenario);
      assert.equal(outcome.error, null);
      assert.deepEqual(changes(entries), c.changed);
    });
  }
});

test('an impossible data rate ends the report after line 2', () => {
  const { entries, outcome } = report('rfSetupCorrupt');
  assert.deepEqual(entries, AFTER_BEGIN.slice(0, 2));
  assert.deepEqual(outcome.error, { message: 'BinaryCorruption', code: 'GenericFailure' });
});

test('an address width the chip cannot hold is printed, not cached', async (t) => {
  const cases = [
    { scenario: 'setupAw4', line: 'Address length____________6 bytes' },
    { scenario: 'setupAwFF', line: 'Address length____________255 bytes' },
  ];
  for (const c of cases) {
    await t.test(c.scenario, () => {
      const { entries, outcome } = report(c.scenario);
      assert.equal(outcome.error, null);
      assert.equal(entries[6], c.line);
      assert.equal(entries.length, 34);
      // The next TX_ADDR write carries 5 address bytes, the cached length.
      assert.equal(outcome.after.txAddressWrite, 5);
    });
  }
});

test('printDetails() with a standard output that cannot be written', async (t) => {
  await t.test('closed: the reads go on and the process carries on', () => {
    const child = nodeOnSimulator([CHILD, 'begin', 'closed-stdout']);
    assert.equal(child.status, 0, child.stderr);
    const outcome = parseOutcome(child.stderr);
    assert.equal(outcome.error, null);
    assert.equal(outcome.spiMessages, REPORT_MESSAGES);
    assert.equal(outcome.after.txAddressWrite, 5);
  });
  await t.test('a broken pipe: the same', async () => {
    const child = spawnNodeOnSimulator([CHILD, 'begin', 'wait-for-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdout.destroy();
    child.stdin.end();
    const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const outcome = parseOutcome(stderr);
    assert.equal(outcome.error, null);
    assert.equal(outcome.spiMessages, REPORT_MESSAGES);
  });
});

// The plus variant keeps re-sending a payload of 0xFF bytes with everything
// off that could stop it; the older one only sets the carrier bits.
const AS_TX = ['ce low', 'sleep 280000', 'spi 20 0e', 'spi 2a e7 e7 e7 e7 e7', 'read 02 -> 03', 'spi 22 03'];

test('startCarrierWave() on the plus variant', () => {
  const radio = openRadio();
  const lines = trafficOf(() => radio.startCarrierWave(PaLevel.Max, 130));
  assert.deepEqual(lines, [
    ...AS_TX,
    'read 06 -> 07', 'spi 26 97',
    'spi 21 00',
    'spi 24 00',
    'spi 30 ff ff ff ff ff',
    'spi e1',
    `spi a0 ${Array(32).fill('ff').join(' ')}`,
    'spi 20 02',
    'read 06 -> 97', 'spi 26 97',
    'spi 25 7d',
    'ce high',
    'sleep 1000000',
    'ce low', 'spi 27 30', 'spi e3', 'ce high',
  ]);
  assert.equal(chip().carrier, true);
});

test('startCarrierWave() switches acknowledgement payloads off on the plus variant', () => {
  const radio = openRadio();
  radio.ackPayloads = true;
  const lines = trafficOf(() => radio.startCarrierWave(PaLevel.Low, 40));
  const feature = lines.findIndex((line) => line.startsWith('read 1d'));
  assert.deepEqual(lines.slice(feature, feature + 2), ['read 1d -> 06', 'spi 3d 04']);
  assert.equal(radio.ackPayloads, false);
  assert.equal(radio.dynamicPayloads, true);
  assert.equal(chip().register(REG.RF_SETUP) & 0x06, 0x02);
  assert.equal(chip().register(REG.RF_CH), 40);
});

test('startCarrierWave() on the older variant', () => {
  const radio = openRadio({ topology: olderVariant() });
  assert.equal(radio.isPlusVariant, false);
  const lines = trafficOf(() => radio.startCarrierWave(PaLevel.Low, 40));
  const rfSetup = chip().register(REG.RF_SETUP);
  assert.deepEqual(lines.filter((l) => !l.startsWith('read 06')), [
    ...AS_TX, 'spi 26 97', `spi 26 ${hex([(rfSetup & 0xf9) | 0x02])}`, 'spi 25 28', 'ce high',
  ]);
  assert.equal(rfSetup & 0x06, 0x02);
});

test('stopCarrierWave() clears the carrier bits and powers down', async (t) => {
  await t.test('plus variant: TX_ADDR gets the cached transmit address back', () => {
    const radio = openRadio();
    radio.asTx(Buffer.from([1, 2, 3, 4, 5]));
    radio.startCarrierWave(PaLevel.Max, 10);
    const lines = trafficOf(() => radio.stopCarrierWave());
    assert.deepEqual(lines, ['ce low', 'spi 20 00', 'read 06 -> 97', 'spi 26 07', 'ce low', 'spi e1', 'spi 30 01 02 03 04 05']);
    assert.equal(radio.power, false);
    assert.equal(chip().register(REG.RF_SETUP) & 0x90, 0);
    assert.deepEqual(chip().register(REG.TX_ADDR), Buffer.from([1, 2, 3, 4, 5]));
    assert.equal(chip().carrier, false);
  });
  await t.test('older variant: no FLUSH_TX, no TX_ADDR', () => {
    const radio = openRadio({ topology: olderVariant() });
    radio.startCarrierWave(PaLevel.Max, 10);
    const lines = trafficOf(() => radio.stopCarrierWave());
    assert.deepEqual(lines.filter((l) => !l.startsWith('read 06') && !l.startsWith('spi 26 ')),
      ['ce low', 'spi 20 0c', 'ce low']);
    assert.equal(radio.power, false);
  });
});

test('carrier-wave arguments are converted before any traffic', async (t) => {
  const cases = [
    { args: [4, 10], message: 'value `4` does not match any variant of enum `PaLevel`', code: 'InvalidArg' },
    { args: ['Max', 10], message: /^Failed to convert napi value into enum `PaLevel`\. NumberExpected, / },
    { args: [PaLevel.Max, 256], message: 'Failed to convert u32 to u8', code: 'GenericFailure' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.args), () => {
      const radio = openRadio();
      sim.clearLog();
      const expected = { message: c.message };
      if (c.code) expected.code = c.code;
      assert.throws(() => radio.startCarrierWave(...c.args), expected);
      assert.deepEqual(trace(sim.log(), ['spi', 'ce', 'sleep']), []);
    });
  }
});

test('rpd is true only while something transmits on the receiver\'s channel', async (t) => {
  await t.test('a foreign carrier', () => {
    const { b } = openPair();
    b.asRx();
    sim.advance(1e6);
    assert.equal(b.rpd, false);
    sim.carrier(76, true);
    sim.advance(1e6);
    assert.equal(b.rpd, true);
    sim.carrier(76, false);
    b.asTx();
    b.asRx();
    sim.advance(1e6);
    assert.equal(b.rpd, false);
  });
  await t.test('the other radio\'s carrier, on the same channel or another', () => {
    const { a, b } = openPair();
    b.asRx();
    a.startCarrierWave(PaLevel.Max, 77);
    sim.advance(1e6);
    assert.equal(b.rpd, false);
    a.stopCarrierWave();
    a.begin();
    a.startCarrierWave(PaLevel.Max, 76);
    sim.advance(1e6);
    assert.equal(b.rpd, true);
  });
  await t.test('one read of RPD', () => {
    const radio = openRadio({ wiring: RADIO_B });
    assert.deepEqual(trafficOf(() => radio.rpd), ['read 09 -> 00']);
  });
});
