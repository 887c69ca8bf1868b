#!/usr/bin/env node
'use strict';
// npm run test:arch -- ARCH [TEST_FILE...]     ARCH: arm64 or arm (ARMv7)
//
// Runs the test suite, or the named test files, on another architecture
// under qemu-user, without binfmt_misc: the machine's kernel is never asked
// to run a foreign program. What it needs comes from Debian's packages: the
// cross compilers and qemu-user-static (installed when missing), and the
// target's Node.js with its libraries, unpacked into .cache/arch/ARCH/root
// with a private apt. The package is copied to .cache/arch/ARCH/kavra with
// the binaries built by the cross compiler as the prebuilt ones are; each
// test file runs on the simulator's launcher on the target's Node.js, and
// every Node.js or C program the tests start goes through the command prefix
// (lib/node-command.js) that puts qemu in front.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { target, kTargets } = require('./arch/targets');
const { unpack } = require('./arch/debian');
const { build } = require('./arch/build');
const { missingPackages, installPackages, compilers, which } = require('./arch/toolchain');
const { PREFIX_VARIABLE } = require('../lib/node-command');

const kRoot = path.resolve(__dirname, '..');
// Left out of the copy: the host's build, the history, the cache the copy
// lives in, the prebuilt binaries, and the installed dependencies (linked).
const kNotCopied = new Set(['build', '.git', '.cache', 'prebuilds', 'node_modules']);
const kBinaries = ['kavra.node', 'kavra_sim_control.node', 'kavra_sim.so'];
// A test file that takes longer than this under qemu has hung.
const kFileTimeoutMs = 20 * 60 * 1000;

function fail(message) {
  process.stderr.write(`test:arch: ${message}\n`);
  process.exit(1);
}

function say(message) {
  process.stdout.write(`test:arch: ${message}\n`);
}

// The target's Node.js and the libraries it links, from Debian 12.
function targetRoot(t) {
  return unpack({
    debianArch: t.debian,
    sets: [{ suite: 'bookworm', packages: ['nodejs'] }],
    dependencies: true,
    folder: path.join(kRoot, '.cache', 'arch', t.arch, 'root'),
  });
}

function copyPackage(t) {
  const copy = path.join(kRoot, '.cache', 'arch', t.arch, 'kavra');
  fs.rmSync(copy, { recursive: true, force: true });
  fs.mkdirSync(copy, { recursive: true });
  for (const entry of fs.readdirSync(kRoot)) {
    if (kNotCopied.has(entry)) continue;
    fs.cpSync(path.join(kRoot, entry), path.join(copy, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(kRoot, 'node_modules'), path.join(copy, 'node_modules'), 'dir');
  return copy;
}

function testFiles(copy, named) {
  if (named.length) return named.map((file) => path.resolve(copy, path.relative(kRoot, path.resolve(file))));
  return fs
    .readdirSync(path.join(copy, 'test'))
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join(copy, 'test', name));
}

// Runs one test file; resolves to its TAP summary and output.
function runFile(command, file, env, cwd) {
  return new Promise((resolve) => {
    const [cmd, ...args] = [...command, '--test-reporter=tap', file];
    const started = Date.now();
    const child = spawn(cmd, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), kFileTimeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const count = (name) => Number(new RegExp(`^# ${name} (\\d+)$`, 'm').exec(output)?.[1] ?? 0);
      const skips = [...output.matchAll(/^\s*ok \d+ - (.*) # SKIP (.*)$/gm)].map((m) => `${m[1]}: ${m[2]}`);
      resolve({
        file,
        seconds: (Date.now() - started) / 1000,
        code,
        signal,
        output,
        skips,
        tests: count('tests'),
        pass: count('pass'),
        fail: count('fail') + count('cancelled'),
        skipped: count('skipped'),
      });
    });
  });
}

async function main() {
  const [arch, ...named] = process.argv.slice(2);
  const choices = Object.keys(kTargets).filter((a) => a !== os.arch());
  if (!arch || !choices.includes(arch)) fail(`name the architecture: npm run test:arch -- ${choices.join('|')}`);
  const t = target(arch);

  const missing = missingPackages(arch, { run: true });
  if (missing.length) {
    if (process.getuid?.() !== 0) fail(`missing Debian packages: ${missing.join(' ')} (apt-get install them)`);
    installPackages(missing);
  }
  const qemu = which(t.qemu);
  if (!qemu) fail(`${t.qemu} not found`);

  const started = Date.now();
  say(`${arch}: the target's Node.js and libraries`);
  const root = targetRoot(t);
  const node = path.join(root, 'usr', 'bin', 'node');
  const copy = copyPackage(t);
  // The binaries are the prebuilt ones of this architecture, made (or found
  // made, when npm pack ran first) in their own folder, which make keeps up
  // to date; the copy gets them as its build from source.
  const folder = path.join(kRoot, '.cache', 'prebuild', arch);
  say(`${arch}: building in ${path.relative(kRoot, folder)}`);
  const release = build(folder, arch, { baseline: true, quiet: true });
  fs.mkdirSync(path.join(copy, 'build', 'Release'), { recursive: true });
  for (const file of kBinaries) fs.copyFileSync(path.join(release, file), path.join(copy, 'build', 'Release', file));

  const { CC, CXX } = compilers(t);
  const prefix = [qemu, '-L', root];
  const env = {
    ...process.env,
    [PREFIX_VARIABLE]: JSON.stringify(prefix),
    // The tests' C programs and a build from source are for the target.
    CC,
    CXX,
    // The copy's own Debian packages and toolchain folders are the package's.
    KAVRA_CACHE: path.join(kRoot, '.cache'),
  };
  delete env.LD_PRELOAD;
  const version = await new Promise((resolve) => {
    const child = spawn(qemu, ['-L', root, node, '-p', 'process.version + " " + process.arch'], { env });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('close', () => resolve(out.trim()));
  });
  say(`${arch}: Node.js ${version} under ${path.basename(qemu)}`);

  const launcher = [...prefix, node, path.join(copy, 'sim', 'bin', 'kavra-sim.js'), 'node'];
  const files = testFiles(copy, named);
  const jobs = Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length);
  const results = [];
  let next = 0;
  await Promise.all(
    Array.from({ length: Math.min(jobs, files.length) }, async () => {
      while (next < files.length) {
        const file = files[next++];
        const r = await runFile(launcher, file, env, copy);
        results.push(r);
        const ok = r.code === 0 && r.fail === 0;
        say(
          `${ok ? 'ok' : 'FAILED'} ${path.relative(copy, file)}: ${r.pass} passed, ${r.fail} failed, ${r.skipped} skipped ` +
            `(${r.seconds.toFixed(0)} s)`,
        );
        if (!ok) process.stdout.write(`${r.output}\n${r.signal ? `(ended by ${r.signal})\n` : ''}`);
      }
    }),
  );

  const total = (key) => results.reduce((sum, r) => sum + r[key], 0);
  for (const r of results) for (const skip of r.skips) say(`skipped in ${path.relative(copy, r.file)}: ${skip}`);
  const failedFiles = results.filter((r) => r.code !== 0 || r.fail > 0).length;
  say(`${arch}: ${files.length} files in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  process.stdout.write(`${arch}: ${total('pass')} passed, ${total('fail')} failed, ${total('skipped')} skipped\n`);
  process.exit(failedFiles ? 1 : 0);
}

main().catch((err) => fail(err.stack || err.message));
