// Calls the types must refuse: each line below is an error, and tsc fails
// when one of them is accepted.
import { BlePayload, DataRate, FakeBle, Kavra, PaLevel, RadioConfig, UrlService, list } from 'kavra';
import * as sim from 'kavra/sim';

const radio = new Kavra(22, 0);
const ble = new FakeBle(radio);
const url = new UrlService();

// @ts-expect-error the chip select is required
new Kavra(22);
// @ts-expect-error the hardware configuration has no such field
new Kavra(22, 0, { spiBus: 1 });
// @ts-expect-error payloads are Uint8Arrays (Buffers among them)
radio.send('hello');
// @ts-expect-error another typed array is no payload
radio.send(new Uint16Array(2));
// @ts-expect-error stream options are an object
radio.stream(5);
// @ts-expect-error write options are an object
radio.write(Buffer.from('x'), true);
// @ts-expect-error the data rate is a DataRate
radio.dataRate = 'Mbps1';
// @ts-expect-error 4 is no PaLevel
radio.paLevel = 4;
// @ts-expect-error isPlusVariant is read-only
radio.isPlusVariant = false;
// @ts-expect-error rpd is read-only
radio.rpd = true;
// @ts-expect-error isRx is read-only
radio.isRx = true;
// @ts-expect-error read() returns a Buffer, not a string
const text: string = radio.read();
// @ts-expect-error withConfig takes a RadioConfig
radio.withConfig({ channel: 2 });
// @ts-expect-error autoRetryCount is read-only
new RadioConfig().autoRetryCount = 3;
// @ts-expect-error the carrier level comes first
radio.startCarrierWave(40, PaLevel.Max);
// @ts-expect-error FakeBle takes a Kavra
new FakeBle(new RadioConfig());
// @ts-expect-error the name may be absent
const name: string = ble.name;
// @ts-expect-error advertise() takes bytes or a function of the event, not a string
void ble.advertise('beacon');
// @ts-expect-error the scanner's dwell is a number of milliseconds
ble.startScanning({ dwell: '100' });
// @ts-expect-error the channel is null off the advertising channels
const channel: number = ble.channel;
// @ts-expect-error BlePayload has no public constructor
new BlePayload();
// @ts-expect-error the URL is a string
url.data = 42;
// @ts-expect-error a service's buffer is read-only
url.buffer = Buffer.alloc(6);
// @ts-expect-error the simulator names radios by their spidev
sim.radio(0);
// @ts-expect-error no such fault
sim.inject({ fault: 'meltdown' });
// @ts-expect-error MISO is connected, open or shorted to ground
sim.reset({ radios: [{ spidev: '0.0', ce: { line: 22 }, wiring: { miso: 'loose' } }] });
// @ts-expect-error list() is synchronous: no Promise
void list().then;
// @ts-expect-error DataRate members are numbers
const rate: string = DataRate.Mbps1;

void [text, name, rate, channel];
