'use strict';
// What every benchmark family shares: the command line, the benchmark's
// add-ons and their build, the restart on the simulator, rounds and
// medians, the quiet rounds, the choice of processor, and the budgets with
// the exit status.
//
// A family is a module with
//   name      a short name (the key of its record in the JSON line)
//   title     the heading of its section
//   options   its own command-line options and their defaults
//   addons    true when it needs the benchmark's add-ons
//   run(ctx)  measures, prints its section and checks its budgets through
//             ctx.check; returns (or resolves to) its record
// and `main(families)` runs them one after another. Started outside the
// simulator, main builds the add-ons (npm run build in bench/) and restarts
// the script through kavra-sim.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kRoot = path.join(__dirname, '..');
const kAddons = path.join(__dirname, 'build', 'Release');
const kAddonNames = ['kavra_bench_baseline.node', 'kavra_bench_driver.node', 'kavra_bench_spidev.node', 'kavra_bench_binding.node', 'spi_messages'];
const kRestarted = 'KAVRA_BENCH_ON_SIMULATOR';
// The exit status: 0 every budget met, 1 a budget missed, 2 a bad command
// line, 3 a benchmark that could not run (a build, an exception, a signal).
const kCouldNotRun = 3;

// ---- The command line ----

// Options every timed family (one that needs the add-ons) shares: the
// rounds of a run, the calls of a loop, and a processor to keep the whole
// run on (-1: the fastest each round).
const kTimedOptions = { rounds: 61, calls: 20000, cpu: -1 };
const kLeast = { cpu: 0 };

// --readme (not a number) writes the run's report into bench/README.md.
function options(families, script) {
  const shared = families.some((f) => f.addons) ? kTimedOptions : {};
  const defaults = Object.assign({}, shared, ...families.map((f) => f.options ?? {}));
  const usage = `usage: node ${path.relative(kRoot, script)} [--readme] ${Object.keys(defaults)
    .map((key) => `[--${key} N]`)
    .join(' ')}`;
  const o = { ...defaults, readme: process.argv.includes('--readme') };
  const argv = process.argv.slice(2).filter((arg) => arg !== '--readme');
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = Number(argv[i + 1]);
    if (!argv[i].startsWith('--') || !(key in o) || !Number.isInteger(value) || value < (kLeast[key] ?? 1)) {
      console.error(usage);
      process.exit(2);
    }
    o[key] = value;
  }
  return o;
}

// ---- Outside the simulator: build, then restart on it ----

function newestSource() {
  let newest = 0;
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(cpp|hpp|gyp)$/.test(entry.name)) newest = Math.max(newest, fs.statSync(full).mtimeMs);
    }
  };
  for (const dir of ['bench/native', 'src/radio', 'src/linux']) walk(path.join(kRoot, dir));
  return Math.max(newest, fs.statSync(path.join(__dirname, 'binding.gyp')).mtimeMs);
}

function addonsCurrent() {
  try {
    const built = kAddonNames.map((name) => fs.statSync(path.join(kAddons, name)).mtimeMs);
    return Math.min(...built) >= newestSource();
  } catch {
    return false;
  }
}

// The environment of a build: without the simulator's preload library (a
// build started on the simulator must see the real system), with the
// Node.js headers from npm's nodedir setting as the package's own build
// takes them, or the system's when that is unset and they are installed.
function buildEnvironment() {
  const env = { ...process.env };
  const kept = (env.LD_PRELOAD ?? '').split(/[:\s]+/).filter((entry) => entry && !entry.includes('kavra_sim'));
  if (kept.length) env.LD_PRELOAD = kept.join(':');
  else delete env.LD_PRELOAD;
  if (!env.npm_config_nodedir && fs.existsSync('/usr/include/node')) env.npm_config_nodedir = '/usr';
  if (!env.JOBS) env.JOBS = String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length));
  return env;
}

function buildAddons() {
  if (addonsCurrent()) return;
  console.log('building the benchmark add-ons (bench/build) ...');
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const r = spawnSync(npm, ['run', '--silent', 'build'], { cwd: __dirname, env: buildEnvironment(), encoding: 'utf8' });
  if (r.status !== 0) {
    process.stderr.write(r.stdout ?? '');
    process.stderr.write(r.stderr ?? '');
    console.error('bench: building the benchmark add-ons failed');
    process.exit(kCouldNotRun);
  }
}

// The simulator's control API, or null outside the simulator.
function loadSimulator() {
  try {
    return require('../sim');
  } catch (err) {
    if (err.code !== 'KAVRA_SIM_NOT_LOADED' || process.env[kRestarted]) throw err;
    return null;
  }
}

function restartOnSimulator(script) {
  const launcher = path.join(kRoot, 'sim', 'bin', 'kavra-sim.js');
  const args = [launcher, process.execPath, script, ...process.argv.slice(2)];
  const r = spawnSync(process.execPath, args, { stdio: 'inherit', env: { ...process.env, [kRestarted]: '1' } });
  process.exit(r.status ?? kCouldNotRun);
}

const loadAddon = (name) => require(path.join(kAddons, name));

// ---- Rounds and medians ----

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// The rounds measured while the machine ran at full speed: those whose
// baseline came within 10 % of the run's fastest baseline (at least
// kMinQuiet rounds, the fastest first). Noise only ever adds time, and on
// a disturbed processor it adds more to a member, with the simulator's
// larger working set behind it, than to the small baseline, so such a
// round overstates a ratio.
const kQuietMargin = 1.1;
const kMinQuiet = 7;
function quietRounds(baseNs) {
  const order = baseNs.map((_, i) => i).sort((a, b) => baseNs[a] - baseNs[b]);
  const limit = baseNs[order[0]] * kQuietMargin;
  const quiet = order.filter((i) => baseNs[i] <= limit);
  return quiet.length >= kMinQuiet ? quiet : order.slice(0, kMinQuiet);
}
const medianOf = (values, rounds) => median(rounds.map((i) => values[i]));
const fixed = (x, digits = 2) => Number(x.toFixed(digits));

// ---- The baseline and the clock ----

// Loops of the baseline add-on's getter and method, one function each so
// that each call site stays monomorphic.
const baseLoops = {
  getter: (b, n) => {
    let x = 0;
    for (let i = 0; i < n; i++) x = b.value;
    return x;
  },
  method: (b, n) => {
    let x = 0;
    for (let i = 0; i < n; i++) x = b.get();
    return x;
  },
};

// Thread CPU time per call of `loop(target, n)`.
function cpuPerCall(tools, loop, target, n) {
  const t0 = tools.threadCpuNs();
  loop(target, n);
  return (tools.threadCpuNs() - t0) / n;
}

// ---- The processor ----

// Processors of a shared or virtual machine do not all run at the same
// speed, and which are slow changes from second to second (a busy
// neighbour on the same core takes part of it). A call with a larger
// working set, the member and the simulator together, loses more on a slow
// one than the small baseline does: a ratio measured there comes out higher
// by up to 0.3. So before each round the benchmark moves to the processor
// where a short probe of the baseline runs fastest (or stays on the one
// asked for with --cpu).
function processorChooser(o, tools) {
  const use = { rounds: new Map(), fastestNs: Infinity, slowestNs: 0 };
  let probe = null;
  const pinFastest = () => {
    if (o.cpu >= 0) return; // pinned once, at the start
    probe ??= new tools.Baseline();
    const calls = 5000;
    let fastest = null;
    for (const cpu of tools.allowedCpus()) {
      if (!tools.pinToCpu(cpu)) continue;
      baseLoops.getter(probe, calls);
      const ns = Math.min(cpuPerCall(tools, baseLoops.getter, probe, calls), cpuPerCall(tools, baseLoops.getter, probe, calls));
      use.slowestNs = Math.max(use.slowestNs, ns);
      if (!fastest || ns < fastest.ns) fastest = { cpu, ns };
    }
    if (!fastest) return; // no processor can be chosen: wherever the system runs it
    tools.pinToCpu(fastest.cpu);
    use.fastestNs = Math.min(use.fastestNs, fastest.ns);
    use.rounds.set(fastest.cpu, (use.rounds.get(fastest.cpu) ?? 0) + 1);
  };
  const record = () => {
    if (o.cpu >= 0) return { asked: o.cpu };
    const used = [...use.rounds.entries()].sort((a, b) => b[1] - a[1]).map(([cpu, n]) => `CPU ${cpu} ${n}x`);
    return { used: used.join(', '), fastestNs: fixed(use.fastestNs), slowestNs: fixed(use.slowestNs) };
  };
  return { pinFastest, record, chosen: () => use.rounds.size > 0 };
}

// ---- The report ----

// bench/README.md's generated section: between these two lines, the report
// of the last `npm run bench:readme`, as the run printed it.
const kReadme = path.join(__dirname, 'README.md');
const kBegin = '<!-- The figures below are written by `npm run bench:readme`; edits here are lost. -->';
const kEnd = '<!-- End of the figures written by `npm run bench:readme`. -->';

// Every line the run prints, kept for the generated section.
function recordOutput() {
  const lines = [];
  const log = console.log;
  console.log = (...args) => {
    lines.push(args.join(' '));
    log(...args);
  };
  return lines;
}

function writeReadme(lines, failures) {
  const text = fs.readFileSync(kReadme, 'utf8');
  const begin = text.indexOf(kBegin);
  const end = text.indexOf(kEnd);
  if (begin < 0 || end < begin) throw new Error(`bench/README.md has no generated section (the lines ${kBegin} and ${kEnd})`);
  const report = lines.filter((line) => !line.startsWith('{')).join('\n').replace(/\n{3,}/g, '\n\n').trim();
  const when = new Date().toISOString().slice(0, 10);
  const verdict = failures.length ? `${failures.length} budget(s) missed` : 'every budget met';
  const section = [
    kBegin,
    '',
    `The report of one \`npm run bench\` (${when}, ${verdict}; load average ${os
      .loadavg()
      .map((x) => x.toFixed(1))
      .join(' ')} at its end):`,
    '',
    '```text',
    report,
    '```',
    '',
    kEnd,
  ].join('\n');
  fs.writeFileSync(kReadme, text.slice(0, begin) + section + text.slice(end + kEnd.length));
  process.stderr.write('bench: the figures in bench/README.md are this run\'s\n');
}

function machine() {
  let cpu = 'unknown';
  try {
    const line = fs.readFileSync('/proc/cpuinfo', 'utf8').split('\n').find((l) => l.startsWith('model name'));
    if (line) cpu = line.split(':')[1].trim();
  } catch {
    // not Linux: left unknown
  }
  return { nproc: os.availableParallelism?.() ?? os.cpus().length, cpu, kernel: os.release(), node: process.version };
}

// Runs the families in order on the simulator and exits 1 when a budget is
// missed. `script` is the file to restart through kavra-sim.
async function main(families, script = require.main.filename) {
  const o = options(families, script);
  const printed = o.readme ? recordOutput() : null;
  const needsAddons = families.some((f) => f.addons);
  let sim = loadSimulator();
  if (needsAddons) buildAddons();
  if (!sim) restartOnSimulator(script);
  sim.setLogging(false);

  const ctx = { o, sim, kavra: require('..'), check: null };
  if (needsAddons) {
    ctx.tools = loadAddon('kavra_bench_baseline.node');
    ctx.probe = loadAddon('kavra_bench_driver.node');
    ctx.spidev = loadAddon('kavra_bench_spidev.node');
    if (o.cpu >= 0 && !ctx.tools.pinToCpu(o.cpu)) {
      console.error(`bench: cannot run on processor ${o.cpu}`);
      process.exit(2);
    }
    const chooser = processorChooser(o, ctx.tools);
    ctx.pinFastestCpu = chooser.pinFastest;
    ctx.processors = chooser;
  }

  const failures = [];
  ctx.check = (ok, text) => {
    console.log(`  ${ok ? 'ok  ' : 'MISS'} ${text}`);
    if (!ok) failures.push(text);
  };

  const m = machine();
  console.log(`machine: ${m.nproc} CPUs, ${m.cpu}, Linux ${m.kernel}, Node.js ${m.node}`);
  if (needsAddons) {
    console.log(
      `thread CPU time, ${o.rounds} rounds; each figure the median of the quiet rounds` +
        ` (the baseline within ${Math.round((kQuietMargin - 1) * 100)} % of its fastest)`,
    );
  }

  const records = { machine: m, options: o };
  for (const [i, family] of families.entries()) {
    console.log(`\n${families.length > 1 ? `${i + 1}. ` : ''}${family.title}`);
    records[family.name] = await family.run(ctx);
  }

  if (ctx.processors) {
    m.cpus = ctx.processors.record();
    if (o.cpu >= 0) console.log(`\non CPU ${o.cpu}, as asked`);
    else if (ctx.processors.chosen()) {
      console.log(
        `\neach round on the CPU where a baseline call was fastest just before it: ${m.cpus.used}` +
          ` (a baseline call ${m.cpus.fastestNs} ns on the fastest, ${m.cpus.slowestNs} ns on the slowest probed)`,
      );
    }
  }
  console.log(JSON.stringify(records));
  if (printed) writeReadme(printed, failures);
  if (failures.length) {
    console.log(`\n${failures.length} budget(s) missed`);
    process.exit(1);
  }
}

// For a family's own file: `node bench/FAMILY.js` runs that family alone.
function runAlone(family, mod) {
  if (require.main !== mod) return;
  main([family], mod.filename).catch((err) => {
    console.error(`bench: ${err.stack ?? err.message}`);
    process.exit(kCouldNotRun);
  });
}

module.exports = { kCouldNotRun, main, runAlone, median, medianOf, quietRounds, fixed, baseLoops, cpuPerCall };
