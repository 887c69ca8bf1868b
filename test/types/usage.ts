// Every export of the module and of the simulator's control API, used as a
// program would use it. Compiled with `tsc --strict --noEmit`; never run.
import {
  BatteryService,
  BlePayload,
  CrcLength,
  DataRate,
  FakeBle,
  FifoState,
  Kavra,
  KavraError,
  PaLevel,
  RadioConfig,
  TemperatureService,
  UrlService,
  bleConfig,
  list,
  type AdvertiseOptions,
  type DeviceError,
  type DeviceList,
  type AvailablePipe,
  type HardwareConfig,
  type ReceivedPayload,
  type ReceiveOptions,
  type ScannedAdvertisement,
  type ScanOptions,
  type StatusFlags,
  type StreamOptions,
  type TransmitOptions,
  type WriteConfig,
} from 'kavra';
import * as sim from 'kavra/sim';
import { Duplex, Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';

// Exact type equality: a result typed wider or narrower than declared fails.
type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2
  ? true
  : false;
function exact<A, B>(check: Equal<A, B>): void {
  void check;
}

// Enumerations.
exact<typeof PaLevel.Max, 3>(true);
exact<PaLevel, 0 | 1 | 2 | 3>(true);
exact<DataRate, 0 | 1 | 2>(true);
exact<CrcLength, 0 | 1 | 2>(true);
exact<FifoState, 0 | 1 | 2>(true);
exact<typeof DataRate.Kbps250, 2>(true);
exact<typeof CrcLength.Bit16, 2>(true);
exact<typeof FifoState.Occupied, 2>(true);

// Construction.
const hardware: HardwareConfig = { devGpioChip: 0, devSpiBus: 0, spiSpeed: 8_000_000, irqPin: 23 };
const radio = new Kavra(22, 0, hardware);
new Kavra(24, 1);
new Kavra(24, 1, null);
new Kavra(24, 1, {});

// Bring-up and power.
radio.begin();
radio.powerUp();
radio.powerUp(1500);
radio.powerUp(null);
radio.powerDown();
radio.power = true;
exact<Kavra['power'], boolean>(true);
radio.cePin();
radio.cePin(true);
exact<typeof radio.isPlusVariant, boolean>(true);
radio.txDelay = 300;
exact<typeof radio.txDelay, number>(true);
const config = new RadioConfig();
radio.withConfig(config);
radio.withConfig(bleConfig());

// RF settings.
radio.channel = 76;
radio.dataRate = DataRate.Mbps2;
radio.paLevel = PaLevel.Low;
exact<Kavra['dataRate'], DataRate>(true);
exact<Kavra['paLevel'], PaLevel>(true);
radio.setLna(false);
radio.crcLength = CrcLength.Bit8;
exact<Kavra['crcLength'], CrcLength>(true);
radio.addressLength = 3;
radio.setAutoRetries(5, 15);
radio.setAutoAck(true);
radio.setAutoAckPipe(1, false);
radio.dynamicPayloads = true;
radio.ackPayloads = true;
radio.allowAskNoAck(true);
radio.payloadLength = 8;
exact<typeof radio.payloadLength, number>(true);

// Pipes and roles.
const address = Buffer.from('1Node');
radio.openRxPipe(1, address);
radio.closeRxPipe(1);
radio.asRx();
radio.asTx();
radio.asTx(address);
radio.asTx(null);
exact<typeof radio.isRx, boolean>(true);

// Transmit.
exact<ReturnType<Kavra['send']>, boolean>(true);
radio.send(Buffer.from('x'));
radio.send(Buffer.from('x'), true);
const options: WriteConfig = { askNoAck: false, startTx: false };
radio.write(Buffer.from('y'), options);
radio.write(Buffer.from('y'));
exact<ReturnType<Kavra['write']>, boolean>(true);
exact<ReturnType<Kavra['resend']>, boolean>(true);
const transmitOptions: TransmitOptions = { signal: new AbortController().signal };
exact<ReturnType<Kavra['sendAsync']>, Promise<boolean>>(true);
exact<ReturnType<Kavra['details']>, string>(true);
exact<ReturnType<Kavra['resendAsync']>, Promise<boolean>>(true);
void radio.sendAsync(Buffer.from('x'), false, transmitOptions).catch(() => undefined);
void radio.resendAsync({}).catch(() => undefined);
exact<ReturnType<Kavra['writeAsync']>, Promise<boolean>>(true);
void radio.writeAsync(Buffer.from('x'), { askNoAck: false }, transmitOptions).catch(() => undefined);
radio.rewrite();
radio.flushTx();
exact<ReturnType<Kavra['getLastArc']>, number>(true);

// Receive.
const into = Buffer.alloc(32);
const whole: Buffer = radio.read(null);
void whole;
const count: number = radio.read(into);
void count;
radio.on('payload', (payload: ReceivedPayload) => {
  exact<typeof payload.pipe, number>(true);
  exact<typeof payload.data, Buffer>(true);
});
radio.once('error', (error: KavraError) => void error.code);
radio.startReceiving();
exact<typeof radio.receiving, boolean>(true);
radio.stopReceiving();

// Payloads and addresses as plain Uint8Arrays, under --strict.
const bytes = new Uint8Array([1, 2, 3]);
radio.send(bytes);
radio.write(bytes, { startTx: true });
radio.writeAckPayload(1, bytes);
radio.openRxPipe(1, new Uint8Array(5));
radio.asTx(new Uint8Array(5));
void radio.sendAsync(bytes).catch(() => undefined);
void radio.writeAsync(bytes).catch(() => undefined);
new RadioConfig().txAddress = new Uint8Array(5);

// ref(), unref() and the stream.
exact<ReturnType<Kavra['ref']>, Kavra>(true);
exact<ReturnType<Kavra['unref']>, Kavra>(true);
radio.unref().ref();
const streamOptions: StreamOptions = { signal: new AbortController().signal, highWaterMark: 3 };
const duplex: Duplex = radio.stream(streamOptions);
void pipeline(Readable.from([bytes]), radio.stream()).catch(() => undefined);
duplex.destroy();
async function receiveSome(options: ReceiveOptions): Promise<number> {
  let total = 0;
  for await (const { data } of radio.receive(options)) total += data.length;
  return total;
}
void receiveSome({ signal: AbortSignal.timeout(10) });
exact<ReturnType<Kavra['available']>, boolean>(true);
const pipe: AvailablePipe = radio.availablePipe();
exact<typeof pipe.pipe, number>(true);
radio.read();
radio.read(5);
exact<ReturnType<Kavra['getDynamicPayloadLength']>, number>(true);
radio.flushRx();
const fifo: FifoState = radio.getFifoState(true);
void fifo;
radio.getFifoState();
exact<ReturnType<Kavra['writeAckPayload']>, boolean>(true);
radio.writeAckPayload(1, Buffer.from('ack'));

// Status flags.
radio.update();
const flags = radio.getStatusFlags();
exact<typeof flags.rxDr, boolean>(true);
const sources: StatusFlags = { rxDr: true };
radio.setStatusFlags(sources);
radio.setStatusFlags();
radio.clearStatusFlags({ txDs: true, txDf: true });
radio.clearStatusFlags(null);

// Diagnostics.
radio.printDetails();
radio.startCarrierWave(PaLevel.Max, 40);
radio.stopCarrierWave();
exact<typeof radio.rpd, boolean>(true);

// Release.
exact<ReturnType<Kavra['close']>, void>(true);

// RadioConfig.
config.ackPayloads = true;
config.addressLength = 4;
config.askNoAck = false;
config.autoAck = 0x3f;
exact<typeof config.autoRetryCount, number>(true);
exact<typeof config.autoRetryDelay, number>(true);
config.channel = 2;
config.closeRxPipe(0);
config.crcLength = CrcLength.Disabled;
config.dataRate = DataRate.Kbps250;
config.dynamicPayloads = false;
exact<ReturnType<RadioConfig['getRxAddress']>, Buffer>(true);
exact<ReturnType<RadioConfig['isRxPipeEnabled']>, boolean>(true);
config.lnaEnable = true;
config.paLevel = PaLevel.Min;
config.payloadLength = 32;
config.rxDr = true;
config.txDs = false;
config.txDf = true;
config.setAutoRetries(2, 3);
config.setRxAddress(2, Buffer.from([0xc3]));
config.txAddress = Buffer.from('abcde');
exact<typeof config.txAddress, Buffer>(true);
exact<ReturnType<typeof bleConfig>, RadioConfig>(true);

// BLE.
const ble = new FakeBle(radio);
ble.hopChannel();
exact<ReturnType<FakeBle['lenAvailable']>, number>(true);
ble.macAddress = Buffer.from([1, 2, 3, 4, 5, 6]);
exact<typeof ble.macAddress, number[]>(true);
ble.name = 'kavra';
exact<FakeBle['name'], string | null>(true);
ble.showPaLevel = true;
const battery = new BatteryService();
battery.data = 85;
const temperature = new TemperatureService();
temperature.data = 21.5;
const url = new UrlService();
url.data = 'https://example.com/';
url.paLevel = -20;
exact<typeof url.data, string>(true);
ble.send(Buffer.concat([battery.buffer, temperature.buffer]));
ble.send(new Uint8Array(url.buffer));
const received = ble.read();
exact<typeof received, BlePayload | null>(true);
if (received !== null) {
  exact<typeof received.macAddress, Buffer>(true);
  exact<typeof received.shortName, string | null>(true);
  exact<typeof received.txPower, number | null>(true);
  exact<typeof received.batteryCharge, BatteryService | null>(true);
  exact<typeof received.temperature, TemperatureService | null>(true);
  exact<typeof received.url, UrlService | null>(true);
}

// BLE on the event loop.
exact<typeof ble.radio, Kavra>(true);
exact<typeof ble.channel, 37 | 38 | 39 | null>(true);
exact<ReturnType<FakeBle['decode']>, BlePayload | null>(true);
ble.decode(Buffer.alloc(32), 38);
exact<ReturnType<FakeBle['sendAsync']>, Promise<boolean>>(true);
void ble.sendAsync(battery.buffer, transmitOptions).catch(() => undefined);
const advertiseOptions: AdvertiseOptions = { interval: 100, signal: AbortSignal.timeout(10) };
exact<ReturnType<FakeBle['advertise']>, Promise<number>>(true);
void ble.advertise(battery.buffer, advertiseOptions).catch(() => undefined);
void ble.advertise(async (event) => Buffer.from([2, 0x0a, event]), null).catch(() => undefined);
ble.on('advertisement', (advertisement: ScannedAdvertisement) => {
  exact<typeof advertisement.channel, 37 | 38 | 39 | null>(true);
  exact<typeof advertisement.payload, BlePayload>(true);
});
ble.once('error', (error: KavraError) => void error.code);
ble.startScanning({ dwell: 50 });
exact<typeof ble.scanning, boolean>(true);
ble.stopScanning();
async function scanSome(options: ScanOptions): Promise<number> {
  let heard = 0;
  for await (const { channel, payload } of ble.scan(options)) heard += channel === null || payload.url ? 0 : 1;
  return heard;
}
void scanSome({ dwell: 100, signal: AbortSignal.timeout(10) });

// Errors.
try {
  radio.begin();
} catch (err) {
  const e = err as KavraError;
  exact<typeof e.code, string>(true);
  exact<typeof e.path, string | undefined>(true);
}

// What the machine offers.
const devices = list();
exact<typeof devices, DeviceList>(true);
for (const d of devices.spi) exact<typeof d.chipSelect, number>(true);
for (const c of devices.gpio) {
  exact<typeof c.error, DeviceError | null>(true);
  exact<typeof c.lines, number | null>(true);
  for (const line of c.held) exact<typeof line.consumer, string>(true);
}
exact<typeof devices.user.groups[number]['name'], string | null>(true);

// The simulator's control API.
sim.reset();
sim.reset({ radios: [{ spidev: '0.0', ce: { line: 22 } }] });
sim.reset({ radios: [{ spidev: '0.0', ce: { line: 22 }, wiring: { miso: 'open', brownOutAfterUs: 2000, bitErrorsAboveHz: null } }] });
exact<ReturnType<typeof sim.now>, number>(true);
sim.advance(1_500_000);
const a = sim.radio('0.0');
exact<ReturnType<typeof a.register>, number | Buffer>(true);
a.setRegister(0x05, 40);
a.override(0x17, null);
a.pushRx(1, Buffer.from('x'));
a.pushTx(Buffer.from('y'), { noAck: true });
exact<typeof a.ce, boolean>(true);
sim.inject({ fault: 'spiMessage', nth: 2, device: '0.0' });
sim.clearFaults();
sim.setLoss({ loss: 0.1, seed: 7 });
const { start, end } = sim.transmit({
  channel: 76,
  dataRate: 0,
  address: Buffer.from('e7e7e7e7e7', 'hex'),
  payload: Buffer.from([1]),
});
void [start, end];
sim.carrier(40, true);
for (const p of sim.capture()) exact<typeof p.raw, Buffer>(true);
sim.clearCapture();
sim.pcap('air.pcapng');
sim.pcap(null);
for (const entry of sim.log()) exact<typeof entry.t, number>(true);
sim.clearLog();
sim.setLogLimit(10);
sim.setLogging(false);
exact<ReturnType<typeof sim.openDescriptors>[number]['stale'], boolean>(true);
sim.topology();
sim.defaultTopology();
