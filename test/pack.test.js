'use strict';
// The package as a user gets it: `npm pack` (which builds the prebuilt
// binaries, here this machine's alone), then `npm install` of the tarball
// into an empty project on a machine without a compiler, which takes the
// prebuilt binaries, and into one that builds from source; an example runs
// from each project on the simulator, as `npx kavra-sim node ...` runs it.
// On another architecture (the arch runner) npm itself is the machine's own,
// asked for the target's binaries, and the example runs on the target's
// Node.js. The tarball of every architecture is checked by CI (.ci/run),
// which has the cross compilers.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, EMULATED, run: runProgram, node, onPath, tempDir } = require('./helpers/process');
const { documentCommands, runCommands, commandEnv, APP } = require('./helpers/docs');

const NPM = process.platform === 'win32' ? 'npm.cmd' : 'npm';

// The binaries of the architecture under test, as pkg-prebuilds lays them out.
const PREBUILT = [
  `prebuilds/kavra-linux-${process.arch}/node-napi-v8.node`,
  `prebuilds/kavra_sim_control-linux-${process.arch}/kavra_sim.so`,
  `prebuilds/kavra_sim_control-linux-${process.arch}/node-napi-v8.node`,
];

// npm as a user runs it: without the simulator underneath and without the
// variables of the npm run that started the tests, asked for this
// architecture's binaries.
function clean(env) {
  const out = {};
  for (const [key, value] of Object.entries(env)) {
    if (key === 'LD_PRELOAD' || key === 'INIT_CWD' || /^npm_(package|lifecycle)_/.test(key)) continue;
    out[key] = value;
  }
  if (EMULATED) out.npm_config_arch = process.arch;
  // node-gyp builds with every core.
  out.JOBS = 'max';
  return out;
}

function run(command, args, cwd, env = clean(process.env)) {
  const r = runProgram(command, args, { cwd, env, timeout: 600000 });
  assert.equal(r.status, 0, `${command} ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A PATH of node, npm, npx and sh alone: no compiler, no make, no python.
function pathWithoutCompilers(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  // Under an emulator the test runs on the target's Node.js; npm runs on the
  // machine's own.
  const nodeOnPath = EMULATED ? onPath('node') : process.execPath;
  for (const [name, file] of [['node', nodeOnPath], ['npm', onPath('npm')], ['npx', onPath('npx')], ['sh', onPath('sh')]]) {
    assert.ok(file, `${name} is on PATH`);
    fs.symlinkSync(fs.realpathSync(file), path.join(bin, name));
  }
  for (const tool of ['cc', 'gcc', 'g++', 'c++', 'make', 'python3']) {
    assert.equal(runProgram(tool, ['--version'], { env: { PATH: bin } }).error?.code, 'ENOENT');
  }
  return bin;
}

function newProject(dir, name) {
  const project = path.join(dir, name);
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name, private: true }));
  return project;
}

// The example as a user copies it out of the package, started as
// `npx kavra-sim node examples/ping-pair.js both 2` starts it.
function runExample(project) {
  fs.cpSync(path.join(project, 'node_modules', 'kavra', 'examples'), path.join(project, 'examples'), {
    recursive: true,
  });
  const launcher = path.join(project, 'node_modules', '.bin', 'kavra-sim');
  const r = node([launcher, 'node', 'examples/ping-pair.js', 'both', '2'], { cwd: project, env: clean(process.env) });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /^ping 1: "pong 1" after [\d.]+ ms$/m);
  assert.match(r.stdout, /^ping: 2 of 2 answered$/m);
  // The kavra command is installed, and diagnoses the simulator's sound board.
  const command = path.join(project, 'node_modules', '.bin', 'kavra');
  assert.equal(fs.realpathSync(command), path.join(fs.realpathSync(project), 'node_modules', 'kavra', 'bin', 'kavra.js'));
  const doctor = node([launcher, 'node', command, 'doctor', '--ce', '22', '--csn', '0', '--irq', '23'], {
    cwd: project,
    env: clean(process.env),
  });
  assert.equal(doctor.status, 0, doctor.stdout + doctor.stderr);
  assert.match(doctor.stdout, /^verdict: the board is sound: new Kavra\(22, 0, \{ irqPin: 23 \}\)$/m);
}

// Which files the installed package loads, as its loader says.
function loaded(project) {
  const code = `const b = require(${JSON.stringify(path.join(project, 'node_modules', 'kavra', 'lib', 'binaries.js'))});
    process.stdout.write(JSON.stringify([b.addon(), b.preload(), b.control()]))`;
  const r = node(['-e', code], { cwd: project, env: clean(process.env) });
  assert.equal(r.status, 0, r.stderr);
  const pkg = path.join(project, 'node_modules', 'kavra');
  return JSON.parse(r.stdout).map((file) => path.relative(pkg, file));
}

test('npm pack yields a tarball that installs with prebuilt binaries or from source, and runs an example', async (t) => {
  const dir = tempDir('pack');

  // The prebuilt binaries of this architecture alone, with the compiler's own
  // C library: no cross compiler and no Debian package needed.
  const env = { ...clean(process.env), KAVRA_PREBUILD_ARCH: process.arch };
  const [packed] = JSON.parse(run(NPM, ['pack', '--json', '--pack-destination', dir], ROOT, env));
  const tarball = path.join(dir, packed.filename);

  await t.test('the tarball holds the sources, the prebuilt binaries and nothing of the repository', () => {
    const files = packed.files.map((f) => f.path);
    for (const needed of [
      'package.json',
      'index.js',
      'index.mjs',
      'index.d.ts',
      'lib/binaries.js',
      'lib/node-command.js',
      'lib/list.js',
      'lib/cli/doctor.js',
      'bin/kavra.js',
      'binding.gyp',
      'docs/api.md',
      'sim/include/kavra_sim.h',
      'sim/index.js',
      'sim/index.d.ts',
      'sim/bin/kavra-sim.js',
      'sim/lib/air.js',
      'sim/include/kavra_sim.h',
      'sim/preload/api.cpp',
      'sim/control/control.cpp',
      'third_party/nlohmann/json.hpp',
      'third_party/nlohmann/LICENSE.MIT',
      'src/node/module.cpp',
      'examples/ping-pair.js',
      'examples/lib/board.js',
      'README.md',
      'CHANGELOG.md',
      'LICENSE',
    ]) {
      assert.ok(files.includes(needed), `${needed} is packed`);
    }
    assert.deepEqual(files.filter((f) => f.startsWith('prebuilds/')).sort(), PREBUILT);
    const unwanted = files.filter((f) => /^(test|bench|build|node_modules|\.ci|\.git|\.cache)\//.test(f));
    assert.deepEqual(unwanted, []);
  });

  await t.test('with a prebuilt binary for this machine it installs without a compiler and runs', () => {
    const project = newProject(dir, 'app');
    run(NPM, ['install', '--no-audit', '--no-fund', tarball], project, { ...clean(process.env), PATH: pathWithoutCompilers(dir) });
    assert.equal(fs.existsSync(path.join(project, 'node_modules', 'kavra', 'build')), false, 'nothing was built');
    assert.deepEqual(loaded(project), PREBUILT);
    runExample(project);
    // The types are found through the package's exports.
    const exports = JSON.parse(fs.readFileSync(path.join(project, 'node_modules', 'kavra', 'package.json'))).exports;
    assert.equal(exports['.'].types, './index.d.ts');
    assert.equal(exports['./sim'].types, './sim/index.d.ts');

    // With its binaries gone, loading it says what is missing and what to run.
    fs.rmSync(path.join(project, 'node_modules', 'kavra', 'prebuilds'), { recursive: true });
    const r = node(['-e', "try { require('kavra') } catch (e) { console.log(e.code, e.message) }"], {
      cwd: project,
      env: clean(process.env),
    });
    assert.match(r.stdout, new RegExp(`^KAVRA_NO_BINARY kavra: no kavra.node for linux-${process.arch}: neither built`));
    assert.match(r.stdout, /Run `npm rebuild kavra`/);
  });

  await t.test('built from source (the packed sources alone), the package loads what it built', () => {
    const project = newProject(dir, 'built');
    // Asked for in the environment: npm 11 warns of an unknown setting
    // given as --build-from-source.
    const env = { ...clean(process.env), KAVRA_BUILD_FROM_SOURCE: '1' };
    const r = runProgram(NPM, ['install', '--no-audit', '--no-fund', tarball], { cwd: project, env, timeout: 600000 });
    assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
    assert.doesNotMatch(r.stderr, /Unknown (cli|env) config "(--)?build[-_]from[-_]source"/);
    assert.deepEqual(loaded(project), [
      'build/Release/kavra.node',
      'build/Release/kavra_sim.so',
      'build/Release/kavra_sim_control.node',
    ]);
    runExample(project);
  });

  // The project of a reader of the documents: `npm install kavra` (the
  // tarball here) first, then the rest as written.
  const docs = EMULATED
    ? "the documents' commands run on the machine's own architecture"
    : /libasan|libtsan/.test(process.env.LD_PRELOAD ?? '')
      ? 'the commands run without the sanitizer: they check the documents, not the memory'
      : false;
  await t.test("the documents' commands for a project that depends on kavra run there as written", { skip: docs }, async () => {
    const project = newProject(dir, 'reader');
    fs.writeFileSync(path.join(project, 'app.js'), APP);
    const failures = await runCommands(documentCommands(), { cwd: project, env: commandEnv(), context: 'project', tarball });
    assert.deepEqual(failures, [], `\n${failures.join('\n\n')}`);
    assert.ok(fs.statSync(path.join(project, 'beacon.pcapng')).size > 0, 'beacon.pcapng was written');
  });

  await t.test('without a binary or the tools to build one, the install fails with one message that says what to do', () => {
    const bin = pathWithoutCompilers(tempDir('pack-no-tools'));
    for (const { name, env, why } of [
      {
        name: 'another architecture',
        env: { npm_config_arch: 'riscv64' },
        why: new RegExp(`no prebuilt binary for linux-riscv64 \\(this package has them for linux-${process.arch}`),
      },
      { name: 'a build from source asked for', env: { KAVRA_BUILD_FROM_SOURCE: '1' }, why: /a build from source was asked for/ },
    ]) {
      const project = newProject(dir, `no-tools-${name.replace(/\W+/g, '-')}`);
      const r = runProgram(NPM, ['install', '--no-audit', '--no-fund', tarball], {
        cwd: project,
        env: { ...clean(process.env), PATH: bin, ...env },
        timeout: 600000,
      });
      assert.notEqual(r.status, 0, `${name}: the install fails`);
      const messages = r.stderr.split('\n').filter((line) => line.includes('kavra: '));
      assert.equal(messages.length, 1, `${name}: one message\n${r.stderr}`);
      assert.match(messages[0], why, name);
      assert.match(messages[0], /Python 3, make, a C\+\+ compiler \([^)]*g\+\+\) are not found/, name);
      assert.match(messages[0], /sudo apt install python3 make g\+\+; then run npm rebuild kavra/, name);
      assert.doesNotMatch(r.stderr, /gyp (info|ERR)/, `${name}: node-gyp never ran`);
    }
  });

  await t.test('a build from source that fails says so ahead of node-gyp\'s output', () => {
    const project = newProject(dir, 'failed-build');
    const env = { ...clean(process.env), KAVRA_BUILD_FROM_SOURCE: '1', CXX: 'false' };
    const r = runProgram(NPM, ['install', '--no-audit', '--no-fund', tarball], { cwd: project, env, timeout: 600000 });
    assert.notEqual(r.status, 0);
    const message = r.stderr.indexOf('kavra: the build from source failed');
    assert.ok(message >= 0, r.stderr);
    assert.ok(message < r.stderr.indexOf('gyp info'), "the message comes before node-gyp's output");
  });
});
