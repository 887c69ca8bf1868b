'use strict';
// Heap allocations below the JavaScript layer: the driver's register,
// payload and BLE operations, the Linux layer beneath them and the
// binding's conversions make none.
//
// How it is shown: the simulator counts every malloc, calloc, realloc and
// aligned allocation the program's radio thread makes outside the
// simulator itself (sim.allocations()). The driver alone cannot be run from
// a test (that takes a native probe, and the tests build nothing of their
// own), so the count is taken around member calls from JavaScript, which
// covers the binding, the driver and the Linux layer together:
//   - a member that returns no new object (a number, a boolean, nothing, or
//     a plain object, which lives on the JavaScript engine's own heap and
//     is never malloc'd) must make none at all;
//   - a member that returns a new Buffer must make exactly what a Buffer
//     costs when the binding makes one with no driver work behind it
//     (RadioConfig#txAddress): Node.js's own allocations for the Buffer;
//   - FakeBle.read makes nothing for a packet it rejects, and for a good
//     advertisement the same count whatever the advertisement carries (the
//     decoding adds nothing to making the BlePayload).
// The counter also sees the JavaScript engine's own work on this thread
// (its compiler and collector allocate now and then), so each figure is the
// fewest over several windows of calls less the fewest of as many empty
// windows (reading the counter may cost something itself): an allocation
// made by a member shows in every window, the engine's only in some. No
// clock is read; the counts are the same on every machine.
//
// Left out: printDetails (36 lines on standard output a call), the
// constructors and bleConfig() (they make a new native object by design),
// and the service-data classes, whose members work on their own store
// without the driver.

const test = require('node:test');
const assert = require('node:assert/strict');
const kavra = require('..');
const { sim, RADIO_B, topologyWith, openPair, newRadio, pipeLink, blePair } = require('./helpers/radios');

const CALLS = 50; // calls of a member in one window
const WINDOWS = 7;
const WARM_UP = 500; // calls before counting: compiled code and lazily made state

const ADDRESS = Buffer.from('alloc');
const PAYLOAD = Buffer.alloc(32, 0x5a);

const fewest = (window) => Math.min(...Array.from({ length: WINDOWS }, window));

// Allocations counted over a window of `calls` calls of fn.
function windowOf(fn, calls) {
  return () => {
    const before = sim.allocations();
    for (let i = 0; i < calls; i++) fn();
    return sim.allocations() - before;
  };
}

const noop = () => {};

// The allocations a window of calls of fn makes beyond an empty window.
function allocationsOf(fn, calls = CALLS) {
  for (let i = 0; i < WARM_UP; i++) fn();
  return fewest(windowOf(fn, calls)) - fewest(windowOf(noop, calls));
}

// A Buffer made by the binding with no driver work behind it.
function bufferCost() {
  const config = new kavra.RadioConfig();
  return allocationsOf(() => config.txAddress);
}

// Skips the test when the counter is blind: an allocator in front of the
// simulator's (as the sanitizers' runtimes are) takes every allocation
// before it can be counted, and every figure would read 0.
function counterSees(t) {
  if (bufferCost() > 0) return true;
  t.skip('the allocation counter sees no allocation here (another allocator in front of it)');
  return false;
}

const allocating = (cases) =>
  cases.map(([member, fn]) => ({ member, allocations: allocationsOf(fn) })).filter((c) => c.allocations !== 0);

// A third radio on the bus of the default two, for the members that change
// power and role (its CE beside the default radios' CE and IRQ lines, 22 to 25).
const RADIO_C = { ce: 26, chipSelect: 2, spidev: '0.2', gpiochip: 0 };

// Radio a (A) transmits to radio b (B), which listens on pipe 1; radio c
// stands alone, begun. Nothing reads the log, which the windows would fill.
function radios() {
  const topology = topologyWith((t) => t.radios.push({ spidev: RADIO_C.spidev, ce: { line: RADIO_C.ce } }));
  const { a, b } = openPair({ topology });
  sim.setLogging(false);
  const c = newRadio(RADIO_C);
  c.begin();
  pipeLink(a, b, ADDRESS);
  return { a, b, c };
}

test('Kavra members that return no new object make no heap allocation', (t) => {
  const { a, b, c } = radios();
  if (!counterSees(t)) return;
  const config = new kavra.RadioConfig();
  const flags = { rxDr: true, txDs: true, txDf: true };
  const writeConfig = { askNoAck: false, startTx: true };
  const { PaLevel, DataRate, CrcLength } = kavra;
  const cases = [
    // RF settings, read and written.
    ['channel', () => a.channel],
    ['channel =', () => (a.channel = 76)],
    ['dataRate', () => a.dataRate],
    ['dataRate =', () => (a.dataRate = DataRate.Mbps1)],
    ['paLevel', () => a.paLevel],
    ['paLevel =', () => (a.paLevel = PaLevel.Max)],
    ['setLna', () => a.setLna(true)],
    ['crcLength', () => a.crcLength],
    ['crcLength =', () => (a.crcLength = CrcLength.Bit16)],
    ['addressLength', () => a.addressLength],
    ['addressLength =', () => (a.addressLength = 5)],
    ['setAutoRetries', () => a.setAutoRetries(5, 15)],
    ['setAutoAck', () => a.setAutoAck(true)],
    ['setAutoAckPipe', () => a.setAutoAckPipe(1, true)],
    ['dynamicPayloads', () => a.dynamicPayloads],
    ['dynamicPayloads =', () => (a.dynamicPayloads = false)],
    ['ackPayloads', () => a.ackPayloads],
    ['ackPayloads =', () => (a.ackPayloads = false)],
    ['allowAskNoAck', () => a.allowAskNoAck(true)],
    ['payloadLength', () => a.payloadLength],
    ['payloadLength =', () => (a.payloadLength = 32)],
    ['txDelay', () => a.txDelay],
    ['txDelay =', () => (a.txDelay = 280)],
    ['isPlusVariant', () => a.isPlusVariant],
    ['rpd', () => b.rpd],
    // Status.
    ['update', () => a.update()],
    ['getStatusFlags', () => a.getStatusFlags()],
    ['setStatusFlags(flags)', () => a.setStatusFlags(flags)],
    ['setStatusFlags()', () => a.setStatusFlags()],
    ['clearStatusFlags(flags)', () => a.clearStatusFlags(flags)],
    ['clearStatusFlags()', () => a.clearStatusFlags()],
    // Pipes.
    ['isRx', () => a.isRx],
    ['openRxPipe', () => a.openRxPipe(2, ADDRESS)],
    ['closeRxPipe', () => a.closeRxPipe(2)],
    // Transmit; the receiver's FIFO and the transmitter's are emptied
    // after each call so that every call takes its whole path.
    ['send, then the receiver flushRx', () => (a.send(PAYLOAD), b.flushRx())],
    ['write, then flushTx', () => (a.write(PAYLOAD), a.flushTx())],
    ['write with a WriteConfig, then flushTx', () => (a.write(PAYLOAD, writeConfig), a.flushTx())],
    ['write, resend, then both flushed', () => (a.write(PAYLOAD), a.resend(), b.flushRx(), a.flushTx())],
    ['write, rewrite, then both flushed', () => (a.write(PAYLOAD), a.rewrite(), a.flushTx(), b.flushRx())],
    ['getLastArc', () => a.getLastArc()],
    ['flushTx', () => a.flushTx()],
    // Receive.
    ['available', () => b.available()],
    ['availablePipe', () => b.availablePipe()],
    ['getDynamicPayloadLength', () => b.getDynamicPayloadLength()],
    ['getFifoState', () => b.getFifoState(false)],
    ['flushRx', () => b.flushRx()],
    ['writeAckPayload', () => b.writeAckPayload(1, PAYLOAD)],
    // Bring-up, power and roles.
    ['begin', () => c.begin()],
    ['powerUp', () => c.powerUp()],
    ['powerDown', () => c.powerDown()],
    ['power', () => c.power],
    ['power =', () => (c.power = true)],
    ['cePin', () => c.cePin(false)],
    ['withConfig', () => c.withConfig(config)],
    ['asTx(address)', () => c.asTx(ADDRESS)],
    ['asTx()', () => c.asTx()],
    ['asRx', () => c.asRx()],
    ['startCarrierWave, then stopCarrierWave', () => (c.startCarrierWave(PaLevel.Max, 40), c.stopCarrierWave())],
    // A whole configuration's own members.
    ['RadioConfig.channel =', () => (config.channel = 76)],
    ['RadioConfig.setAutoRetries', () => config.setAutoRetries(5, 15)],
    ['RadioConfig.setRxAddress', () => config.setRxAddress(2, ADDRESS)],
    ['RadioConfig.isRxPipeEnabled', () => config.isRxPipeEnabled(1)],
  ];
  assert.deepEqual(allocating(cases), []);
});

test('members that return a new Buffer make only what the Buffer takes', (t) => {
  const { b } = radios();
  if (!counterSees(t)) return;
  const buffer = bufferCost();
  const config = new kavra.RadioConfig();
  const cases = [
    ['read(8)', () => b.read(8)],
    ['RadioConfig.getRxAddress', () => config.getRxAddress(1)],
  ];
  const differing = cases
    .map(([member, fn]) => ({ member, beyondTheBuffer: allocationsOf(fn) - buffer }))
    .filter((c) => c.beyondTheBuffer !== 0);
  assert.deepEqual(differing, []);
  // read() takes its Buffer from Node.js's pool: most calls allocate nothing.
  assert.ok(allocationsOf(() => b.read()) < buffer, 'read() makes less than a Buffer of the add-on');
});

// Radio A advertises, radio B scans, both in BLE mode.
function bleRadios() {
  const link = blePair();
  sim.setLogging(false);
  return link;
}

function battery(percent) {
  const service = new kavra.BatteryService();
  service.data = percent;
  return service.buffer;
}

test('FakeBle members that return no new object make no heap allocation', (t) => {
  const { advertiser } = bleRadios();
  if (!counterSees(t)) return;
  const serviceData = battery(85);
  const mac = Buffer.from([0x11, 0x22, 0x33, 0x44, 0x55, 0x66]);
  advertiser.name = 'kavra';
  const cases = [
    ['send', () => advertiser.send(serviceData)],
    ['lenAvailable', () => advertiser.lenAvailable(serviceData)],
    ['hopChannel', () => advertiser.hopChannel()],
    ['name', () => advertiser.name],
    ['name =', () => (advertiser.name = 'kavra')],
    ['showPaLevel', () => advertiser.showPaLevel],
    ['showPaLevel =', () => (advertiser.showPaLevel = true)],
    ['macAddress', () => advertiser.macAddress],
    ['macAddress =', () => (advertiser.macAddress = mac)],
  ];
  assert.deepEqual(allocating(cases), []);
});

test('FakeBle.read makes only its BlePayload, and nothing for a packet it rejects', (t) => {
  const { rx, advertiser, scanner } = bleRadios();
  if (!counterSees(t)) return;
  const scannerChip = sim.radio(RADIO_B.spidev);

  // An advertisement as the scanner's chip receives it.
  const received = (configure, serviceData) => {
    configure();
    rx.flushRx();
    assert.equal(advertiser.send(serviceData), true);
    sim.advance(1_000_000);
    const [entry] = scannerChip.rxFifo();
    rx.flushRx();
    return entry;
  };
  const url = new kavra.UrlService();
  url.data = 'https://www.example.com/';
  const temperature = new kavra.TemperatureService();
  temperature.data = 21.5;
  const plain = () => {
    advertiser.name = '';
    advertiser.showPaLevel = false;
  };
  const advertisements = [
    ['battery', received(plain, battery(85))],
    ['name, TX power and battery', received(() => ((advertiser.name = 'kavra'), (advertiser.showPaLevel = true)), battery(40))],
    ['Eddystone-URL', received(plain, url.buffer)],
    ['temperature', received(plain, temperature.buffer)],
  ];
  // A bit flipped in the advertiser's address: the CRC no longer matches.
  const corrupted = { ...advertisements[0][1], payload: Buffer.from(advertisements[0][1].payload) };
  corrupted.payload[4] ^= 0x01;

  // Reads of a full receive FIFO (three payloads, queued outside the window).
  const readsOf = ({ pipe, payload }) => {
    const window = () => {
      for (let i = 0; i < 3; i++) scannerChip.pushRx(pipe, payload);
      const before = sim.allocations();
      scanner.read();
      scanner.read();
      scanner.read();
      return sim.allocations() - before;
    };
    window();
    const emptyWindow = () => {
      const before = sim.allocations();
      return sim.allocations() - before;
    };
    return fewest(window) - fewest(emptyWindow);
  };

  scannerChip.pushRx(corrupted.pipe, corrupted.payload);
  assert.equal(scanner.read(), null, 'the corrupted advertisement is rejected');
  assert.equal(readsOf(corrupted), 0, 'a rejected packet');

  const counts = advertisements.map(([what, entry]) => {
    scannerChip.pushRx(entry.pipe, entry.payload);
    assert.notEqual(scanner.read(), null, `the ${what} advertisement decodes`);
    return { what, allocations: readsOf(entry) };
  });
  const first = counts[0].allocations;
  assert.ok(first > 0, 'a BlePayload is a new native object');
  assert.deepEqual(
    counts.filter((c) => c.allocations !== first),
    [],
    `three reads of the ${counts[0].what} advertisement make ${first}`,
  );
});

// Receiving on the event loop: the watch drains the receive FIFO into a
// mailbox the JavaScript layer made once, so a payload costs nothing below
// it; the JavaScript layer's Buffers come from Node.js's pool (one 8 KiB
// allocation every 256 payloads of 32 bytes). A turn of the loop allocates
// on its own, so the count is taken as the difference between wake-ups that
// deliver three payloads and wake-ups that deliver one: the payloads
// themselves must add nothing (but a refill of the pool).
test('payloads received as events make no allocation below the JavaScript layer', async (t) => {
  const { a: rx } = openPair();
  if (!counterSees(t)) return;
  rx.openRxPipe(1, ADDRESS);
  let wanted = 0;
  let whole = null;
  rx.on('payload', () => {
    wanted -= 1;
    if (wanted === 0) whole();
  });
  rx.startReceiving();
  const chip = sim.radio('0.0');
  // `count` payloads in the FIFO at once, delivered by one wake-up.
  const burst = (count) => new Promise((resolve) => {
    whole = resolve;
    wanted = count;
    for (let i = 0; i < count; i++) chip.pushRx(1, PAYLOAD);
  });
  const fewestOver = async (count) => {
    const windows = [];
    for (let w = 0; w < WINDOWS; w++) {
      const before = sim.allocations();
      for (let i = 0; i < 20; i++) await burst(count);
      windows.push(sim.allocations() - before);
    }
    return Math.min(...windows);
  };
  for (let i = 0; i < 100; i++) await burst(3);
  const one = await fewestOver(1);
  const three = await fewestOver(3);
  rx.close();
  assert.ok(three - one <= 1, `20 wake-ups: ${one} allocations with 1 payload each, ${three} with 3`);
});
