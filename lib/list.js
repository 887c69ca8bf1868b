'use strict';
// list(): what this machine offers for a transceiver. The spidev devices
// and GPIO chips of /dev, whether this process may open them and why not
// (the system's error, the file's owner and mode, the process's groups),
// and for each GPIO chip its name, label, line count and the lines that a
// consumer holds. It opens each device once and closes it again; it
// requests no line and sends nothing.

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');

const addon = require(require('./binaries').addon());

const DEV = '/dev';
const SPIDEV = /^spidev(\d+)\.(\d+)$/;
const GPIOCHIP = /^gpiochip(\d+)$/;

// Names of the users and groups by number, from the system's files; null
// where a number has no name there (a directory service the files do not
// list, a container).
function readIds(file) {
  const names = new Map();
  const members = new Map();
  let text = '';
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return { names, members };
  }
  for (const line of text.split('\n')) {
    const fields = line.split(':');
    if (fields.length < 3 || !/^\d+$/.test(fields[2])) continue;
    const id = Number(fields[2]);
    if (!names.has(id)) names.set(id, fields[0]);
    if (fields.length >= 4) members.set(id, fields[3].split(',').filter(Boolean));
  }
  return { names, members };
}

// Who this process is, and the groups it has now (a group the user was added
// to applies from the next login on).
function processIdentity() {
  const users = readIds('/etc/passwd');
  const groups = readIds('/etc/group');
  const uid = process.getuid();
  const user = users.names.get(uid) ?? null;
  const have = new Set([process.getegid(), ...process.getgroups()]);
  return { uid, user, groups, have };
}

// The system's refusal as Node.js words its own: "EACCES: permission
// denied, open '/dev/spidev0.0'".
function systemError(error, file) {
  if (typeof error.errno !== 'number') {
    return { code: String(error.code ?? 'UNKNOWN'), errno: null, syscall: null, message: error.message };
  }
  const code = util.getSystemErrorName(error.errno);
  const description = util.getSystemErrorMap().get(error.errno)?.[1] ?? 'unknown error';
  return {
    code,
    errno: error.errno,
    syscall: error.syscall ?? null,
    message: `${code}: ${description}, ${error.syscall} '${file}'`,
  };
}

// The file's owner and mode, and what they mean for this process.
function ownership(file, who) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    return null;
  }
  const members = who.groups.members.get(stat.gid) ?? [];
  return {
    uid: stat.uid,
    gid: stat.gid,
    group: who.groups.names.get(stat.gid) ?? null,
    mode: stat.mode & 0o7777,
    // The process has the file's group now, or the user is listed in it
    // and has not logged in again since.
    inGroup: who.have.has(stat.gid),
    listedInGroup: who.user !== null && members.includes(who.user),
  };
}

// Whether the process may open the file for reading and writing, as the
// module does.
function openable(file) {
  try {
    fs.closeSync(fs.openSync(file, fs.constants.O_RDWR));
    return null;
  } catch (error) {
    return systemError(error, file);
  }
}

function spiDevice(name, match, who) {
  const file = path.join(DEV, name);
  const error = openable(file);
  return {
    path: file,
    bus: Number(match[1]),
    chipSelect: Number(match[2]),
    accessible: error === null,
    error,
    owner: ownership(file, who),
  };
}

function gpioChip(name, match, who) {
  const file = path.join(DEV, name);
  const chip = {
    path: file,
    number: Number(match[1]),
    name: null,
    label: null,
    lines: null,
    accessible: false,
    error: null,
    owner: ownership(file, who),
    held: [],
  };
  try {
    const report = addon.gpioChipReport(file);
    Object.assign(chip, { name: report.name, label: report.label, lines: report.lines, held: report.held });
    chip.accessible = true;
  } catch (error) {
    // Only the system's refusals are the chip's; anything else is a fault here.
    if (typeof error.errno !== 'number') throw error;
    chip.error = systemError(error, file);
    // Opened, but its information could not be read: it does not answer.
    chip.accessible = error.syscall !== 'open';
  }
  return chip;
}

function byNumbers(keys) {
  return (a, b) => {
    for (const key of keys) if (a[key] !== b[key]) return a[key] - b[key];
    return 0;
  };
}

function list() {
  const names = fs.readdirSync(DEV);
  const who = processIdentity();
  const spi = [];
  const gpio = [];
  for (const name of names) {
    let match = SPIDEV.exec(name);
    if (match) spi.push(spiDevice(name, match, who));
    match = GPIOCHIP.exec(name);
    if (match) gpio.push(gpioChip(name, match, who));
  }
  spi.sort(byNumbers(['bus', 'chipSelect']));
  gpio.sort(byNumbers(['number']));
  return {
    spi,
    gpio,
    user: {
      uid: who.uid,
      name: who.user,
      groups: [...who.have].sort((a, b) => a - b).map((gid) => ({ gid, name: who.groups.names.get(gid) ?? null })),
    },
  };
}

module.exports = { list };
