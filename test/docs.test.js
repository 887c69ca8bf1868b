'use strict';
// Every command that README.md, docs/, sim/README.md and the examples'
// headers give runs as written: here those for a clone of the repository,
// in a copy of this one; those for a project that depends on kavra run in
// pack.test.js, on the packed tarball. The copy keeps the installed
// packages (nothing is fetched) and the build, in a folder of another depth:
// a clone moved elsewhere, whose makefiles name the headers by paths that
// no longer reach them, so the README's `npm install` must see that and
// build it afresh.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { ROOT, EMULATED, tempDir } = require('./helpers/process');
const { documentCommands, notRun, runCommands, commandEnv, APP } = require('./helpers/docs');

// Left out of the copy: what a clone does not have, or does not need here.
const NOT_COPIED = new Set(['.git', '.cache', 'prebuilds']);
const NOT_COPIED_UNDER = ['bench/build', 'bench/node_modules'].map((dir) => path.join(ROOT, dir));

const skip = EMULATED
  ? "the documents' commands run on the machine's own architecture"
  : /libasan|libtsan/.test(process.env.LD_PRELOAD ?? '')
    ? 'the commands run without the sanitizer: they check the documents, not the memory'
    : false;

test('the documents give commands for a clone and for a project, and say which', () => {
  const commands = documentCommands();
  const where = (file) => commands.filter((c) => c.where.startsWith(`${file}:`));
  for (const file of ['README.md', 'docs/capture.md', 'sim/README.md', 'examples/ping-pair.js', 'examples/ble-beacon.js']) {
    assert.ok(where(file).some((c) => !notRun(c)), `${file} has a command that runs`);
  }
  const find = (text) => commands.find((c) => c.text === text);
  for (const [text, context] of [
    ['npm install && npm run demo', 'clone'],
    ['npx kavra-sim node app.js', 'project'],
    ['npm run sim -- node app.js', 'clone'],
    ['npm install kavra', 'project'],
  ]) {
    assert.equal(find(text)?.context, context, text);
  }
  // The two programs of the documents' shared air are one group.
  const pair = commands.filter((c) => /ping-pair\.js (pong|ping) 5$/.test(c.text) && c.where.startsWith('docs/examples.md'));
  assert.equal(pair.length, 2);
  assert.equal(pair[0].group, pair[1].group);
});

test("the documents' commands for a clone run there as written", { skip }, async () => {
  const clone = path.join(tempDir('docs-clone'), 'moved', 'kavra');
  fs.mkdirSync(clone, { recursive: true });
  for (const entry of fs.readdirSync(ROOT)) {
    if (NOT_COPIED.has(entry)) continue;
    fs.cpSync(path.join(ROOT, entry), path.join(clone, entry), {
      recursive: true,
      preserveTimestamps: true,
      verbatimSymlinks: true,
      filter: (file) => !NOT_COPIED_UNDER.some((dir) => file === dir || file.startsWith(`${dir}${path.sep}`)),
    });
  }
  fs.writeFileSync(path.join(clone, 'app.js'), APP);
  const failures = await runCommands(documentCommands(), { cwd: clone, env: commandEnv(), context: 'clone' });
  assert.deepEqual(failures, [], `\n${failures.join('\n\n')}`);
  // What the documents open in Wireshark was written.
  assert.ok(fs.statSync(path.join(clone, 'beacon.pcapng')).size > 0, 'beacon.pcapng was written');
});
