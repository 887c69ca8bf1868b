'use strict';
// The status flags: update, getStatusFlags, the IRQ sources of
// setStatusFlags and clearStatusFlags, with their StatusFlags conversion.

const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, openRadio, settle } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');
const { trace, trafficOf } = require('./helpers/trace');
const { throwsWith, endingWith } = require('./helpers/assert');

// A begun radio whose last send ended with MAX_RT.
function radioAfterMaxRt() {
  const radio = openRadio();
  radio.setAutoRetries(0, 1);
  assert.equal(radio.send(Buffer.from([1])), false);
  return radio;
}

test('setStatusFlags() picks the events that drive the IRQ pin', async (t) => {
  // CONFIG reads 0x0E after begin(): 16-bit CRC, powered up, transmit role.
  const cases = [
    { name: 'no argument: all three', args: [], written: 'spi 20 0e' },
    { name: 'undefined', args: [undefined], written: 'spi 20 0e' },
    { name: 'null', args: [null], written: 'spi 20 0e' },
    { name: 'all true', args: [{ rxDr: true, txDs: true, txDf: true }], written: 'spi 20 0e' },
    { name: '{}: none', args: [{}], written: 'spi 20 7e' },
    { name: 'all false', args: [{ rxDr: false, txDs: false, txDf: false }], written: 'spi 20 7e' },
    { name: 'rxDr only', args: [{ rxDr: true }], written: 'spi 20 3e' },
    { name: 'txDs only', args: [{ txDs: true }], written: 'spi 20 5e' },
    { name: 'txDf only', args: [{ txDf: true, rxDr: undefined }], written: 'spi 20 6e' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => radio.setStatusFlags(...c.args)), ['read 00 -> 0e', c.written]);
    });
  }
});

test('setStatusFlags() keeps the other CONFIG bits as the chip holds them', () => {
  const radio = openRadio();
  chip().setRegister(REG.CONFIG, 0x4b);
  assert.deepEqual(trafficOf(() => radio.setStatusFlags()), ['read 00 -> 4b', 'spi 20 0b']);
  // The cache follows what was written: the next CONFIG write starts from it.
  assert.deepEqual(trafficOf(() => radio.powerDown()), ['ce low', 'spi 20 09']);
});

test('a failed CONFIG write of setStatusFlags() leaves the cache at the new value', () => {
  const radio = openRadio();
  sim.inject({ fault: 'spiMessage', nth: 1 });
  assert.throws(() => radio.setStatusFlags({}), { message: 'Spi(Other)', code: 'GenericFailure' });
  assert.equal(chip().register(REG.CONFIG), 0x0e);
  assert.deepEqual(trafficOf(() => radio.powerDown()), ['ce low', 'spi 20 7c']);
});

test('clearStatusFlags() writes the chosen flags to STATUS', async (t) => {
  const cases = [
    { name: 'no argument: all three', args: [], written: 'spi 27 70' },
    { name: 'null', args: [null], written: 'spi 27 70' },
    { name: 'txDf', args: [{ txDf: true }], written: 'spi 27 10' },
    { name: 'rxDr false', args: [{ rxDr: false }], written: 'spi 27 00' },
    { name: 'rxDr and txDs', args: [{ rxDr: true, txDs: true }], written: 'spi 27 60' },
    { name: 'txDs undefined is absent', args: [{ txDs: undefined }], written: 'spi 27 00' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const radio = openRadio();
      assert.deepEqual(trafficOf(() => radio.clearStatusFlags(...c.args)), [c.written]);
    });
  }
  await t.test('an undefined field leaves that flag set on the chip', () => {
    const radio = radioAfterMaxRt();
    radio.clearStatusFlags({ txDf: undefined, txDs: true });
    radio.update();
    assert.equal(radio.getStatusFlags().txDf, true);
  });
});

test('StatusFlags fields must be booleans; nothing is sent otherwise', async (t) => {
  const cases = [
    { run: (r) => r.clearStatusFlags({ txDs: 1 }), suffix: ' on StatusFlags.txDs' },
    { run: (r) => r.clearStatusFlags({ rxDr: 'yes', txDs: 1 }), suffix: ' on StatusFlags.rxDr' },
    { run: (r) => r.setStatusFlags({ txDf: null }), suffix: ' on StatusFlags.txDf' },
    { run: (r) => r.setStatusFlags({ rxDr: true, txDs: 0 }), suffix: ' on StatusFlags.txDs' },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(`case ${i + 1}: ${c.suffix}`, () => {
      const radio = openRadio();
      sim.clearLog();
      throwsWith(() => c.run(radio), endingWith(c.suffix), 'BooleanExpected');
      assert.deepEqual(trace(sim.log(), ['spi']), []);
    });
  }
});

test('getStatusFlags() reports the STATUS byte of the last transaction', async (t) => {
  await t.test('after MAX_RT, without SPI traffic', () => {
    const radio = radioAfterMaxRt();
    let flags;
    assert.deepEqual(trafficOf(() => { flags = radio.getStatusFlags(); }), []);
    assert.deepEqual(flags, { rxDr: false, txDs: false, txDf: true });
    assert.deepEqual(Object.keys(flags), ['rxDr', 'txDs', 'txDf']);
  });
  await t.test('still set right after clearStatusFlags(), clear after update()', () => {
    const radio = radioAfterMaxRt();
    radio.clearStatusFlags();
    assert.equal(radio.getStatusFlags().txDf, true);
    assert.deepEqual(trafficOf(() => radio.update()), ['spi ff']);
    assert.deepEqual(radio.getStatusFlags(), { rxDr: false, txDs: false, txDf: false });
  });
  await t.test('a received payload shows rxDr after update()', () => {
    const radio = openRadio();
    radio.asRx();
    settle();
    sim.transmit({ channel: 76, dataRate: 0, address: Buffer.from('c2c2c2c2c2', 'hex'),
      payload: Buffer.alloc(32, 1) });
    sim.advance(1e6);
    radio.update();
    assert.equal(radio.getStatusFlags().rxDr, true);
  });
});
