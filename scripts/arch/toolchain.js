'use strict';
// The compilers for an architecture (Debian's GCC 12 cross compilers, or
// the machine's own for x64) and the flags that build binaries for an older
// C library: the headers and libraries of Debian 11's glibc (2.31), unpacked
// into .cache/, replace the compiler's own, so a binary needs no glibc
// symbol newer than 2.31. libstdc++ stays the target's own (Node.js itself
// links it), and may be as old as GCC 10's: libstdcxx-compat.cpp supplies the
// one newer function the headers of GCC 12 call.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

const { unpack, kCache } = require('./debian');
const { target } = require('./targets');
const { which } = require('../install');

// Debian 11 (bullseye): glibc 2.31, also Raspberry Pi OS Bullseye's.
const kBaseline = { suite: 'bullseye', glibc: '2.31' };
// Debian 12 (bookworm): the release of the compilers.
const kNewer = { suite: 'bookworm' };

// What this machine lacks of Debian's packages for `arch`: the cross
// compilers, and qemu-user to run what they build when `run` is set.
function missingPackages(arch, { run = false } = {}) {
  const t = target(arch);
  const missing = [];
  if (t.arch !== os.arch()) {
    if (!which(`${t.triplet}-g++`)) missing.push(`g++-${t.triplet.replace(/_/g, '-')}`);
    if (run && !which(t.qemu)) missing.push('qemu-user-static');
  }
  return missing;
}

// Installs what missingPackages names (apt-get, as root), once per machine.
// Everything it says goes to stderr: `npm pack --json` runs the prebuild
// and owns stdout.
function installPackages(packages) {
  if (packages.length === 0) return;
  process.stderr.write(`installing Debian packages: ${packages.join(' ')}\n`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  for (const args of [['-qq', 'update'], ['-qq', '-y', '--no-install-recommends', 'install', ...packages]]) {
    const r = spawnSync('apt-get', args, { stdio: ['ignore', 2, 2], env });
    if (r.status !== 0) throw new Error(`apt-get ${args.join(' ')} failed; install ${packages.join(' ')} by hand`);
  }
}

function compilers(t) {
  const prefix = t.arch === os.arch() ? '' : `${t.triplet}-`;
  return { CC: `${prefix}gcc`, CXX: `${prefix}g++` };
}

// The baseline C library of `arch`, unpacked (headers, crt files, libc.so).
function baselineSysroot(arch) {
  const t = target(arch);
  return unpack({
    debianArch: t.debian,
    sets: [
      { suite: kBaseline.suite, packages: ['libc6', 'libc6-dev'] },
      // The kernel's interface headers of the compilers' own release: they
      // only define what the kernel is asked, and the simulator uses newer
      // spidev flags.
      { suite: kNewer.suite, packages: ['linux-libc-dev'] },
    ],
    folder: path.join(kCache, `glibc-${kBaseline.glibc}`, t.debian),
  });
}

// The compiler's own C++ and builtin header folders, in its search order;
// the C library's headers it would search are left out.
function compilerHeaders(cxx) {
  const r = spawnSync(cxx, ['-xc++', '-E', '-v', '/dev/null'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cxx} does not run: ${r.stderr || r.error?.message}`);
  const list = /#include <\.\.\.> search starts here:\n([\s\S]*?)End of search list/.exec(r.stderr);
  if (!list) throw new Error(`${cxx} -v printed no header search list`);
  return list[1]
    .split('\n')
    .map((line) => line.trim())
    .filter((dir) => /\/c\+\+\/\d+(\/|$)/.test(dir) || /\/gcc(-cross)?\/[^/]+\/\d+\/include$/.test(dir))
    .map((dir) => path.normalize(dir));
}

// libstdcxx-compat.cpp compiled for `arch`, for the link line.
function compatObject(arch, cxxflags) {
  const t = target(arch);
  const dir = path.join(kCache, 'compat', t.debian);
  fs.mkdirSync(dir, { recursive: true });
  const object = path.join(dir, 'libstdcxx-compat.o');
  const source = path.join(__dirname, 'libstdcxx-compat.cpp');
  const args = ['-std=c++20', '-O2', '-fPIC', '-Wall', '-Wextra', '-Werror', ...cxxflags.split(' '), '-c', '-o', object, source];
  const r = spawnSync(compilers(t).CXX, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`compiling ${source} failed:\n${r.stderr || r.error?.message}`);
  return object;
}

// The environment for node-gyp that builds for `arch`. With `baseline`, the
// binaries are built against the baseline C library and stripped: the prebuilt binaries. Without it, the target's own
// libraries are used as they are.
function buildEnv(arch, { baseline = true } = {}) {
  const t = target(arch);
  const { CC, CXX } = compilers(t);
  const env = { CC, CXX, LINK: CXX, CFLAGS: t.flags.join(' '), CXXFLAGS: t.flags.join(' '), LDFLAGS: '' };
  if (!baseline) return env;
  const sysroot = baselineSysroot(arch);
  const headers = [
    ...compilerHeaders(CXX),
    path.join(sysroot, 'usr', 'include', t.triplet),
    path.join(sysroot, 'usr', 'include'),
  ];
  const libraries = [path.join(sysroot, 'usr', 'lib', t.triplet), path.join(sysroot, 'lib', t.triplet)];
  // Every target is C++ (gyp passes CFLAGS to C++ compiles too, first).
  env.CXXFLAGS = [
    ...t.flags,
    `--sysroot=${sysroot}`,
    '-nostdinc',
    '-nostdinc++',
    ...headers.map((dir) => `-isystem${dir}`),
  ].join(' ');
  env.LDFLAGS = [
    `--sysroot=${sysroot}`,
    ...libraries.map((dir) => `-L${dir}`),
    compatObject(arch, env.CXXFLAGS),
    '-s',
  ].join(' ');
  return env;
}

module.exports = { kBaseline, buildEnv, missingPackages, installPackages, which, compilers };
