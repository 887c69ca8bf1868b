'use strict';
// kavra ping: payloads to an address (kavra pong answers them), as ping(8)
// does: per packet the round trip (the payload and its acknowledgement,
// retransmissions included) and the retransmissions, then the loss and the
// round trips' min/avg/max/mdev. The retransmissions also say how lossy
// the air is: each attempt needs the payload and its acknowledgement.

const {
  EXIT,
  WIRING_OPTIONS,
  WIRING_USAGE,
  LINK_OPTIONS,
  LINK_USAGE,
  integer,
  wiring,
  link,
  addressText,
  openRadio,
  closeRadio,
  setUpLink,
  json,
  pause,
} = require('./common');

const usage = `--address A [--count N] [--interval MS] [--size BYTES] [--json]

Sends a payload to address A every --interval milliseconds (kavra pong
answers it: any receiver that acknowledges does) and prints, per packet,
the round trip (the payload and its acknowledgement, retransmissions
included) and the retransmissions; at the end, as ping(8) does, the packets
sent and acknowledged, the loss, and the round trips' min/avg/max/mdev,
with the share of packets the air lost, from the retransmissions. Ends
after --count packets or with Ctrl-C. Exit status 0 when every packet was
acknowledged, 1 otherwise.

  --count N      send N packets (default: until Ctrl-C)
  --interval MS  milliseconds from one packet to the next (default 1000)
  --size BYTES   the payload's length, 5 to 32 (default 32)
  --json         every packet and the summary as one JSON object at the end

${LINK_USAGE}

${WIRING_USAGE}`;

// The chip tries a payload once and retransmits it up to 15 times.
const ATTEMPTS = 16;
const MAGIC = Buffer.from('ping');

// The sequence number first (4 bytes, big-endian), then "ping" and zeros.
function payloadOf(seq, size) {
  const payload = Buffer.alloc(size);
  payload.writeUInt32BE(seq >>> 0, 0);
  MAGIC.copy(payload, 4, 0, Math.min(MAGIC.length, size - 4));
  return payload;
}

function statistics(packets) {
  const acked = packets.filter((p) => p.acknowledged);
  const times = acked.map((p) => p.timeMs);
  const mean = times.length ? times.reduce((a, b) => a + b, 0) / times.length : null;
  const mdev = times.length ? Math.sqrt(times.reduce((a, t) => a + (t - mean) ** 2, 0) / times.length) : null;
  const attempts = packets.reduce((a, p) => a + (p.acknowledged ? p.retransmissions + 1 : ATTEMPTS), 0);
  // An attempt needs the payload and its acknowledgement through: it
  // succeeds with (1 - loss)^2.
  const airLoss = attempts ? 1 - Math.sqrt(acked.length / attempts) : null;
  return {
    transmitted: packets.length,
    acknowledged: acked.length,
    loss: packets.length ? 1 - acked.length / packets.length : null,
    retransmissions: packets.reduce((a, p) => a + p.retransmissions, 0),
    attempts,
    airLoss,
    rttMs: times.length ? { min: Math.min(...times), avg: mean, max: Math.max(...times), mdev } : null,
  };
}

const ms = (t) => t.toFixed(3);
const percent = (x) => `${Math.round(100 * x)}%`;

function summaryLines(name, s, elapsedMs) {
  const lines = [
    `--- ${name} ping statistics ---`,
    `${s.transmitted} packets transmitted, ${s.acknowledged} acknowledged, ${percent(s.loss ?? 0)} packet loss, time ${Math.round(elapsedMs)} ms`,
  ];
  if (s.transmitted) {
    const per = (s.retransmissions / s.transmitted).toFixed(2);
    lines.push(`${s.retransmissions} retransmissions (${per} per packet): about ${percent(s.airLoss)} of packets lost on the air`);
  }
  if (s.rttMs) {
    const r = s.rttMs;
    lines.push(`rtt min/avg/max/mdev = ${ms(r.min)}/${ms(r.avg)}/${ms(r.max)}/${ms(r.mdev)} ms`);
  }
  return lines;
}

async function run(values, positionals, io) {
  const w = wiring(values);
  const l = link(values);
  const count = integer(values, 'count', { min: 1, max: Number.MAX_SAFE_INTEGER, fallback: Infinity });
  const interval = integer(values, 'interval', { min: 0, max: 3_600_000, fallback: 1000 });
  const size = integer(values, 'size', { min: 5, max: 32, fallback: 32 });
  const name = addressText(l.address);
  const packets = [];
  let radio;
  const started = process.hrtime.bigint();
  try {
    radio = openRadio(w);
    setUpLink(radio, l);
    radio.asTx(l.address);
    if (!values.json) io.stdout.write(`PING ${name}: ${size} bytes, channel ${l.channel}, ${l.rate}\n`);
    for (let seq = 0; seq < count; seq++) {
      if (seq > 0 && !(await pause(interval, io.signal))) break;
      if (io.signal.aborted) break;
      const before = process.hrtime.bigint();
      const acknowledged = radio.send(payloadOf(seq, size));
      const timeMs = Number(process.hrtime.bigint() - before) / 1e6;
      const retransmissions = acknowledged ? radio.getLastArc() : ATTEMPTS - 1;
      packets.push({ seq, acknowledged, retransmissions, timeMs });
      if (values.json) continue;
      io.stdout.write(
        acknowledged
          ? `${size} bytes to ${name}: seq=${seq} retransmissions=${retransmissions} time=${ms(timeMs)} ms\n`
          : `${size} bytes to ${name}: seq=${seq} no acknowledgement after ${retransmissions} retransmissions\n`,
      );
    }
  } catch (error) {
    io.stderr.write(`kavra ping: ${error.message}\n`);
    return EXIT.failed;
  } finally {
    closeRadio(radio);
  }
  const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
  const stats = statistics(packets);
  if (values.json) json(io, { address: name, ...stats, packets });
  else io.stdout.write(`\n${summaryLines(name, stats, elapsedMs).join('\n')}\n`);
  return stats.transmitted > 0 && stats.acknowledged === stats.transmitted ? EXIT.ok : EXIT.failed;
}

module.exports = {
  name: 'ping',
  summary: 'round trips and retransmissions of payloads to kavra pong',
  usage,
  options: {
    ...WIRING_OPTIONS,
    ...LINK_OPTIONS,
    count: { type: 'string' },
    interval: { type: 'string' },
    size: { type: 'string' },
    json: { type: 'boolean' },
  },
  run,
  payloadOf,
  statistics,
  MAGIC,
};
