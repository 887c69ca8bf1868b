'use strict';
// Runs the fault sweep of one printing member of the table in a process of
// its own, so that its reports can be told apart: each call's output is
// preceded by a line "@@ NAME" (see reliability-sweep.js). The outcome is
// the last line on stderr, as JSON: { swept } or { error }.
//
//   kavra-sim node reliability-sweep-child.js CASE_NAME

const fs = require('node:fs');
const { CHIP_MEMBERS, caseName } = require('./reliability-members');
const { sweep } = require('./reliability-sweep');

const entry = CHIP_MEMBERS.find((e) => caseName(e) === process.argv[2]);
try {
  if (!entry) throw new Error(`no member ${process.argv[2]} in the table`);
  const swept = sweep(entry, (name) => fs.writeSync(1, `@@ ${name}\n`));
  fs.writeSync(2, `${JSON.stringify({ swept })}\n`);
} catch (error) {
  fs.writeSync(2, `${JSON.stringify({ error: error.stack ?? String(error) })}\n`);
  process.exitCode = 1;
}
