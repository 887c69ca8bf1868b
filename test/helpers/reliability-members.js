'use strict';
// Every member of Kavra and FakeBle, for the fault sweep: the members that
// talk to the chip with the calls that exercise them (each after the state
// it needs: `setup` runs on freshly begun radios), and the members that
// answer from what the driver remembers and must cause no traffic at all.
//
// A member is named as 'Class.name' for methods, 'Class.name get' and
// 'Class.name set' for accessors.

const { FakeBle, RadioConfig, PaLevel, CrcLength, DataRate, bleConfig } = require('../..');
const { bleLink } = require('./radios');
const { chip } = require('./chip');

const ADDRESS = Buffer.from([0x3c, 0x5e, 0x77, 0x91, 0xa2]);
const PAYLOAD = Buffer.from('reliability sweep payload');
const SERVICE_DATA = Buffer.from([0x04, 0x16, 0x0f, 0x18, 0x55]);

function listeningPartner({ radio, partner }) {
  partner.openRxPipe(1, ADDRESS);
  partner.asRx();
  radio.asTx(ADDRESS);
}

// A configuration that takes every optional branch of withConfig.
function richConfig() {
  const config = new RadioConfig();
  config.ackPayloads = true;
  config.askNoAck = true;
  config.setRxAddress(0, ADDRESS);
  config.setRxAddress(3, Buffer.from([0x33]));
  config.dataRate = DataRate.Kbps250;
  return config;
}

function bleMode({ radio }) {
  radio.withConfig(bleConfig());
}

// An advertisement from the partner, waiting in the radio's receive FIFO.
function advertisementWaiting({ radio, partner }) {
  const { advertiser } = bleLink(partner, radio);
  advertiser.name = 'sweep';
  if (!advertiser.send(SERVICE_DATA)) throw new Error('the advertisement was not sent');
  if (!radio.available()) throw new Error('the advertisement did not arrive');
}

// Three payloads queued to a listening partner, the last one raising CE:
// the transmit FIFO is full until the first goes out.
function fullFifo(ctx) {
  listeningPartner(ctx);
  for (const startTx of [false, false, true]) {
    if (!ctx.radio.write(PAYLOAD, { startTx })) throw new Error('the transmit FIFO was full');
  }
}

const payloadWaiting = () => chip().pushRx(1, PAYLOAD);

// member: the member the call exercises; label: tells its cases apart;
// ceError: the message of a failed CE write when it is not Gpo(Other).
const CHIP_MEMBERS = [
  { member: 'Kavra.begin', call: ({ radio }) => radio.begin() },
  { member: 'Kavra.withConfig', label: 'default record', call: ({ radio }) => radio.withConfig(new RadioConfig()) },
  { member: 'Kavra.withConfig', label: 'every option', call: ({ radio }) => radio.withConfig(richConfig()) },
  { member: 'Kavra.powerUp', setup: ({ radio }) => radio.powerDown(), call: ({ radio }) => radio.powerUp() },
  { member: 'Kavra.powerUp', label: 'with a wait', setup: ({ radio }) => radio.powerDown(), call: ({ radio }) => radio.powerUp(150) },
  { member: 'Kavra.powerDown', call: ({ radio }) => radio.powerDown() },
  { member: 'Kavra.power set', label: 'on', setup: ({ radio }) => radio.powerDown(), call: ({ radio }) => { radio.power = true; } },
  { member: 'Kavra.power set', label: 'off', call: ({ radio }) => { radio.power = false; } },
  // The caller drives the pin itself, so it is told the line's own error.
  {
    member: 'Kavra.cePin',
    ceError: /^GPIOHANDLE_SET_LINE_VALUES_IOCTL .*line 22 failed: EIO/,
    call: ({ radio }) => radio.cePin(true),
  },
  { member: 'Kavra.channel get', call: ({ radio }) => radio.channel },
  { member: 'Kavra.channel set', call: ({ radio }) => { radio.channel = 90; } },
  { member: 'Kavra.dataRate get', call: ({ radio }) => radio.dataRate },
  { member: 'Kavra.dataRate set', call: ({ radio }) => { radio.dataRate = DataRate.Mbps2; } },
  { member: 'Kavra.paLevel get', call: ({ radio }) => radio.paLevel },
  { member: 'Kavra.paLevel set', call: ({ radio }) => { radio.paLevel = PaLevel.Low; } },
  { member: 'Kavra.setLna', call: ({ radio }) => radio.setLna(false) },
  { member: 'Kavra.crcLength get', call: ({ radio }) => radio.crcLength },
  { member: 'Kavra.crcLength set', call: ({ radio }) => { radio.crcLength = CrcLength.Bit8; } },
  { member: 'Kavra.addressLength get', call: ({ radio }) => radio.addressLength },
  { member: 'Kavra.addressLength set', call: ({ radio }) => { radio.addressLength = 3; } },
  { member: 'Kavra.setAutoRetries', call: ({ radio }) => radio.setAutoRetries(3, 7) },
  { member: 'Kavra.setAutoAck', call: ({ radio }) => radio.setAutoAck(false) },
  { member: 'Kavra.setAutoAckPipe', call: ({ radio }) => radio.setAutoAckPipe(2, false) },
  { member: 'Kavra.dynamicPayloads set', label: 'on', call: ({ radio }) => { radio.dynamicPayloads = true; } },
  { member: 'Kavra.dynamicPayloads set', label: 'off', setup: ({ radio }) => { radio.ackPayloads = true; }, call: ({ radio }) => { radio.dynamicPayloads = false; } },
  { member: 'Kavra.ackPayloads set', label: 'on', call: ({ radio }) => { radio.ackPayloads = true; } },
  { member: 'Kavra.ackPayloads set', label: 'off', setup: ({ radio }) => { radio.ackPayloads = true; }, call: ({ radio }) => { radio.ackPayloads = false; } },
  { member: 'Kavra.allowAskNoAck', call: ({ radio }) => radio.allowAskNoAck(true) },
  { member: 'Kavra.payloadLength get', call: ({ radio }) => radio.payloadLength },
  { member: 'Kavra.payloadLength set', call: ({ radio }) => { radio.payloadLength = 8; } },
  { member: 'Kavra.openRxPipe', label: 'pipe 1', call: ({ radio }) => radio.openRxPipe(1, ADDRESS) },
  { member: 'Kavra.openRxPipe', label: 'pipe 4', call: ({ radio }) => radio.openRxPipe(4, Buffer.from([0x44])) },
  { member: 'Kavra.openRxPipe', label: 'pipe 0 while receiving', setup: ({ radio }) => radio.asRx(), call: ({ radio }) => radio.openRxPipe(0, ADDRESS) },
  { member: 'Kavra.closeRxPipe', setup: ({ radio }) => radio.openRxPipe(0, ADDRESS), call: ({ radio }) => radio.closeRxPipe(0) },
  { member: 'Kavra.asRx', label: 'pipe 0 address cached', setup: ({ radio }) => radio.openRxPipe(0, ADDRESS), call: ({ radio }) => radio.asRx() },
  { member: 'Kavra.asRx', label: 'no pipe 0 address', call: ({ radio }) => radio.asRx() },
  { member: 'Kavra.asTx', label: 'new address', setup: ({ radio }) => radio.asRx(), call: ({ radio }) => radio.asTx(ADDRESS) },
  { member: 'Kavra.asTx', label: 'acknowledgement payloads on', setup: ({ radio }) => { radio.ackPayloads = true; radio.asRx(); }, call: ({ radio }) => radio.asTx() },
  { member: 'Kavra.send', label: 'acknowledged', setup: listeningPartner, call: ({ radio }) => radio.send(PAYLOAD) },
  { member: 'Kavra.send', label: 'retries exhausted', setup: ({ radio }) => { radio.setAutoRetries(1, 2); radio.asTx(ADDRESS); }, call: ({ radio }) => radio.send(PAYLOAD) },
  { member: 'Kavra.write', setup: listeningPartner, call: ({ radio }) => radio.write(PAYLOAD, { askNoAck: false, startTx: true }) },
  { member: 'Kavra.resend', setup: ({ radio }) => { radio.setAutoRetries(1, 1); radio.asTx(ADDRESS); radio.send(PAYLOAD); }, call: ({ radio }) => radio.resend() },
  { member: 'Kavra.rewrite', setup: ({ radio }) => radio.write(PAYLOAD, { startTx: false }), call: ({ radio }) => radio.rewrite() },
  { member: 'Kavra.flushTx', call: ({ radio }) => radio.flushTx() },
  { member: 'Kavra.getLastArc', call: ({ radio }) => radio.getLastArc() },
  { member: 'Kavra.available', setup: payloadWaiting, call: ({ radio }) => radio.available() },
  { member: 'Kavra.availablePipe', setup: payloadWaiting, call: ({ radio }) => radio.availablePipe() },
  { member: 'Kavra.read', label: 'static length', setup: payloadWaiting, call: ({ radio }) => radio.read() },
  { member: 'Kavra.read', label: 'dynamic length', setup: (ctx) => { ctx.radio.dynamicPayloads = true; payloadWaiting(ctx); }, call: ({ radio }) => radio.read() },
  { member: 'Kavra.read', label: 'into a Buffer', setup: payloadWaiting, call: ({ radio }) => radio.read(Buffer.alloc(8)) },
  // Entering the receive role is their traffic; the first look at the FIFO
  // would come from the event loop, after the sweep's step.
  { member: 'Kavra.startReceiving', call: ({ radio }) => { radio.startReceiving(); radio.stopReceiving(); } },
  { member: 'Kavra.receive', call: ({ radio }) => { radio.receive().return(); } },
  { member: 'Kavra.getDynamicPayloadLength', setup: (ctx) => { ctx.radio.dynamicPayloads = true; payloadWaiting(ctx); }, call: ({ radio }) => radio.getDynamicPayloadLength() },
  { member: 'Kavra.flushRx', setup: payloadWaiting, call: ({ radio }) => radio.flushRx() },
  { member: 'Kavra.getFifoState', call: ({ radio }) => radio.getFifoState(true) },
  { member: 'Kavra.writeAckPayload', setup: ({ radio }) => { radio.ackPayloads = true; radio.asRx(); }, call: ({ radio }) => radio.writeAckPayload(1, PAYLOAD) },
  { member: 'Kavra.update', call: ({ radio }) => radio.update() },
  { member: 'Kavra.setStatusFlags', call: ({ radio }) => radio.setStatusFlags({ rxDr: false, txDs: true, txDf: false }) },
  { member: 'Kavra.clearStatusFlags', call: ({ radio }) => radio.clearStatusFlags() },
  { member: 'Kavra.printDetails', printsReport: true, call: ({ radio }) => radio.printDetails() },
  { member: 'Kavra.details', call: ({ radio }) => radio.details() },
  { member: 'Kavra.startCarrierWave', label: 'acknowledgement payloads on', setup: ({ radio }) => { radio.ackPayloads = true; }, call: ({ radio }) => radio.startCarrierWave(PaLevel.High, 40) },
  { member: 'Kavra.stopCarrierWave', setup: ({ radio }) => radio.startCarrierWave(PaLevel.Low, 40), call: ({ radio }) => radio.stopCarrierWave() },
  { member: 'Kavra.rpd get', call: ({ radio }) => radio.rpd },
  { member: 'FakeBle.hopChannel', setup: bleMode, call: ({ ble }) => ble.hopChannel() },
  { member: 'FakeBle.send', label: 'with name and TX power', setup: (ctx) => { bleMode(ctx); ctx.ble.name = 'beacon'; ctx.ble.showPaLevel = true; }, call: ({ ble }) => ble.send(SERVICE_DATA) },
  { member: 'FakeBle.read', setup: advertisementWaiting, call: ({ ble }) => ble.read() },
  { member: 'FakeBle.channel get', setup: bleMode, call: ({ ble }) => ble.channel },
  { member: 'FakeBle.decode', label: "on the radio's channel", setup: advertisementWaiting, call: ({ radio, ble }) => ble.decode(radio.read()) },
];

// Members answered from the driver's memory, with a call of each. Every one
// of them must leave the log free of SPI messages and CE writes.
const CACHE_MEMBERS = [
  { member: 'Kavra.receiving get', call: ({ radio }) => radio.receiving },
  { member: 'Kavra.stopReceiving', call: ({ radio }) => radio.stopReceiving() },
  { member: 'Kavra.ref', call: ({ radio }) => radio.ref() },
  { member: 'Kavra.unref', call: ({ radio }) => radio.unref() },
  { member: 'Kavra.stream', call: ({ radio }) => radio.stream().destroy() },
  { member: 'Kavra.isRx get', call: ({ radio }) => radio.isRx },
  { member: 'Kavra.power get', call: ({ radio }) => radio.power },
  { member: 'Kavra.isPlusVariant get', call: ({ radio }) => radio.isPlusVariant },
  { member: 'Kavra.txDelay get', call: ({ radio }) => radio.txDelay },
  { member: 'Kavra.txDelay set', call: ({ radio }) => { radio.txDelay = 400; } },
  { member: 'Kavra.dynamicPayloads get', call: ({ radio }) => radio.dynamicPayloads },
  { member: 'Kavra.ackPayloads get', call: ({ radio }) => radio.ackPayloads },
  { member: 'Kavra.getStatusFlags', call: ({ radio }) => radio.getStatusFlags() },
  { member: 'FakeBle.lenAvailable', call: ({ ble }) => ble.lenAvailable(SERVICE_DATA) },
  { member: 'FakeBle.macAddress get', call: ({ ble }) => ble.macAddress },
  { member: 'FakeBle.macAddress set', call: ({ ble }) => { ble.macAddress = Buffer.from([1, 2, 3, 4, 5, 6]); } },
  { member: 'FakeBle.name get', call: ({ ble }) => ble.name },
  { member: 'FakeBle.name set', call: ({ ble }) => { ble.name = 'quiet'; } },
  { member: 'FakeBle.showPaLevel get', call: ({ ble }) => ble.showPaLevel },
  { member: 'FakeBle.showPaLevel set', call: ({ ble }) => { ble.showPaLevel = false; } },
  { member: 'FakeBle.decode', label: 'on a channel given', call: ({ ble }) => ble.decode(Buffer.alloc(32), 38) },
  { member: 'FakeBle.radio get', call: ({ ble }) => ble.radio },
];

// Members that release the radio: best effort, so a failed step neither
// stops the steps after it nor throws.
const RELEASE_MEMBERS = [
  { member: 'Kavra.close', label: 'in the receive role', setup: ({ radio }) => radio.asRx(), call: ({ radio }) => radio.close() },
  { member: 'Kavra.close', label: 'with a carrier', setup: ({ radio }) => radio.startCarrierWave(PaLevel.Max, 40), call: ({ radio }) => radio.close() },
];

// The asynchronous members: call returns the Promise, which the sweep
// awaits after letting the transmission's time pass (async-faults.test.js).
const ASYNC_MEMBERS = [
  { member: 'Kavra.sendAsync', label: 'acknowledged', setup: listeningPartner, call: ({ radio }) => radio.sendAsync(PAYLOAD) },
  { member: 'Kavra.sendAsync', label: 'retries exhausted', setup: ({ radio }) => { radio.setAutoRetries(1, 2); radio.asTx(ADDRESS); }, call: ({ radio }) => radio.sendAsync(PAYLOAD) },
  { member: 'FakeBle.sendAsync', label: 'with name and TX power', setup: (ctx) => { bleMode(ctx); ctx.ble = new FakeBle(ctx.radio); ctx.ble.name = 'beacon'; ctx.ble.showPaLevel = true; }, call: ({ ble }) => ble.sendAsync(SERVICE_DATA) },
  // queues: the last step raises CE after queuing (no outcome is read).
  { member: 'Kavra.writeAsync', label: 'room in the FIFO', queues: true, setup: listeningPartner, call: ({ radio }) => radio.writeAsync(PAYLOAD) },
  { member: 'Kavra.writeAsync', label: 'waiting for room', queues: true, setup: fullFifo, call: ({ radio }) => radio.writeAsync(PAYLOAD) },
  { member: 'Kavra.resendAsync', setup: ({ radio }) => { radio.setAutoRetries(1, 1); radio.asTx(ADDRESS); radio.send(PAYLOAD); }, call: ({ radio }) => radio.resendAsync() },
];

// Every member a class's prototype defines, named as above.
function membersOf(className, constructor) {
  const names = [];
  for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(constructor.prototype))) {
    if (name === 'constructor') continue;
    if (typeof descriptor.value === 'function') names.push(`${className}.${name}`);
    if (descriptor.get) names.push(`${className}.${name} get`);
    if (descriptor.set) names.push(`${className}.${name} set`);
  }
  return names;
}

const caseName = (entry) => (entry.label ? `${entry.member} (${entry.label})` : entry.member);

module.exports = { CHIP_MEMBERS, CACHE_MEMBERS, RELEASE_MEMBERS, ASYNC_MEMBERS, membersOf, caseName };
