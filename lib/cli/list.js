'use strict';
// kavra list: the SPI devices and GPIO chips of this machine, whether this
// user may open them and why not, and the GPIO lines held and by whom.

const { EXIT, json, modeText, painter } = require('./common');

const usage = `[--json]

Lists /dev/spidevB.C (bus B, chip select C) and /dev/gpiochipN (name, label,
line count), whether this user may open each and why not, and the GPIO lines
a program or driver holds. Opens each device once; requests no line and
sends nothing. Exit status 0, or 1 when /dev cannot be listed.

  --json         the list() result of the package, as JSON`;

// "not accessible: EACCES: permission denied, open '/dev/spidev0.0' (group spi, rw-rw----, not yours)"
function access(device, paint) {
  if (device.accessible && device.error === null) return paint.green('accessible');
  const owner = device.owner;
  const detail = owner
    ? ` (group ${owner.group ?? owner.gid}, ${modeText(owner.mode)}${owner.inGroup ? '' : ', not a group of this process'})`
    : '';
  const what = device.accessible ? 'does not answer' : 'not accessible';
  return paint.red(`${what}: ${device.error.message}${detail}`);
}

function heldLine(line) {
  const how = [line.output ? 'output' : 'input', line.activeLow && 'active-low', line.openDrain && 'open-drain',
    line.openSource && 'open-source'].filter(Boolean).join(', ');
  const name = line.name ? ` ${line.name}` : '';
  return `      line ${String(line.offset).padStart(3)}${name}: held by "${line.consumer || '?'}" (${how})`;
}

async function run(values, positionals, io) {
  const { list } = require('../..');
  const paint = painter(io.stdout, io.env);
  let devices;
  try {
    devices = list();
  } catch (error) {
    io.stderr.write(`kavra list: cannot list /dev: ${error.message}\n`);
    return EXIT.failed;
  }
  if (values.json) {
    json(io, devices);
    return EXIT.ok;
  }
  const lines = ['SPI devices'];
  if (devices.spi.length === 0) lines.push('  none (SPI is not enabled: `kavra doctor` says how)');
  for (const d of devices.spi) {
    lines.push(`  ${d.path.padEnd(16)} bus ${d.bus}, chip select ${d.chipSelect}: ${access(d, paint)}`);
  }
  lines.push('GPIO chips');
  if (devices.gpio.length === 0) lines.push('  none');
  for (const c of devices.gpio) {
    const about = c.name === null ? '' : `${c.label || c.name}, ${c.lines} lines: `;
    lines.push(`  ${c.path.padEnd(16)} ${about}${access(c, paint)}`);
    for (const line of c.held) lines.push(heldLine(line));
  }
  io.stdout.write(`${lines.join('\n')}\n`);
  return EXIT.ok;
}

module.exports = {
  name: 'list',
  summary: 'the SPI devices and GPIO chips of this machine, their access and the lines held',
  usage,
  options: { json: { type: 'boolean' } },
  run,
};
