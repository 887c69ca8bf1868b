'use strict';
// kavra doctor: checks a board's wiring and power, one check after the
// other, each building on the ones before it. Every check ends with a
// verdict; a failed one names the fault it points to and what to do, and
// the checks that need it are skipped. Every radio it opens is closed on
// every path (a failure, an exception, Ctrl-C), which leaves the chip
// powered down with CE low.

const {
  EXIT,
  interrupted,
  WIRING_OPTIONS,
  wiringUsage,
  DEFAULT_SPEED,
  wiring,
  constructorCall,
  openRadio,
  closeRadio,
  modeText,
  painter,
  progress,
  json,
  pause,
  within,
} = require('./common');

const usage = `--ce N --csn C [--irq N] [--chip N] [--bus B] [--speed HZ] [--json]

Checks the transceiver's wiring and power: the devices, their access, the
CE and IRQ lines, whether a chip answers, the SPI bus at several clocks up
to --speed, the variant, CE, IRQ (with --irq) and the supply. One line per
check; a failed check names the fault and what to do, and the last line is
the verdict. Sends two packets on channel 76 and holds a constant carrier
there for 0.3 s; leaves the chip powered down with CE low.
Exit status 0 when every check passes, 1 otherwise, 130 when interrupted.

  --json         the checks and the verdict as one JSON object

${wiringUsage({ required: true })}`;

// The clocks the bus is tried at, up to --speed; the fastest without a bit
// error is the advice for spiSpeed.
const LADDER_HZ = [1_000_000, 2_000_000, 4_000_000, 8_000_000, DEFAULT_SPEED];
// RF_CH values written and read back at each clock: every bit both ways,
// alternating bits, runs. RF_CH holds 7 bits (0 to 125 are channels).
const PATTERNS = [85, 42, 125, 0, 1, 64, 63, 102, 25, 76, 119, 8];
const ROUNDS = 8;
const PROBE = 85;
// A floating MISO reads every bit high, a shorted one every bit low.
const ALL_ONES = 0xff;
const ALL_ZEROS = 0x00;
// The channel of the test packets and the carrier (the module's default,
// inside the 2.4 GHz band everywhere).
const TEST_CHANNEL = 76;
// How long the IRQ line has to fall after the payload went out: far more
// than the packet takes, far less than the module's own bound (190 ms).
const IRQ_WAIT_MS = 100;
// The carrier stretch of the supply check, and how often the chip is read.
const CARRIER_MS = 300;
const CARRIER_STEP_MS = 10;
// RF_CH after a reset, as the chip documentation gives it.
const RESET_CHANNEL = 2;
const OSCILLATOR_US = 2000;

const RASPBERRY_PI_SPI =
  'add dtparam=spi=on to /boot/firmware/config.txt (/boot/config.txt on older systems) and reboot; ' +
  'other boards enable their SPI controller with a device-tree overlay';

const mhz = (hz) => `${+(hz / 1e6).toFixed(3)} MHz`;

function join(items) {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`;
}

// ---- The checks ----
//
// Each check gets the state so far and returns { status, text, fault,
// advice } ('pass', 'fail' or 'skip'); `needs` names the checks that must
// have passed for it to run.

// A failed check from its findings: [what was seen, the fault, what to do].
function failed(findings) {
  return {
    status: 'fail',
    text: findings.map(([seen]) => seen).join('; '),
    fault: findings.map(([, fault]) => fault).join('; '),
    advice: findings.map(([, , advice]) => advice).join('; '),
  };
}

function devicesCheck(s) {
  const findings = [];
  s.spi = s.devices.spi.find((d) => d.bus === s.w.bus && d.chipSelect === s.w.csn);
  s.chip = s.devices.gpio.find((c) => c.number === s.w.chip);
  const spiPath = `/dev/spidev${s.w.bus}.${s.w.csn}`;
  const chipPath = `/dev/gpiochip${s.w.chip}`;
  if (!s.spi && s.devices.spi.length === 0) {
    findings.push(['there is no /dev/spidev* at all', 'SPI is not enabled', RASPBERRY_PI_SPI]);
  } else if (!s.spi) {
    findings.push([
      `${spiPath} is not there (this machine has ${join(s.devices.spi.map((d) => d.path))})`,
      `no spidev device on bus ${s.w.bus} with chip select ${s.w.csn}`,
      'give --bus and --csn of the chip select the module\'s CSN is wired to (CE0 is 0, CE1 is 1)',
    ]);
  }
  if (!s.chip && s.devices.gpio.length === 0) {
    findings.push([
      'there is no /dev/gpiochip* at all',
      'no GPIO character device',
      'run on the board itself, with a kernel that has the GPIO character device (or pass /dev/gpiochip* into the container)',
    ]);
  } else if (!s.chip) {
    const chips = s.devices.gpio.map((c) => `${c.number}${c.label ? ` (${c.label}, ${c.lines} lines)` : ''}`);
    findings.push([
      `${chipPath} is not there (this machine's GPIO chips: ${join(chips)})`,
      `no GPIO chip ${s.w.chip}`,
      'give --chip the number of the GPIO chip the CE line is on',
    ]);
  }
  if (findings.length) return failed(findings);
  return { status: 'pass', text: `${spiPath} and ${chipPath}${s.chip.label ? ` (${s.chip.label})` : ''} are there` };
}

// What to do about a device this user may not open.
function accessAdvice(device, kind) {
  const code = device.error.code;
  if (code === 'EBUSY') return 'another program has it open exclusively: stop that program';
  const owner = device.owner;
  const group = owner && owner.group;
  const rule =
    kind === 'spi'
      ? 'SUBSYSTEM=="spidev", GROUP="spi", MODE="0660"'
      : 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"';
  const udev = `or give the devices a udev rule in /etc/udev/rules.d/99-kavra.rules: ${rule}`;
  if (group && owner.listedInGroup && !owner.inGroup) {
    return `you were added to group ${group}, which applies from the next login: log out and in again (or run \`newgrp ${group}\`)`;
  }
  if (group && group !== 'root' && !owner.inGroup) {
    return `add yourself to group ${group}: sudo usermod -aG ${group} $USER, then log out and in again; ${udev}`;
  }
  return `give the device a group of yours that may read and write it: a udev rule in /etc/udev/rules.d/99-kavra.rules: ${rule}`;
}

const ownerText = (owner) => (owner ? ` (group ${owner.group ?? owner.gid}, ${modeText(owner.mode)})` : '');

function accessCheck(s) {
  const findings = [];
  for (const [device, kind] of [
    [s.spi, 'spi'],
    [s.chip, 'gpio'],
  ]) {
    if (device.error === null) continue;
    if (device.accessible) {
      findings.push([
        device.error.message,
        `${device.path} does not answer`,
        'its driver refuses the chip information request: see the kernel log (dmesg)',
      ]);
    } else {
      findings.push([
        `${device.error.message}${ownerText(device.owner)}`,
        `this user may not open ${device.path}`,
        accessAdvice(device, kind),
      ]);
    }
  }
  if (findings.length) return failed(findings);
  return { status: 'pass', text: 'both open for reading and writing' };
}

function linesCheck(s) {
  const findings = [];
  const pins = [['CE', s.w.ce, '--ce']];
  if (s.w.irq !== null) pins.push(['IRQ', s.w.irq, '--irq']);
  for (const [pin, line, option] of pins) {
    if (line >= s.chip.lines) {
      findings.push([
        `${s.chip.path} has ${s.chip.lines} lines, 0 to ${s.chip.lines - 1}`,
        `there is no ${pin} line GPIO${line}`,
        `give ${option} the line the module's ${pin} pin is on`,
      ]);
      continue;
    }
    const held = s.chip.held.find((l) => l.offset === line);
    if (held) {
      findings.push([
        `GPIO${line} is held by "${held.consumer || '?'}" (${held.output ? 'output' : 'input'})`,
        `the ${pin} line is in use`,
        held.consumer === 'kavra'
          ? 'another program on the module holds it: stop it (it releases its lines when it closes its radio or exits)'
          : `stop what holds it, or wire ${pin} to a free line and give ${option} that line`,
      ]);
    }
  }
  if (findings.length) return failed(findings);
  const names = pins.map(([pin, line]) => `${pin} GPIO${line}`);
  return { status: 'pass', text: `${join(names)} ${names.length > 1 ? 'are' : 'is'} free` };
}

// Opens the radio for a check; a constructor error is the check's failure.
function open(s, options) {
  closeRadio(s.radio);
  s.radio = null;
  s.radio = openRadio(s.w, options);
  return s.radio;
}

function chipCheck(s) {
  const radio = open(s, { irq: false, speed: LADDER_HZ[0] });
  radio.channel = PROBE;
  const read = radio.channel;
  const seen = `RF_CH read back 0x${read.toString(16).padStart(2, '0')} where ${PROBE} (0x55) was written at ${mhz(LADDER_HZ[0])}`;
  if (read === ALL_ONES) {
    return {
      status: 'fail',
      text: seen,
      fault: 'no chip answers: every bit reads 1, so MISO floats: MISO is not connected, or the module has no power',
      advice: 'connect the module\'s MISO to the board\'s MISO (GPIO9 on a Raspberry Pi), and its VCC to 3.3 V (never 5 V) and GND to GND',
    };
  }
  if (read === ALL_ZEROS) {
    return {
      status: 'fail',
      text: seen,
      fault: 'no chip answers: every bit reads 0: MISO is shorted to ground, or nothing is selected on this chip select (CSN not connected, or no power)',
      advice: `check the MISO wire, the CSN wire (to CE${s.w.csn} for --csn ${s.w.csn}) and the module's 3.3 V and GND`,
    };
  }
  if (read !== PROBE) return { status: 'pass', text: `a chip answers, but ${seen}: bit errors, see the bus check` };
  return { status: 'pass', text: `a chip answers: RF_CH read back as written at ${mhz(LADDER_HZ[0])}` };
}

function errorsAt(s, hz) {
  const radio = open(s, { irq: false, speed: hz });
  let wrong = 0;
  for (let round = 0; round < ROUNDS; round++) {
    for (const value of PATTERNS) {
      radio.channel = value;
      if (radio.channel !== value) wrong++;
    }
  }
  closeRadio(radio);
  s.radio = null;
  return wrong;
}

function busCheck(s) {
  const ladder = LADDER_HZ.filter((hz) => hz < s.w.speed);
  ladder.push(s.w.speed);
  const trips = ROUNDS * PATTERNS.length;
  const clean = [];
  for (const hz of ladder) {
    s.progress(`kavra doctor: the bus at ${mhz(hz)}`);
    const wrong = errorsAt(s, hz);
    if (wrong > 0) {
      const at = `${wrong} of ${trips} register reads wrong at ${mhz(hz)}`;
      if (clean.length === 0) {
        return {
          status: 'fail',
          text: `${at}: bit errors even at the lowest clock`,
          fault: 'bit errors at every clock: a loose SCK, MOSI or MISO wire, or a missing ground between the board and the module',
          advice: 'reseat the jumper wires (SCK, MOSI, MISO, CSN, GND) or replace them',
        };
      }
      s.speed = clean.at(-1);
      return {
        status: 'fail',
        text: `no bit errors up to ${mhz(s.speed)}, but ${at}`,
        fault: `bit errors above ${mhz(s.speed)}: the wires are too long or loose for ${mhz(hz)}`,
        advice: `keep the wires short (under 10 cm), or give the constructor spiSpeed: ${s.speed}: ${constructorCall(s.w, { speed: s.speed })}`,
      };
    }
    clean.push(hz);
  }
  s.speed = s.w.speed;
  return {
    status: 'pass',
    text: `no bit errors at ${join(clean.map((hz) => mhz(hz).replace(' MHz', '')))} MHz (${trips * clean.length} register round trips)`,
  };
}

function variantCheck(s) {
  const radio = open(s, { irq: false, speed: s.speed });
  try {
    radio.begin();
  } catch (error) {
    return {
      status: 'fail',
      text: `begin() failed: ${error.message}`,
      fault: 'the chip stopped answering while it was set up',
      advice: 'check the module\'s power (3.3 V, GND) and the SPI wires',
    };
  }
  s.plus = radio.isPlusVariant;
  return {
    status: 'pass',
    text: s.plus ? 'nKavraL01+ (250 kbps and the constant carrier)' : 'nKavraL01, the older variant: no 250 kbps, no constant carrier',
  };
}

// A radio begun at the bus's reliable clock, transmitting without
// acknowledgements on the test channel.
function transmitter(s, irq) {
  const radio = open(s, { irq, speed: s.speed });
  radio.begin();
  radio.setAutoAck(false);
  radio.channel = TEST_CHANNEL;
  return radio;
}

function ceCheck(s) {
  const radio = transmitter(s, false);
  const { FifoState } = require('../..');
  try {
    if (radio.send(Buffer.from('kavra doctor'))) {
      return { status: 'pass', text: `a payload left the transmit FIFO: the chip sees CE on GPIO${s.w.ce}` };
    }
  } catch (error) {
    if (radio.getFifoState(true) !== FifoState.Empty) {
      return {
        status: 'fail',
        text: `the payload stayed in the transmit FIFO (${error.message})`,
        fault: `CE does not reach the chip: the module's CE pin is not connected to GPIO${s.w.ce}`,
        advice: `connect the module's CE pin to GPIO${s.w.ce}, or give --ce the line it is on`,
      };
    }
    throw error;
  }
  return { status: 'fail', text: 'the chip reported the payload lost', fault: 'the chip does not transmit', advice: 'check the module\'s power' };
}

async function irqCheck(s) {
  if (s.w.irq === null) {
    return { status: 'skip', text: 'no --irq given: the asynchronous members poll STATUS from a timer instead' };
  }
  let radio;
  try {
    radio = transmitter(s, true);
  } catch (error) {
    if (!/cannot watch its edges/.test(error.message)) throw error;
    return {
      status: 'fail',
      text: error.message,
      fault: `GPIO${s.w.irq} cannot report edges`,
      advice: 'wire IRQ to a line whose GPIO controller gives it interrupts, and give --irq that line',
    };
  }
  const wait = within(IRQ_WAIT_MS, s.signal);
  // A line that never falls is found by the radio itself, which then reads
  // STATUS with a timer and says so with a warning: the outcome comes all
  // the same, and the warning tells the fault.
  let unwired = false;
  const onWarning = (warning) => {
    if (warning.code === 'KAVRA_IRQ_UNWIRED') unwired = true;
  };
  process.on('warning', onWarning);
  try {
    const sent = await radio.sendAsync(Buffer.from('kavra doctor'), false, { signal: wait.signal });
    // The warning is emitted on the next tick.
    await new Promise((resolve) => setImmediate(resolve));
    if (sent && !unwired) {
      return { status: 'pass', text: `GPIO${s.w.irq} fell when the chip flagged the payload sent` };
    }
  } catch (error) {
    if (s.signal.aborted || error.name !== 'TimeoutError') throw error;
  } finally {
    wait.done();
    process.off('warning', onWarning);
  }
  radio.update();
  if (unwired || radio.getStatusFlags().txDs) {
    return {
      status: 'fail',
      text: `the chip flagged the payload sent (TX_DS), but GPIO${s.w.irq} did not fall within ${IRQ_WAIT_MS} ms`,
      fault: `the chip's IRQ does not reach GPIO${s.w.irq}: the IRQ pin is not connected, or it is on another line`,
      advice: `connect the module's IRQ pin to GPIO${s.w.irq}, or give --irq the line it is on (without an IRQ wire, leave irqPin out)`,
    };
  }
  return { status: 'fail', text: 'the payload did not go out', fault: 'the chip stopped transmitting', advice: 'check the module\'s power' };
}

async function supplyCheck(s) {
  if (!s.plus) return { status: 'skip', text: 'the nKavraL01 has no constant carrier to load the supply with' };
  const { PaLevel } = require('../..');
  const radio = open(s, { irq: false, speed: s.speed });
  radio.begin();
  // begin() leaves the oscillator starting (1.5 ms); the carrier needs it running.
  radio.powerDown();
  radio.powerUp(OSCILLATOR_US);
  radio.startCarrierWave(PaLevel.Max, TEST_CHANNEL);
  const started = Date.now();
  try {
    while (Date.now() - started < CARRIER_MS) {
      if (!(await pause(CARRIER_STEP_MS, s.signal))) return null;
      // A brown-out puts every register back to its reset value.
      const channel = radio.channel;
      if (channel !== TEST_CHANNEL) {
        const after = Date.now() - started;
        return {
          status: 'fail',
          text: `after about ${after} ms of constant carrier at 0 dBm the chip was back in its reset state (RF_CH ${channel}${channel === RESET_CHANNEL ? ', its reset value' : ''})`,
          fault: 'the supply sags when the chip transmits, and the chip browns out',
          advice: 'solder a 10 µF capacitor (or larger) across the module\'s VCC and GND, or feed it from a separate 3.3 V regulator',
        };
      }
    }
  } finally {
    radio.stopCarrierWave();
  }
  return { status: 'pass', text: `registers kept through ${CARRIER_MS} ms of constant carrier at 0 dBm` };
}

// In order; each runs once the ones it needs have passed. A bus with bit
// errors above some clock counts as passed for what follows, which runs at
// the clock without them.
const CHECKS = [
  { id: 'devices', needs: [], run: devicesCheck },
  { id: 'access', needs: ['devices'], run: accessCheck },
  { id: 'lines', needs: ['access'], run: linesCheck },
  { id: 'chip', needs: ['lines'], run: chipCheck },
  { id: 'bus', needs: ['chip'], run: busCheck },
  { id: 'variant', needs: ['bus'], run: variantCheck },
  { id: 'ce', needs: ['variant'], run: ceCheck },
  { id: 'irq', needs: ['ce'], run: irqCheck },
  // CE raises the carrier: without it the supply would seem to hold.
  { id: 'supply', needs: ['ce'], run: supplyCheck },
];

// ---- The report ----

const MARKS = { pass: 'ok', fail: 'FAIL', skip: 'skip' };

function lineOf(check, paint) {
  const colour = { pass: paint.green, fail: paint.red, skip: paint.yellow }[check.status];
  const mark = colour(MARKS[check.status].padEnd(4));
  const advice = check.advice ? `${check.advice[0].toUpperCase()}${check.advice.slice(1)}` : '';
  const tail = check.status === 'fail' ? `: ${check.fault}. ${advice}.` : '';
  return `  ${mark}  ${check.id.padEnd(7)}  ${check.text}${tail}`;
}

async function run(values, positionals, io) {
  const w = wiring(values, { required: true });
  const { list } = require('../..');
  const paint = painter(io.stdout, io.env);
  const shown = progress(io);
  const state = {
    w,
    signal: io.signal,
    radio: null,
    speed: null,
    plus: null,
    progress: (text) => shown.show(text),
  };
  const results = [];
  const out = (line) => {
    shown.clear();
    if (!values.json) io.stdout.write(`${line}\n`);
  };
  const irq = w.irq === null ? '' : `, IRQ GPIO${w.irq}`;
  out(`kavra doctor: CE GPIO${w.ce} on /dev/gpiochip${w.chip}, CSN ${w.csn} on /dev/spidev${w.bus}.${w.csn}${irq}, up to ${mhz(w.speed)}`);
  let stopped = false;
  try {
    state.devices = list();
    const usable = (id) => {
      const status = results.find((r) => r.id === id)?.status;
      return status === 'pass' || (id === 'bus' && state.speed !== null);
    };
    for (const check of CHECKS) {
      const missing = check.needs.filter((id) => !usable(id));
      let result;
      if (missing.length) {
        result = { status: 'skip', text: `needs ${join(missing)}` };
      } else {
        shown.show(`kavra doctor: ${check.id}…`);
        try {
          result = await check.run(state);
        } catch (error) {
          if (io.signal.aborted) result = null;
          else result = { status: 'fail', text: error.message, fault: `the ${check.id} check failed: ${error.message}`, advice: 'see the message' };
        }
        if (result === null || io.signal.aborted) {
          stopped = true;
          break;
        }
      }
      results.push({ id: check.id, fault: null, advice: null, ...result });
      out(lineOf(results.at(-1), paint));
    }
  } finally {
    closeRadio(state.radio);
    state.radio = null;
    shown.clear();
  }
  const failed = results.find((r) => r.status === 'fail');
  const verdict = stopped
    ? 'interrupted: the chip is powered down with CE low'
    : failed
      ? `${failed.fault}: ${failed.advice}`
      : `the board is sound: ${constructorCall(w)}`;
  if (values.json) {
    json(io, {
      wiring: w,
      checks: results,
      ok: !stopped && !failed,
      interrupted: stopped,
      verdict: stopped ? null : failed ? { check: failed.id, fault: failed.fault, advice: failed.advice } : null,
      spiSpeed: state.speed,
    });
  } else {
    out(`${stopped || failed ? paint.red('verdict') : paint.green('verdict')}: ${verdict}`);
  }
  if (stopped) return interrupted(io.signal);
  return failed ? EXIT.failed : EXIT.ok;
}

module.exports = {
  name: 'doctor',
  summary: 'checks the wiring and power of a transceiver, and says what to fix',
  usage,
  options: { ...WIRING_OPTIONS, json: { type: 'boolean' } },
  run,
  accessAdvice,
};
