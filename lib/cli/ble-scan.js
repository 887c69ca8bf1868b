'use strict';
// kavra ble-scan: BLE advertisements heard on the three advertising
// channels, decoded (address, name, TX power, battery, temperature, URL).

const {
  EXIT,
  WIRING_OPTIONS,
  WIRING_USAGE,
  integer,
  seconds,
  wiring,
  openRadio,
  closeRadio,
  json,
  within,
} = require('./common');

const usage = `[--seconds N] [--count N] [--dwell MS] [--json]

Scans the BLE advertising channels 37, 38 and 39 in turn (--dwell
milliseconds each) and prints every advertisement received with a good
CRC, decoded: the channel, the advertiser's address, and the name, TX power,
battery level, temperature and Eddystone-URL it carries. The chip hears
advertisements of at most 32 bytes whose sender is close. Ends with Ctrl-C,
after --count advertisements or after --seconds. Exit status 0; 1 when
--count did not come within --seconds, or the radio fails.

  --seconds N    end after N seconds
  --count N      end after N advertisements
  --dwell MS     milliseconds on each channel, 1 to 10000 (default 100)
  --json         one JSON object an advertisement

${WIRING_USAGE}`;

// Most significant byte first, as BLE tools show addresses.
const macText = (bytes) => [...bytes].reverse().map((b) => b.toString(16).padStart(2, '0')).join(':');

function decoded(channel, payload) {
  return {
    channel,
    address: macText(payload.macAddress),
    name: payload.shortName,
    txPower: payload.txPower,
    battery: payload.batteryCharge ? payload.batteryCharge.data : null,
    temperature: payload.temperature ? payload.temperature.data : null,
    url: payload.url ? payload.url.data : null,
  };
}

function lineOf(ad) {
  const parts = [`${ad.channel ?? '--'}`, ad.address];
  if (ad.name !== null) parts.push(JSON.stringify(ad.name));
  if (ad.txPower !== null) parts.push(`tx ${ad.txPower} dBm`);
  if (ad.battery !== null) parts.push(`battery ${ad.battery}%`);
  if (ad.temperature !== null) parts.push(`${ad.temperature.toFixed(2)} °C`);
  if (ad.url !== null) parts.push(ad.url);
  return parts.join('  ');
}

async function run(values, positionals, io) {
  const w = wiring(values);
  const count = integer(values, 'count', { min: 1, max: Number.MAX_SAFE_INTEGER, fallback: undefined });
  const dwell = integer(values, 'dwell', { min: 1, max: 10000, fallback: 100 });
  const limit = seconds(values, 'seconds', { max: 86400 * 365, fallback: undefined });
  const { FakeBle, bleConfig } = require('../..');
  const until = within(limit === undefined ? 2 ** 31 - 1 : limit * 1000, io.signal);
  let radio;
  let heard = 0;
  try {
    radio = openRadio(w);
    radio.begin();
    radio.withConfig(bleConfig());
    const ble = new FakeBle(radio);
    io.stderr.write(`kavra ble-scan: scanning BLE channels 37, 38 and 39, ${dwell} ms each\n`);
    try {
      for await (const { channel, payload } of ble.scan({ dwell, signal: until.signal })) {
        const ad = decoded(channel, payload);
        if (values.json) json(io, { time: new Date().toISOString(), ...ad });
        else io.stdout.write(`${lineOf(ad)}\n`);
        if (count !== undefined && ++heard >= count) break;
      }
    } catch (error) {
      if (error.name !== 'AbortError') throw error;
    }
    return count !== undefined && heard < count && !io.signal.aborted ? EXIT.failed : EXIT.ok;
  } catch (error) {
    io.stderr.write(`kavra ble-scan: ${error.message}\n`);
    return EXIT.failed;
  } finally {
    until.done();
    closeRadio(radio);
  }
}

module.exports = {
  name: 'ble-scan',
  summary: 'decoded BLE advertisements',
  usage,
  options: {
    ...WIRING_OPTIONS,
    seconds: { type: 'string' },
    count: { type: 'string' },
    dwell: { type: 'string' },
    json: { type: 'boolean' },
  },
  run,
};
