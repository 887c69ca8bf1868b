'use strict';
// kavra scan: channel activity over the chip's 126 channels, from repeated
// sweeps of the received power detector (RPD: a signal above about
// -64 dBm). On a terminal a chart that refreshes after every sweep; piped,
// a line per sweep; at the end the busy channels, the common Wi-Fi channels
// they fall on and the quietest channels.

const {
  EXIT,
  WIRING_OPTIONS,
  WIRING_USAGE,
  seconds,
  integer,
  wiring,
  openRadio,
  closeRadio,
  painter,
  progress,
  json,
  pause,
} = require('./common');

const usage = `[--seconds N] [--dwell MS] [--csn C --ce N] [--json]

Listens on every channel from 0 to 125 in turn for --dwell milliseconds and
asks the received power detector whether a signal (above about -64 dBm)
was there; repeats the sweep for --seconds. On a terminal the chart of how
often each channel was busy refreshes after every sweep; piped, each sweep
is a line of its busy channels. Then the busy channels, with the Wi-Fi
channels they fall on, and the quietest channels inside the 2.4 GHz band
(0 to 83). Transmits nothing. Ctrl-C ends the scan early. Exit status 0,
1 when the radio fails.

  --seconds N    how long to scan (default 5)
  --dwell MS     how long to listen on each channel, 1 to 100 (default 1)
  --json         the counts per channel, the busy and the quietest channels

${WIRING_USAGE}`;

const CHANNELS = 126;
// The 2.4 GHz band (2400 to 2483.5 MHz) holds channels 0 to 83; the chip
// tunes beyond it, where most countries allow no transmitter.
const LAST_IN_BAND = 83;
// Wi-Fi channels 1, 6 and 11 (and 13 outside the Americas): 20 MHz wide
// around 2412, 2437, 2462 and 2472 MHz.
const WIFI = [
  { wifi: 1, channel: 12 },
  { wifi: 6, channel: 37 },
  { wifi: 11, channel: 62 },
  { wifi: 13, channel: 72 },
];
const WIFI_HALF_WIDTH = 10;
const QUIETEST = 5;
const CHART_ROWS = 4;
const BLOCKS = ' ▁▂▃▄▅▆▇█';

const wifiOf = (channel) => WIFI.filter((w) => Math.abs(w.channel - channel) <= WIFI_HALF_WIDTH).map((w) => w.wifi);

// Listens for `ms` milliseconds at least; false when aborted. A timer may
// fire short of its milliseconds (the loop counts from the time it last
// looked at the clock), and a dwell cut short misses a signal that is there.
async function dwell(ms, signal) {
  const end = performance.now() + ms;
  for (let left = ms; left > 0; left = end - performance.now()) {
    if (!(await pause(Math.ceil(left), signal))) return false;
  }
  return true;
}

// One sweep: for each channel, whether the detector saw a signal during the
// dwell. CE low between channels, since the detector holds its result until
// the chip leaves the receive role.
async function sweep(radio, dwellMs, signal) {
  const busy = new Array(CHANNELS).fill(false);
  for (let channel = 0; channel < CHANNELS; channel++) {
    radio.cePin(false);
    radio.channel = channel;
    radio.cePin(true);
    if (!(await dwell(dwellMs, signal))) return null;
    busy[channel] = radio.rpd;
  }
  radio.cePin(false);
  return busy;
}

// The quietest channels inside the band: least activity on the channel and
// its neighbours (a link takes 1 to 2 MHz), then farthest from the Wi-Fi
// channels (busy wherever there are people), no two next to each other.
function quietest(hits) {
  const near = (c, d) => hits[c + d] ?? 0;
  const score = (c) => 4 * hits[c] + near(c, -1) + near(c, 1) + (near(c, -2) + near(c, 2)) / 2;
  const fromWifi = (c) => Math.min(...WIFI.map((w) => Math.abs(w.channel - c)));
  const order = [...Array(LAST_IN_BAND + 1).keys()].sort(
    (a, b) => score(a) - score(b) || fromWifi(b) - fromWifi(a) || a - b,
  );
  const chosen = [];
  for (const c of order) {
    if (chosen.length === QUIETEST) break;
    if (chosen.every((x) => Math.abs(x - c) > 2)) chosen.push(c);
  }
  return chosen.sort((a, b) => a - b);
}

// The chart: one column per channel when the terminal is wide enough, else
// one per two channels (the busier of the pair).
function chart(hits, sweeps, width) {
  const perColumn = width >= CHANNELS + 8 ? 1 : 2;
  const columns = Math.ceil(CHANNELS / perColumn);
  const share = [];
  for (let col = 0; col < columns; col++) {
    const group = hits.slice(col * perColumn, col * perColumn + perColumn);
    share.push(sweeps ? Math.max(...group) / sweeps : 0);
  }
  const rows = [];
  const levels = BLOCKS.length - 1;
  for (let row = CHART_ROWS - 1; row >= 0; row--) {
    const label = row === CHART_ROWS - 1 ? '100%' : row === 0 ? '  0%' : '    ';
    const cells = share.map((v) => {
      const filled = v * CHART_ROWS * levels - row * levels;
      return BLOCKS[Math.max(0, Math.min(levels, Math.ceil(filled)))];
    });
    rows.push(`${label} |${cells.join('')}|`);
  }
  const axis = Array(columns).fill(' ');
  const mark = (channel, text) => {
    const at = Math.floor(channel / perColumn);
    [...text].forEach((ch, i) => {
      if (at + i < columns) axis[at + i] = ch;
    });
  };
  for (const c of [0, 25, 50, 75, 100, 125]) mark(Math.min(c, CHANNELS - String(c).length * perColumn), String(c));
  const wifi = Array(columns).fill(' ');
  for (const w of WIFI) {
    const at = Math.floor(w.channel / perColumn);
    [...String(w.wifi)].forEach((ch, i) => (wifi[at + i] = ch));
  }
  rows.push(`      ${axis.join('')}  channel`);
  rows.push(`      ${wifi.join('')}  Wi-Fi`);
  return rows;
}

function summary(hits, sweeps) {
  const lines = [`channel activity over ${sweeps} sweep${sweeps === 1 ? '' : 's'}:`];
  const busy = hits.map((n, channel) => ({ channel, n })).filter((c) => c.n > 0);
  if (busy.length === 0) lines.push('  no signal on any channel');
  for (const { channel, n } of busy) {
    const wifi = wifiOf(channel);
    const on = wifi.length ? `  Wi-Fi ${wifi.join(', ')}` : '';
    lines.push(`  channel ${String(channel).padStart(3)} (${2400 + channel} MHz) ${String(Math.round((100 * n) / sweeps)).padStart(3)}%${on}`);
  }
  lines.push(`quietest channels in the 2.4 GHz band: ${quietest(hits).join(', ')}`);
  return lines;
}

async function run(values, positionals, io) {
  const w = wiring(values);
  const duration = seconds(values, 'seconds', { max: 86400, fallback: 5 });
  const dwellMs = integer(values, 'dwell', { min: 1, max: 100, fallback: 1 });
  const tty = Boolean(io.stdout.isTTY) && !values.json;
  const paint = painter(io.stdout, io.env);
  const shown = progress(io);
  const hits = new Array(CHANNELS).fill(0);
  let sweeps = 0;
  let radio;
  let drawn = 0;
  const started = Date.now();
  try {
    radio = openRadio(w);
    radio.begin();
    radio.setAutoAck(false);
    radio.asRx();
    while (Date.now() - started < duration * 1000) {
      if (!tty && !values.json) shown.show(`kavra scan: sweep ${sweeps + 1}, ${((Date.now() - started) / 1000).toFixed(1)} of ${duration} s`);
      const busy = await sweep(radio, dwellMs, io.signal);
      if (busy === null) break;
      sweeps++;
      busy.forEach((b, channel) => (hits[channel] += b ? 1 : 0));
      if (tty) {
        // Back over the chart drawn last, then the new one.
        const rows = [
          paint.bold(`kavra scan: ${sweeps} sweep${sweeps === 1 ? '' : 's'} in ${((Date.now() - started) / 1000).toFixed(1)} s`),
          ...chart(hits, sweeps, io.stdout.columns ?? 80),
        ];
        io.stdout.write(`${drawn ? `\x1b[${drawn}F` : ''}${rows.map((r) => `\x1b[2K${r}`).join('\n')}\n`);
        drawn = rows.length;
      } else if (!values.json) {
        shown.clear();
        const list = busy.map((b, c) => (b ? c : null)).filter((c) => c !== null);
        io.stdout.write(`sweep ${sweeps}: ${list.length ? `busy ${list.join(' ')}` : 'quiet'}\n`);
      }
    }
  } catch (error) {
    shown.clear();
    io.stderr.write(`kavra scan: ${error.message}\n`);
    return EXIT.failed;
  } finally {
    closeRadio(radio);
    shown.clear();
  }
  if (values.json) {
    json(io, {
      sweeps,
      seconds: (Date.now() - started) / 1000,
      dwellMs,
      channels: hits.map((n, channel) => ({ channel, mhz: 2400 + channel, busy: n, activity: sweeps ? n / sweeps : 0 })),
      busy: hits.map((n, c) => (n > 0 ? c : null)).filter((c) => c !== null),
      quietest: quietest(hits),
    });
  } else {
    io.stdout.write(`${summary(hits, sweeps).join('\n')}\n`);
  }
  return EXIT.ok;
}

module.exports = {
  name: 'scan',
  summary: 'channel activity over the 126 channels, and the quietest channels',
  usage,
  options: { ...WIRING_OPTIONS, seconds: { type: 'string' }, dwell: { type: 'string' }, json: { type: 'boolean' } },
  run,
  quietest,
  dwell,
  chart,
};
