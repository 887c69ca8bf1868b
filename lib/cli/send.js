'use strict';
// kavra send: one payload to an address, and whether it was acknowledged.

const {
  EXIT,
  UsageError,
  WIRING_OPTIONS,
  WIRING_USAGE,
  LINK_OPTIONS,
  LINK_USAGE,
  wiring,
  link,
  addressText,
  openRadio,
  closeRadio,
  setUpLink,
  json,
} = require('./common');

const MAX_PAYLOAD = 32;

const usage = `--address A [--hex] [--json] DATA

Sends DATA (text, or hex bytes with --hex; 1 to ${MAX_PAYLOAD} bytes) to address A
and waits for the acknowledgement, retransmitting up to 15 times. Exit
status 0 when it was acknowledged, 1 when not.

  --hex          DATA is hex ("68656c6c6f")
  --json         the outcome as JSON: acknowledged, retransmissions, length

${LINK_USAGE}

${WIRING_USAGE}`;

function payloadOf(data, hex) {
  let bytes;
  if (hex) {
    if (!/^([0-9a-f]{2})+$/i.test(data)) throw new UsageError(`DATA must be whole bytes in hex with --hex, not '${data}'`);
    bytes = Buffer.from(data, 'hex');
  } else {
    bytes = Buffer.from(data, 'utf8');
  }
  if (bytes.length < 1 || bytes.length > MAX_PAYLOAD) {
    throw new UsageError(`DATA must be 1 to ${MAX_PAYLOAD} bytes, not ${bytes.length}`);
  }
  return bytes;
}

async function run(values, positionals, io) {
  const w = wiring(values);
  const l = link(values);
  const payload = payloadOf(positionals[0], values.hex);
  let radio;
  try {
    radio = openRadio(w);
    setUpLink(radio, l);
    radio.asTx(l.address);
    const acknowledged = radio.send(payload);
    const retransmissions = radio.getLastArc();
    const to = `${addressText(l.address)} (channel ${l.channel}, ${l.rate})`;
    if (values.json) {
      json(io, { acknowledged, retransmissions, length: payload.length });
    } else if (acknowledged) {
      io.stdout.write(`sent ${payload.length} bytes to ${to}: acknowledged after ${retransmissions} retransmission${retransmissions === 1 ? '' : 's'}\n`);
    } else {
      io.stdout.write(`sent ${payload.length} bytes to ${to}: no acknowledgement after ${retransmissions} retransmissions; is a receiver listening there (kavra listen)?\n`);
    }
    return acknowledged ? EXIT.ok : EXIT.failed;
  } catch (error) {
    io.stderr.write(`kavra send: ${error.message}\n`);
    return EXIT.failed;
  } finally {
    closeRadio(radio);
  }
}

module.exports = {
  name: 'send',
  summary: 'sends one payload and says whether it was acknowledged',
  usage,
  options: { ...WIRING_OPTIONS, ...LINK_OPTIONS, hex: { type: 'boolean' }, json: { type: 'boolean' } },
  positionals: [1, 1],
  run,
};
