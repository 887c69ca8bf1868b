'use strict';
// A weak supply (a radio's `wiring.brownOutAfterUs` in the topology): the
// chip browns out after that long at full power, and only then. The times
// are exact in the deterministic model only: in real time a slow program
// (an emulator, a sanitizer) spends more of them at full power.

require('./helpers/time').deterministic();

const test = require('node:test');
const assert = require('node:assert/strict');

const { PaLevel, DataRate } = require('..');
const { sim, faultyRadio } = require('./helpers/radios');
const { REG, chip } = require('./helpers/chip');

test('a weak supply browns the chip out after its time at full power, and only then', async (t) => {
  const brownOutAfterUs = 2000;
  // [case, what the radio does, whether the chip browned out]
  const carrier = (level, ns, change) => (radio) => {
    radio.startCarrierWave(level, 40);
    if (change) change(radio);
    sim.advance(ns);
  };
  const packet = (dataRate) => (radio) => {
    radio.setAutoAck(false);
    radio.dataRate = dataRate;
    radio.payloadLength = 32;
    radio.write(Buffer.alloc(32, 0xa5));
    sim.advance(5e6);
  };
  const cases = [
    ['a carrier at 0 dBm held longer', carrier(PaLevel.Max, 3e6), true],
    ['a carrier at 0 dBm held shorter', carrier(PaLevel.Max, 5e5), false],
    ['a carrier at -6 dBm held longer', carrier(PaLevel.High, 10e6), false],
    // Its few steps at full power take the module's 1.3 ms of waits: a
    // supply that holds 5 ms tells a level that stopped the sag from one
    // that did not.
    ['a carrier lowered to -6 dBm at once', carrier(PaLevel.Max, 10e6, (r) => (r.paLevel = PaLevel.High)), false, 5000],
    // 32 bytes at 250 kbps are on the air about 1.2 ms, at 2 Mbps 0.15 ms.
    ['a long packet', packet(DataRate.Kbps250), true, 1000],
    ['a short packet', packet(DataRate.Mbps2), false, 1000],
  ];
  for (const [name, act, brownOut, after = brownOutAfterUs] of cases) {
    await t.test(name, () => {
      const radio = faultyRadio({ brownOutAfterUs: after }, { begin: true });
      radio.channel = 40;
      act(radio);
      const a = chip();
      if (brownOut) {
        // Its reset state: registers and FIFOs, powered down.
        assert.equal(a.mode, 'power-down');
        assert.equal(a.carrier, false);
        assert.equal(a.register(REG.RF_CH), 2);
        assert.equal(a.register(REG.CONFIG), 0x08);
      } else {
        assert.equal(a.register(REG.RF_CH), 40);
        assert.notEqual(a.mode, 'power-down');
      }
      radio.close();
    });
  }
});
