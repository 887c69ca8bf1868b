'use strict';
// The event loop's side of the asynchronous tests.
//
//   program(source)    a temporary .js file holding source, and its removal:
//                      { file, remove() }
//
// The simulator's chips keep the program's time by themselves: no test moves
// the clock for them, as no program on a board would.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function program(source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-loop-'));
  const file = path.join(dir, 'program.js');
  fs.writeFileSync(file, source);
  return { file, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { program };
