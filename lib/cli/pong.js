'use strict';
// kavra pong: the other end of kavra ping. It listens on the address,
// acknowledges every payload (the chip answers each one by itself) and
// prints each ping it gets, until Ctrl-C, --count or --seconds.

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
  json,
  within,
} = require('./common');
const { openPipe, receive } = require('./listen');
const { MAGIC } = require('./ping');

const usage = `--address A [--count N] [--seconds N] [--json]

Answers kavra ping on address A: receives and acknowledges every payload,
prints each ping (its sequence number; a gap says what was missed) and, at
the end, how many it got. Ends with Ctrl-C, after --count pings or after
--seconds. Exit status 0; 1 when --count pings did not come within
--seconds, or the radio fails.

  --count N      end after N pings
  --seconds N    end after N seconds
  --json         one JSON object a ping: time, seq, length

${LINK_USAGE}

${WIRING_USAGE}`;

const seqOf = (data) =>
  data.length >= 4 + MAGIC.length && data.subarray(4, 4 + MAGIC.length).equals(MAGIC) ? data.readUInt32BE(0) : null;

async function run(values, positionals, io) {
  const w = wiring(values);
  const l = link(values);
  const count = integer(values, 'count', { min: 1, max: Number.MAX_SAFE_INTEGER, fallback: undefined });
  const limit = seconds(values, 'seconds', { max: 86400 * 365, fallback: undefined });
  const until = within(limit === undefined ? 2 ** 31 - 1 : limit * 1000, io.signal);
  const name = addressText(l.address);
  let radio;
  let last = null;
  try {
    radio = openRadio(w);
    setUpLink(radio, l);
    openPipe(radio, 1, l.address);
    radio.asRx();
    io.stderr.write(`kavra pong: answering pings on ${name}, channel ${l.channel}, ${l.rate}\n`);
    const got = await receive(radio, { pipe: 1, count, signal: until.signal }, ({ data }) => {
      const seq = seqOf(data);
      if (values.json) {
        json(io, { time: new Date().toISOString(), seq, length: data.length });
        return;
      }
      const gap = seq !== null && last !== null && seq > last + 1 ? ` (${seq - last - 1} missed)` : '';
      io.stdout.write(seq === null ? `${data.length} bytes, not a ping\n` : `ping seq=${seq} ${data.length} bytes${gap}\n`);
      if (seq !== null) last = seq;
    });
    if (!values.json) io.stdout.write(`pong: answered ${got} ping${got === 1 ? '' : 's'}\n`);
    return count !== undefined && got < count && !io.signal.aborted ? EXIT.failed : EXIT.ok;
  } catch (error) {
    io.stderr.write(`kavra pong: ${error.message}\n`);
    return EXIT.failed;
  } finally {
    until.done();
    closeRadio(radio);
  }
}

module.exports = {
  name: 'pong',
  summary: 'answers kavra ping',
  usage,
  options: { ...WIRING_OPTIONS, ...LINK_OPTIONS, count: { type: 'string' }, seconds: { type: 'string' }, json: { type: 'boolean' } },
  run,
};
