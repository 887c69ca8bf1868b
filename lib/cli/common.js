'use strict';
// What the subcommands of `kavra` share: the command line (node:util
// parseArgs, numbers and addresses checked), the output (colour on a
// terminal only, progress on standard error when it is one), the radio's
// wiring options and waiting that an interrupt ends.
//
// Every subcommand is a module with { name, summary, usage, options, run }:
// run(values, positionals, io) resolves with the exit status, where io is
// { stdout, stderr, env, signal }; the signal aborts on Ctrl-C (SIGINT) and
// SIGTERM. The subcommands use only the package's public API, as a user's
// program would.

const { setTimeout: sleep } = require('node:timers/promises');

// Exit statuses: all is well, a fault or failure, a bad command line.
const EXIT = { ok: 0, failed: 1, usage: 2 };

// A run stopped by a signal before it had a result of its own to give ends
// as a shell reports it: 128 + the signal's number (130 for Ctrl-C). The
// signal's reason is the name of the signal (bin/kavra.js).
function interrupted(signal) {
  const name = typeof signal.reason === 'string' ? signal.reason : 'SIGINT';
  return 128 + (require('node:os').constants.signals[name] ?? 2);
}

class UsageError extends Error {}

// ---- The command line ----

// An integer option, checked against its range; `fallback` when not given.
function integer(values, name, { min, max, fallback }) {
  const text = values[name];
  if (text === undefined) return fallback;
  if (!/^-?\d+$/.test(text)) throw new UsageError(`--${name} must be a whole number, not '${text}'`);
  const n = Number(text);
  if (n < min || n > max) throw new UsageError(`--${name} must be from ${min} to ${max}, not ${n}`);
  return n;
}

// A duration option in seconds (fractions allowed); `fallback` when not given.
function seconds(values, name, { max, fallback }) {
  const text = values[name];
  if (text === undefined) return fallback;
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n) || n <= 0 || n > max) {
    throw new UsageError(`--${name} must be a number of seconds above 0 and at most ${max}, not '${text}'`);
  }
  return n;
}

// An address as the module takes it, least significant byte first: text of
// 2 to 5 characters ("1Node") or 0x and 2 to 5 bytes in hex, in that order
// ("0xe7e7e7e7e7").
function address(text) {
  if (text === undefined) throw new UsageError('--address is required');
  let bytes;
  if (/^0x/i.test(text)) {
    const hex = text.slice(2);
    if (!/^([0-9a-f]{2})+$/i.test(hex)) throw new UsageError(`--address 0x... must be whole bytes in hex, not '${text}'`);
    bytes = Buffer.from(hex, 'hex');
  } else {
    bytes = Buffer.from(text, 'latin1');
    if (bytes.toString('latin1') !== text || /[^\x20-\x7e]/.test(text)) {
      throw new UsageError(`--address must be printable ASCII text or 0x and hex digits, not '${text}'`);
    }
  }
  if (bytes.length < 2 || bytes.length > 5) {
    throw new UsageError(`--address must be 2 to 5 bytes, not ${bytes.length} ('${text}')`);
  }
  return bytes;
}

// How an address reads back: as given when it is text, else hex.
function addressText(bytes) {
  const text = bytes.toString('latin1');
  return /^[\x21-\x7e]+$/.test(text) ? text : `0x${bytes.toString('hex')}`;
}

// ---- The radio ----

// Where the transceiver is wired, the options every radio subcommand takes.
const WIRING_OPTIONS = {
  ce: { type: 'string' },
  csn: { type: 'string' },
  irq: { type: 'string' },
  chip: { type: 'string' },
  bus: { type: 'string' },
  speed: { type: 'string' },
};

const wiringUsage = ({ required = false } = {}) => `Wiring${required ? '' : ' (radio A of the README unless given)'}:
  --ce N         the GPIO line of the module's CE pin (${required ? 'required' : 'default 22'})
  --csn C        its chip select: C of /dev/spidevB.C (${required ? 'required' : 'default 0'})
  --irq N        the GPIO line of its IRQ pin, on the same chip as CE (default: none)
  --chip N       the GPIO chip of CE and IRQ: N of /dev/gpiochipN (default 0)
  --bus B        the SPI bus: B of /dev/spidevB.C (default 0)
  --speed HZ     the SPI clock (default 10000000)`;
const WIRING_USAGE = wiringUsage();

const DEFAULT_SPEED = 10_000_000;
const MAX_U32 = 0xffffffff;

function wiring(values, { required = false } = {}) {
  if (required) {
    for (const name of ['ce', 'csn']) if (values[name] === undefined) throw new UsageError(`--${name} is required`);
  }
  const w = {
    ce: integer(values, 'ce', { min: 0, max: MAX_U32, fallback: 22 }),
    csn: integer(values, 'csn', { min: 0, max: 255, fallback: 0 }),
    irq: integer(values, 'irq', { min: 0, max: MAX_U32, fallback: null }),
    chip: integer(values, 'chip', { min: 0, max: 255, fallback: 0 }),
    bus: integer(values, 'bus', { min: 0, max: 255, fallback: 0 }),
    speed: integer(values, 'speed', { min: 1, max: MAX_U32, fallback: DEFAULT_SPEED }),
  };
  if (w.irq !== null && w.irq === w.ce) throw new UsageError('--irq and --ce must be different lines');
  return w;
}

// The constructor call that opens this wiring, as a program would write it.
function constructorCall(w, { irq = w.irq !== null, speed = w.speed } = {}) {
  const config = [];
  if (w.chip !== 0) config.push(`devGpioChip: ${w.chip}`);
  if (w.bus !== 0) config.push(`devSpiBus: ${w.bus}`);
  if (speed !== DEFAULT_SPEED) config.push(`spiSpeed: ${speed}`);
  if (irq && w.irq !== null) config.push(`irqPin: ${w.irq}`);
  return `new Kavra(${w.ce}, ${w.csn}${config.length ? `, { ${config.join(', ')} }` : ''})`;
}

function openRadio(w, { irq = w.irq !== null, speed = w.speed } = {}) {
  const { Kavra } = require('../..');
  const config = { devGpioChip: w.chip, devSpiBus: w.bus, spiSpeed: speed };
  if (irq && w.irq !== null) config.irqPin = w.irq;
  return new Kavra(w.ce, w.csn, config);
}

// close() leaves the chip quiet (CE low, powered down); harmless twice.
function closeRadio(radio) {
  if (radio) radio.close();
}

// The link settings both ends of a CLI link share.
const LINK_OPTIONS = {
  address: { type: 'string' },
  channel: { type: 'string' },
  rate: { type: 'string' },
};

const LINK_USAGE = `Link (the same on both ends):
  --address A    2 to 5 bytes: text ("1Node") or 0x and hex ("0xe7e7e7e7e7"),
                 least significant byte first, as the module takes it (required)
  --channel N    the RF channel, 0 to 125: 2400 + N MHz (default 76)
  --rate R       1mbps, 2mbps or 250kbps (default 1mbps)
Payloads have dynamic lengths, are acknowledged, with 16-bit CRC, at 0 dBm.`;

const RATES = { '1mbps': 'Mbps1', '2mbps': 'Mbps2', '250kbps': 'Kbps250' };

function link(values) {
  const rate = (values.rate ?? '1mbps').toLowerCase();
  if (!(rate in RATES)) throw new UsageError(`--rate must be 1mbps, 2mbps or 250kbps, not '${values.rate}'`);
  return {
    address: address(values.address),
    channel: integer(values, 'channel', { min: 0, max: 125, fallback: 76 }),
    rate,
  };
}

// begin(), then the link's settings.
function setUpLink(radio, l) {
  const { DataRate } = require('../..');
  radio.begin();
  radio.channel = l.channel;
  radio.dataRate = DataRate[RATES[l.rate]];
  radio.addressLength = l.address.length;
  radio.dynamicPayloads = true;
}

// A payload's bytes as hex and as text (non-printable bytes as '.').
function hexOf(data) {
  return data.toString('hex');
}
function textOf(data) {
  return data.toString('latin1').replace(/[^\x20-\x7e]/g, '.');
}
// The payload as UTF-8 text when it is that and printable, else null.
function utf8Of(data) {
  const text = new TextDecoder('utf-8', { fatal: false }).decode(data);
  return Buffer.from(text, 'utf8').equals(data) && !/[\x00-\x1f\x7f]/.test(text) ? text : null;
}

// ---- Output ----

// Permission bits as ls shows them: 0o660 is "rw-rw----".
function modeText(bits) {
  const rwx = (n) => `${n & 4 ? 'r' : '-'}${n & 2 ? 'w' : '-'}${n & 1 ? 'x' : '-'}`;
  return rwx(bits >> 6) + rwx(bits >> 3) + rwx(bits);
}

// Colour only on a terminal, never with NO_COLOR (any value but the empty
// string); FORCE_COLOR asks for it anywhere, FORCE_COLOR=0 (or false) for none.
function colourful(stream, env) {
  if (env.NO_COLOR !== undefined && env.NO_COLOR !== '') return false;
  if (env.FORCE_COLOR !== undefined) return !['0', 'false'].includes(env.FORCE_COLOR);
  return Boolean(stream.isTTY);
}

const SGR = { red: 31, green: 32, yellow: 33, dim: 2, bold: 1 };

function painter(stream, env) {
  const on = colourful(stream, env);
  const paint = {};
  for (const [name, code] of Object.entries(SGR)) {
    paint[name] = on ? (text) => `\x1b[${code}m${text}\x1b[0m` : (text) => text;
  }
  return paint;
}

// A line of progress on standard error, rewritten in place, only when that
// is a terminal; clear() takes it away before other output.
function progress(io) {
  const tty = Boolean(io.stderr.isTTY);
  let shown = false;
  return {
    show(text) {
      if (!tty) return;
      io.stderr.write(`\r\x1b[K${text}`);
      shown = true;
    },
    clear() {
      if (!shown) return;
      io.stderr.write('\r\x1b[K');
      shown = false;
    },
  };
}

function json(io, value) {
  io.stdout.write(`${JSON.stringify(value)}\n`);
}

// ---- Waiting ----

// Resolves after ms, or false at once when the signal aborts (Ctrl-C).
async function pause(ms, signal) {
  try {
    await sleep(ms, undefined, { signal });
    return true;
  } catch (error) {
    if (error.name === 'AbortError') return false;
    throw error;
  }
}

// A signal that aborts with `signal` or after ms (AbortSignal.any is newer
// than the oldest Node.js the package runs on).
function within(ms, signal) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException('timed out', 'TimeoutError')), ms);
  const stop = () => controller.abort(signal.reason);
  if (signal.aborted) stop();
  else signal.addEventListener('abort', stop, { once: true });
  return {
    signal: controller.signal,
    done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', stop);
    },
  };
}

module.exports = {
  EXIT,
  interrupted,
  UsageError,
  integer,
  seconds,
  address,
  addressText,
  WIRING_OPTIONS,
  WIRING_USAGE,
  wiringUsage,
  DEFAULT_SPEED,
  wiring,
  constructorCall,
  openRadio,
  closeRadio,
  LINK_OPTIONS,
  LINK_USAGE,
  link,
  setUpLink,
  hexOf,
  textOf,
  utf8Of,
  modeText,
  colourful,
  painter,
  progress,
  json,
  pause,
  within,
};
