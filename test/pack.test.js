'use strict';
// The package as a user gets it: `npm pack`, then `npm install` of the
// tarball into an empty project (which builds the module and the simulator
// and fetches node-addon-api from the registry), then an example run from
// that project with `npx kavra-sim node ...` (this Node.js in place of `node`).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// Starts children (node:child_process, in helpers/process.js): scripts/valgrind.js leaves this file out.
const { ROOT, run: runProgram, tempDir } = require('./helpers/process');

const NPM = process.platform === 'win32' ? 'npm.cmd' : 'npm';

// npm as a user runs it: without the simulator underneath and without the
// variables of the npm run that started the tests.
function clean(env) {
  const out = {};
  for (const [key, value] of Object.entries(env)) {
    if (key === 'LD_PRELOAD' || key === 'INIT_CWD' || /^npm_(package|lifecycle)_/.test(key)) continue;
    out[key] = value;
  }
  // node-gyp builds with every core.
  out.JOBS = 'max';
  return out;
}

function run(command, args, cwd) {
  const r = runProgram(command, args, { cwd, env: clean(process.env), timeout: 600000 });
  assert.equal(r.status, 0, `${command} ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

test('npm pack yields a tarball that installs, builds and runs an example', async (t) => {
  const dir = tempDir('pack');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const [packed] = JSON.parse(run(NPM, ['pack', '--json', '--pack-destination', dir], ROOT));
  const tarball = path.join(dir, packed.filename);

  await t.test('the tarball holds what a user needs and nothing of the repository', () => {
    const files = packed.files.map((f) => f.path);
    for (const needed of [
      'package.json',
      'index.js',
      'index.d.ts',
      'binding.gyp',
      'docs/api.md',
      'sim/include/kavra_sim.h',
      'sim/index.js',
      'sim/index.d.ts',
      'sim/bin/kavra-sim.js',
      'sim/preload/air_tap.cpp',
      'src/node/module.cpp',
      'examples/ping-pair.js',
      'examples/lib/board.js',
      'README.md',
      'CHANGELOG.md',
      'LICENSE',
    ]) {
      assert.ok(files.includes(needed), `${needed} is packed`);
    }
    const unwanted = files.filter((f) => /^(test|bench|build|node_modules|\.ci|\.git)\//.test(f));
    assert.deepEqual(unwanted, []);
  });

  await t.test('it installs into an empty project and an example runs there on the simulator', () => {
    const project = path.join(dir, 'app');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', private: true }));
    run(NPM, ['install', '--no-audit', '--no-fund', tarball], project);
    // The example as a user copies it out of the package.
    fs.cpSync(path.join(project, 'node_modules', 'kavra', 'examples'), path.join(project, 'examples'), {
      recursive: true,
    });
    const out = run('npx', ['--no-install', 'kavra-sim', process.execPath, 'examples/ping-pair.js', 'both', '2'], project);
    assert.match(out, /^ping 1: "pong 1" after [\d.]+ ms \(virtual\)$/m);
    assert.match(out, /^ping: 2 of 2 answered$/m);
    // The types are found through the package's exports.
    const types = JSON.parse(fs.readFileSync(path.join(project, 'node_modules', 'kavra', 'package.json'))).exports;
    assert.equal(types['.'].types, './index.d.ts');
    assert.equal(types['./sim'].types, './sim/index.d.ts');
  });
});
