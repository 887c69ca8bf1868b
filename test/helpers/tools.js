'use strict';
// Standard tools for the tests that try the simulator the way users debug a
// board: Debian's gpiod and python3-spidev from .cache/tools (fetched by
// `node scripts/tools.js`), else from the machine. A tool that is missing
// fails the test with what to run, never passes it silently.

const fs = require('node:fs');
const path = require('node:path');

const { folder, kTriplet } = require('../../scripts/tools');
const { onPath } = require('./process');

const HINT = 'run `node scripts/tools.js` (it unpacks Debian\'s gpiod and python3-spidev into .cache/tools)';


// The unpacked packages' libraries, ahead of the machine's.
function libraryEnv(env = process.env) {
  const lib = path.join(folder(), 'usr', 'lib', kTriplet[process.arch]);
  return { ...env, LD_LIBRARY_PATH: [lib, env.LD_LIBRARY_PATH].filter(Boolean).join(path.delimiter) };
}

// { file, env } that runs one of gpiod's programs; throws saying what to
// install when it is not found.
function gpiodTool(name, env = process.env) {
  const cached = path.join(folder(), 'usr', 'bin', name);
  if (fs.existsSync(cached)) return { file: cached, env: libraryEnv(env) };
  const installed = onPath(name);
  if (installed) return { file: installed, env: { ...env } };
  throw new Error(`${name} not found: ${HINT}, or install Debian's gpiod package`);
}

// gpioinfo's line, as libgpiod 1.6 formats it: `consumer` null for an
// unused line, `flags` the bracket's words after "used".
function gpioinfoLine(offset, name, consumer, direction, active, flags = []) {
  const quote = (s) => `"${s}"`;
  const used = consumer !== null;
  const bracket = used || flags.length ? `[${[...(used ? ['used'] : []), ...flags].join(' ')}]` : '';
  return `\tline ${String(offset).padStart(3)}: ${quote(name).padStart(12)} ${
    (used ? quote(consumer) : 'unused').padStart(12)} ${`${direction} `.padStart(8)}${
    `${active} `.padStart(13)}${bracket}`;
}

// Python's interpreter leaves blocks unreachable at exit on purpose (it
// does not tear down every object), which LeakSanitizer reports in the
// sanitizer run; they are not ours, and the simulator's library is checked
// for leaks by the suite's own processes. Python runs without leak checks.
function withoutLeakChecks(env) {
  if (!env.ASAN_OPTIONS) return env;
  const options = env.ASAN_OPTIONS.split(':').filter((o) => o && !o.startsWith('detect_leaks='));
  return { ...env, ASAN_OPTIONS: [...options, 'detect_leaks=0'].join(':') };
}

// { file, env } of a Python 3 that imports spidev: Debian's python3 with the
// unpacked python3-spidev on its path.
function pythonWithSpidev(env = withoutLeakChecks(process.env)) {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : onPath('python3');
  if (!python) throw new Error(`python3 not found: install Debian's python3`);
  const dist = path.join(folder(), 'usr', 'lib', 'python3', 'dist-packages');
  if (fs.existsSync(path.join(dist))) {
    return { file: python, env: { ...env, PYTHONPATH: [dist, env.PYTHONPATH].filter(Boolean).join(path.delimiter) } };
  }
  return { file: python, env: { ...env }, hint: `the spidev module not found: ${HINT}, or install python3-spidev` };
}

module.exports = { gpioinfoLine, gpiodTool, pythonWithSpidev, HINT };
