'use strict';
// kavra listen: the payloads a receiver gets on one address, one line each
// (hex and text) or one JSON object each, until Ctrl-C, --count or --seconds.

const {
  EXIT,
  WIRING_OPTIONS,
  WIRING_USAGE,
  LINK_OPTIONS,
  LINK_USAGE,
  integer,
  seconds,
  wiring,
  link,
  addressText,
  openRadio,
  closeRadio,
  setUpLink,
  hexOf,
  textOf,
  utf8Of,
  json,
  pause,
  within,
} = require('./common');

const usage = `--address A [--pipe P] [--count N] [--seconds N] [--json]

Listens on address A and prints every payload it receives (and
acknowledges): the time, the pipe, the length, the bytes in hex and as
text. Ends with Ctrl-C, after --count payloads or after --seconds. Exit
status 0; 1 when --count payloads did not come within --seconds, or the
radio fails.

  --pipe P       the receive pipe, 0 to 5 (default 1)
  --count N      end after N payloads
  --seconds N    end after N seconds
  --json         one JSON object a payload: time, pipe, length, hex, text

${LINK_USAGE}

${WIRING_USAGE}`;

// Pipes 2 to 5 have their own first byte and pipe 1's others: pipe 1 holds
// the address, closed, and the pipe its first byte.
function openPipe(radio, pipe, address) {
  if (pipe < 2) {
    radio.openRxPipe(pipe, address);
    return;
  }
  radio.openRxPipe(1, address);
  radio.closeRxPipe(1);
  radio.openRxPipe(pipe, address.subarray(0, 1));
}

// A receiver acknowledges a payload 130 us after it and the acknowledgement
// takes up to 1.3 ms more (250 kbps, an acknowledgement payload): closing
// the radio sooner would cut the last one off, and its sender would count
// the payload lost.
const ACK_LINGER_MS = 5;

// Receives until the signal aborts or `count` payloads came (on `pipe`,
// when given), handing each to onPayload; the number received.
async function receive(radio, { pipe, count, signal }, onPayload) {
  let received = 0;
  try {
    for await (const payload of radio.receive({ signal })) {
      if (pipe === undefined || payload.pipe === pipe) {
        received++;
        onPayload(payload);
      }
      if (count !== undefined && received >= count) break;
    }
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
  }
  if (received > 0) await pause(ACK_LINGER_MS, signal.aborted ? undefined : signal);
  return received;
}

async function run(values, positionals, io) {
  const w = wiring(values);
  const l = link(values);
  const pipe = integer(values, 'pipe', { min: 0, max: 5, fallback: 1 });
  const count = integer(values, 'count', { min: 1, max: Number.MAX_SAFE_INTEGER, fallback: undefined });
  const limit = seconds(values, 'seconds', { max: 86400 * 365, fallback: undefined });
  let radio;
  const until = within(limit === undefined ? 2 ** 31 - 1 : limit * 1000, io.signal);
  try {
    radio = openRadio(w);
    setUpLink(radio, l);
    openPipe(radio, pipe, l.address);
    radio.asRx();
    io.stderr.write(`kavra listen: listening on ${addressText(l.address)}, channel ${l.channel}, ${l.rate}, pipe ${pipe}\n`);
    const started = Date.now();
    const got = await receive(radio, { pipe, count, signal: until.signal }, ({ pipe: p, data }) => {
      if (values.json) {
        json(io, { time: new Date().toISOString(), pipe: p, length: data.length, hex: hexOf(data), text: utf8Of(data) });
      } else {
        const at = ((Date.now() - started) / 1000).toFixed(3).padStart(8);
        io.stdout.write(`${at} s  pipe ${p}  ${String(data.length).padStart(2)} bytes  ${hexOf(data)}  ${textOf(data)}\n`);
      }
    });
    return count !== undefined && got < count && !io.signal.aborted ? EXIT.failed : EXIT.ok;
  } catch (error) {
    io.stderr.write(`kavra listen: ${error.message}\n`);
    return EXIT.failed;
  } finally {
    until.done();
    closeRadio(radio);
  }
}

module.exports = {
  name: 'listen',
  summary: 'prints the payloads received on an address',
  usage,
  options: {
    ...WIRING_OPTIONS,
    ...LINK_OPTIONS,
    pipe: { type: 'string' },
    count: { type: 'string' },
    seconds: { type: 'string' },
    json: { type: 'boolean' },
  },
  run,
  openPipe,
  receive,
};
