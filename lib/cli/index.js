'use strict';
// The `kavra` command: `kavra SUBCOMMAND [OPTIONS]`, one module per
// subcommand beside this one. main() resolves with the exit status; bin/
// turns Ctrl-C and SIGTERM into the abort of io.signal.

const { parseArgs } = require('node:util');

const { EXIT, UsageError } = require('./common');

const SUBCOMMANDS = ['list', 'doctor', 'scan', 'listen', 'send', 'ping', 'pong', 'ble-scan'].map((name) =>
  require(`./${name}`),
);

function overview() {
  const width = Math.max(...SUBCOMMANDS.map((s) => s.name.length));
  return `Usage: kavra SUBCOMMAND [OPTIONS]

First contact with an nKavraL01(+) transceiver on this board:

${SUBCOMMANDS.map((s) => `  ${s.name.padEnd(width)}  ${s.summary}`).join('\n')}

Run \`kavra SUBCOMMAND --help\` for its options. On a new board, start with
\`kavra doctor --ce N --csn C\`. Exit status: 0 when all is well, 1 when not,
2 for a bad command line.
`;
}

function usageOf(subcommand) {
  return `Usage: kavra ${subcommand.name} ${subcommand.usage.trim()}\n`;
}

function version() {
  return `${require('../../package.json').version}\n`;
}

async function main(argv, io) {
  const [name, ...rest] = argv;
  if (name === undefined || name === '--help' || name === '-h' || name === 'help') {
    const wanted = name === 'help' ? SUBCOMMANDS.find((s) => s.name === rest[0]) : undefined;
    io.stdout.write(wanted ? usageOf(wanted) : overview());
    return name === undefined ? EXIT.usage : EXIT.ok;
  }
  if (name === '--version' || name === '-v') {
    io.stdout.write(version());
    return EXIT.ok;
  }
  const subcommand = SUBCOMMANDS.find((s) => s.name === name);
  if (subcommand === undefined) {
    io.stderr.write(`kavra: unknown subcommand '${name}'; run \`kavra --help\` for the list\n`);
    return EXIT.usage;
  }
  let parsed;
  try {
    parsed = parseArgs({
      args: rest,
      options: { ...subcommand.options, help: { type: 'boolean', short: 'h' } },
      allowPositionals: subcommand.positionals !== undefined,
      strict: true,
    });
    if (parsed.values.help) {
      io.stdout.write(usageOf(subcommand));
      return EXIT.ok;
    }
    const count = parsed.positionals.length;
    const [least, most] = subcommand.positionals ?? [0, 0];
    if (count < least || count > most) {
      throw new UsageError(most === 0 ? `takes no arguments, got '${parsed.positionals[0]}'` : 'wrong number of arguments');
    }
    return await subcommand.run(parsed.values, parsed.positionals, io);
  } catch (error) {
    if (!(error instanceof UsageError) && !(error.code ?? '').startsWith('ERR_PARSE_ARGS')) throw error;
    io.stderr.write(`kavra ${name}: ${error.message}\nRun \`kavra ${name} --help\` for its options.\n`);
    return EXIT.usage;
  }
}

module.exports = { main, SUBCOMMANDS };
