'use strict';
// The commands the documents give, and a runner that runs them as written.
//
// Commands are the lines of the code blocks of README.md, docs/*.md and
// sim/README.md that start with a program a reader would type (npm, npx,
// node, kavra-sim, wireshark, ...), and the command lines of the examples'
// headers. Each has a place it runs in: a clone of the repository, or a
// project that depends on kavra. A line's own comment says which ("# in a
// clone ..."); else the command does (`npm run ...` exists in a clone only,
// node_modules/kavra/ in a project only, `npm install kavra` is a project's).
// The examples' headers are written for a project, and say that in a clone
// the path is examples/NAME.js: they run in both.
//
// Consecutive lines of a document that share an air (`--air NAME`) are one
// group: the programs of two terminals, started in the order written, each
// once the one before has printed its first line; a program that runs until
// stopped (a count of 0, `kavra listen` without --count) is then stopped
// with SIGINT, as Ctrl-C stops it. A transcript's `$ ` lines are commands,
// the lines a program printed are not. A command of the package's `kavra`
// command runs with the simulator preloaded, in place of a board.
//
//   documentCommands()          [{ where, line, text, context, group }]
//   notRun(command)             why a command is not run, or null
//   runCommands(commands, { cwd, env, context, tarball })
//                               runs them; resolves to the failures
//   commandEnv()                the environment they run in
//   APP                         the reader's app.js the documents run

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const DOCUMENTS = () => [
  'README.md',
  ...fs
    .readdirSync(path.join(ROOT, 'docs'))
    .filter((f) => f.endsWith('.md'))
    .sort()
    .map((f) => `docs/${f}`),
  'sim/README.md',
];
const PROGRAMS = /^(npm|npx|node|kavra|kavra-sim|wireshark|tshark|sudo|gpio\w+|python3|ls|cat)$/;
// A command that drives a board (the package's `kavra` command, not on the
// simulator's launcher): here the simulator stands in for the board.
const ON_A_BOARD = /^(npx kavra |node bin\/kavra\.js )/;
const TIMEOUT_MS = 60000;

function contextOf(text, comment) {
  if (/in a clone/.test(comment)) return 'clone';
  if (/in a project/.test(comment)) return 'project';
  if (/node_modules\/kavra\//.test(text) || /^npm (install|install-scripts approve) kavra\b/.test(text)) return 'project';
  // The `kavra` command by its name: the project's node_modules/.bin has it.
  if (/^npx kavra |^npx kavra-sim (--?\S+ (\S+ )?)*kavra /.test(text)) return 'project';
  return 'clone';
}

// A line of a transcript that a program printed ("kavra scan: 8 sweeps"),
// not one a reader types.
const printed = (text) =>
  text
    .split(/\s+/)
    .slice(0, 2)
    .some((word) => word.endsWith(':'));

// The commands of one Markdown file.
function markdownCommands(file) {
  const lines = fs.readFileSync(path.join(ROOT, file), 'utf8').split('\n');
  const commands = [];
  let fenced = false;
  let indented = false;
  let block = 0;
  for (const [i, line] of lines.entries()) {
    if (/^```/.test(line)) {
      fenced = !fenced;
      block++;
      continue;
    }
    const blank = line.trim() === '';
    const wasIndented = indented;
    indented = !fenced && /^ {4}/.test(line) && (indented || i === 0 || lines[i - 1].trim() === '');
    if (!blank && !indented && !fenced) continue;
    if (indented && !wasIndented) block++;
    if (blank || !(fenced || indented)) continue;
    // A transcript's prompt: the rest of the line is what the reader types.
    const [, text, comment = ''] = /^\s*(?:\$ )?(.*?)(?:\s{2,}#\s*(.*))?$/.exec(line);
    if (!PROGRAMS.test(text.split(/\s+/)[0]) || printed(text)) continue;
    commands.push({ where: `${file}:${i + 1}`, text, context: contextOf(text, comment), block: `${file}#${block}` });
  }
  return commands;
}

// The command lines of an example's header: the comment lines before the
// code that start with a program, their remarks (after two spaces) left
// out.
function exampleCommands(file) {
  const lines = fs.readFileSync(path.join(ROOT, file), 'utf8').split('\n');
  const commands = [];
  for (const [i, line] of lines.entries()) {
    if (i > 0 && !line.startsWith('//') && line.trim() !== '' && !line.startsWith("'use strict'")) break;
    const m = /^\/\/\s{2,}(\S.*?)(?:\s{2,}\S.*)?$/.exec(line);
    if (!m || !PROGRAMS.test(m[1].split(/\s+/)[0])) continue;
    commands.push({ where: `${file}:${i + 1}`, text: m[1].trim(), context: 'both', block: file });
  }
  return commands;
}

function documentCommands() {
  const examples = fs
    .readdirSync(path.join(ROOT, 'examples'))
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => `examples/${f}`);
  const commands = [...DOCUMENTS().flatMap(markdownCommands), ...examples.flatMap(exampleCommands)];
  // Consecutive commands of a document on one air: one group (the programs
  // of the terminals a passage names).
  let previous = null;
  for (const c of commands) {
    const air = /--air[= ](\S+)/.exec(c.text)?.[1];
    const file = c.where.replace(/:\d+$/, '');
    const joins = air && previous?.air === air && previous.file === file;
    c.group = joins ? previous.group : c.where;
    previous = air ? { air, file, group: c.group } : null;
  }
  return commands;
}

// Why a command is not run, or null. A synopsis ([OPTION], A|B) and a
// template (NAME, FILE) are no command; the rest is run.
function notRun({ text }) {
  if (/\[[^\]]*\]|\w\|\w/.test(text)) return 'a synopsis';
  if (/\b(NAME|FILE|COMMAND|ARGS|ROLE|COUNT)\b/.test(text)) return 'a template';
  if (/^wireshark\b/.test(text)) return 'a desktop program (the capture it opens is checked instead)';
  if (/(^|&& )npm test\b/.test(text)) return 'the test suite this check is part of';
  return null;
}

// The command's text for `context`: a header's project path is the clone's
// examples/ there; the package's name in `npm install kavra` is the tarball;
// an air's name gets this process's id, so that runs on one machine (other
// checkouts' test suites, a reader's own programs) never share an air.
function textFor(command, context, { tarball } = {}) {
  let text = command.text.replace(/--air([= ])([A-Za-z0-9._-]+)/g, (_, sep, name) => `--air${sep}${name}-docs-${process.pid}`);
  if (context === 'clone') text = text.replace(/node_modules\/kavra\/examples\//g, 'examples/');
  if (context === 'project' && tarball) text = text.replace(/^npm install kavra\b/, `npm install ${tarball}`);
  return text;
}

// The environment a reader's shell has: no simulator underneath, none of
// the variables of the npm run that started the tests, npm quiet about
// audits, funding and its own updates.
function commandEnv(env = process.env) {
  const out = {};
  for (const [key, value] of Object.entries(env)) {
    if (key === 'LD_PRELOAD' || key === 'INIT_CWD' || /^(npm_(package|lifecycle)_|KAVRA_SIM_)/.test(key)) continue;
    out[key] = value;
  }
  return { ...out, npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' };
}

// The reader's own program of the documents' `node app.js`: it opens the
// first radio of the default board and closes it.
const APP = "const { Kavra } = require('kavra');\nnew Kavra(22, 0).close();\nconsole.log('app: radio opened and closed');\n";

// A program that runs until stopped: a count of 0 (the examples), or no
// count at all where the command takes one (`kavra listen` without --count).
const untilStopped = (text) =>
  /\s0\s*&?\s*$/.test(text) || (/\bkavra (listen|pong|ble-scan)\b/.test(text) && !/--(count|seconds)\b/.test(text));

function start(text, cwd, env) {
  const child = spawn('sh', ['-c', text.replace(/\s*&\s*$/, '')], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const run = { text, child, output: '' };
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Ended meanwhile.
    }
  }, TIMEOUT_MS);
  run.firstOutput = new Promise((resolve) => {
    const take = (chunk) => {
      run.output += chunk;
      resolve();
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.once('close', resolve);
  });
  run.ended = new Promise((resolve) =>
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    }),
  );
  return run;
}

// The environment of a command that drives a board: the simulator of the
// package the command runs (the clone's, the project's installed one)
// preloaded, as the board it stands in for.
function onABoard(cwd, context, env) {
  const pkg = context === 'project' ? path.join(cwd, 'node_modules', 'kavra') : cwd;
  const library = [
    path.join(pkg, 'build', 'Release', 'kavra_sim.so'),
    path.join(pkg, 'prebuilds', `kavra_sim_control-linux-${process.arch}`, 'kavra_sim.so'),
  ].find((file) => fs.existsSync(file));
  return library ? { ...env, LD_PRELOAD: library } : env;
}

// Runs the commands for `context` in `cwd`, group after group (the groups
// share names of airs, so none runs beside another); resolves to the
// failures, each with where it was written, its text and its output.
async function runCommands(commands, { cwd, env, context, tarball }) {
  const failures = [];
  const groups = new Map();
  for (const c of commands) {
    if (notRun(c) || (c.context !== 'both' && c.context !== context)) continue;
    if (!groups.has(c.group)) groups.set(c.group, []);
    groups.get(c.group).push(c);
  }
  for (const group of groups.values()) {
    const runs = [];
    for (const c of group) {
      const run = start(textFor(c, context, { tarball }), cwd, ON_A_BOARD.test(c.text) ? onABoard(cwd, context, env) : env);
      run.command = c;
      runs.push(run);
      if (group.length > 1) await run.firstOutput;
    }
    // Those that run until stopped are stopped once the others are done.
    const stopped = runs.filter((r) => group.length > 1 && untilStopped(r.text));
    for (const r of runs.filter((x) => !stopped.includes(x))) await r.ended;
    for (const r of stopped) {
      try {
        process.kill(-r.child.pid, 'SIGINT');
      } catch {
        // It ended first: its exit status says how.
      }
    }
    for (const r of runs) {
      const { code, signal } = await r.ended;
      // A program stopped by Ctrl-C exits with 130; npx in front of it ends
      // by the SIGINT itself, which a shell reports as 130 too.
      const expected = stopped.includes(r) ? 130 : 0;
      if ((signal === 'SIGINT' ? 130 : code) !== expected) {
        failures.push(
          `${r.command.where} (in a ${context}): ${r.text}\n  exit ${code ?? signal}, not ${expected}\n  ${r.output.trim().split('\n').slice(-8).join('\n  ')}`,
        );
      }
    }
  }
  return failures;
}

module.exports = { documentCommands, notRun, runCommands, textFor, commandEnv, APP };
