'use strict';
// The simulator's share of a call: the SPI messages and CE writes a call
// makes, taken from the simulator's log, and replayed on the same
// descriptors by the benchmark's native loops. On a board that time is the
// kernel's SPI stack, so it is subtracted from a member's cost.

// The benchmark's board: two transceivers that talk (0.0 and 0.1), and two
// buses with nothing on them (1.0 and 1.1), the simulator's cheapest: no
// chip model answers.
const kTopology = {
  gpiochips: [{ number: 0, label: 'kavra-bench', lines: 58 }],
  radios: [
    { spidev: '0.0', ce: { line: 22 } },
    { spidev: '0.1', ce: { line: 24 } },
  ],
  buses: [
    { spidev: '1.0', floating: 0 },
    { spidev: '1.1', floating: 0 },
  ],
  busOverheadNs: 1000,
};

// A new Kavra and its descriptors (the simulator's numbers of its spidev and
// CE line handle), found as the descriptors it added.
function openRadio({ sim, kavra }, cePin, chipSelect, hardwareConfig) {
  const before = new Set(sim.openDescriptors().map((d) => d.fd));
  const radio = new kavra.Kavra(cePin, chipSelect, hardwareConfig);
  const added = sim.openDescriptors().filter((d) => !before.has(d.fd));
  const spiFd = added.find((d) => d.kind === 'spidev').fd;
  const ceFd = added.find((d) => d.kind === 'linehandle').fd;
  return { radio, spiFd, ceFd };
}

// The SPI messages, CE writes and sleeps of one call of `once`, from the log.
function hardwareTrace(sim, once) {
  sim.setLogging(true);
  sim.clearLog();
  once();
  const entries = sim.log();
  sim.setLogging(false);
  sim.clearLog();
  return entries
    .filter((e) => e.kind === 'spi' || e.kind === 'ce' || e.kind === 'sleep')
    .map((e) => (e.kind === 'spi' ? { kind: 'spi', device: e.device, tx: e.tx } : { kind: e.kind, value: e.value }));
}

const countOf = (trace, kind) => trace.filter((e) => e.kind === kind).length;

// CPU time per call the simulator spends on a trace, each message replayed
// `n` times from native code on the descriptors the member used.
function replayNs(tools, trace, spiFd, ceFd, n) {
  let ns = 0;
  for (const e of trace) {
    if (e.kind === 'spi') {
      const r = tools.spiLoop(spiFd, n, e.tx);
      if (r.failures) throw new Error('a replayed SPI message failed');
      ns += r.ns / n;
    } else if (e.kind === 'ce') {
      const r = tools.ceLoop(ceFd, n, e.value);
      if (r.failures) throw new Error('a replayed CE write failed');
      ns += r.ns / n;
    } else {
      throw new Error('a trace to replay has a sleep');
    }
  }
  return ns;
}

// Replays from JavaScript: a slot of the native tools holds the steps of
// one call, and replay(slot) performs them in one native call, so that the
// simulator's share is measured in the same setting as the member's (a
// JavaScript loop calling into native code).
const kEmptySlot = 15;

function prepareReplay(tools, slot, trace, spiFd, ceFd) {
  tools.prepareReplay(
    slot,
    trace.map((e) => (e.kind === 'spi' ? { fd: spiFd, tx: e.tx } : { fd: ceFd, ce: e.value })),
  );
}

// A loop of `n` replays of a slot, as a loop(target, n) for cpuPerCall.
function replayLoop(tools) {
  return (slot, n) => {
    let failed = 0;
    for (let i = 0; i < n; i++) failed += tools.replay(slot);
    if (failed) throw new Error('a replayed SPI message or CE write failed');
  };
}

module.exports = { kTopology, openRadio, hardwareTrace, countOf, replayNs, kEmptySlot, prepareReplay, replayLoop };
