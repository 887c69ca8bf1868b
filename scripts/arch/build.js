'use strict';
// Builds the three binaries for an architecture with node-gyp in a folder of
// their own (FOLDER/build/Release), leaving the package's build/ as it is.
// The folder links to the package's sources, so it is never stale.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { buildEnv } = require('./toolchain');
const { configuration, nodedir, nodeGyp, stepsBefore, writeStamp } = require('../install');

const kRoot = path.resolve(__dirname, '..', '..');
// What binding.gyp reads: the sources (sim/ holds sim/include/, the
// simulator's C interface), the vendored headers and the build's helpers.
const kSources = ['binding.gyp', 'scripts', 'src', 'sim', 'third_party', 'node_modules'];

// The Node.js headers of this machine; nothing is downloaded.
function headers() {
  const dir = nodedir();
  if (!dir || !fs.existsSync(path.join(dir, 'include', 'node', 'node_api.h'))) {
    throw new Error(`no Node.js headers in ${dir ?? 'npm_config_nodedir'}/include/node; set npm_config_nodedir to the folder that has them`);
  }
  return dir;
}

// A link left by a clone that was copied or moved points at the other
// clone's sources: it is made again, so the folder builds these.
function linkSources(folder, root = kRoot) {
  fs.mkdirSync(folder, { recursive: true });
  for (const entry of kSources) {
    const link = path.join(folder, entry);
    const target = path.join(root, entry);
    const stat = fs.lstatSync(link, { throwIfNoEntry: false });
    if (stat && !stat.isSymbolicLink()) continue;
    if (stat && fs.readlinkSync(link) === target) continue;
    if (stat) fs.unlinkSync(link);
    fs.symlinkSync(target, link);
  }
}

// Builds in `folder` (linked to the package's sources unless it holds a
// package of its own), incrementally as the install script does: configured
// when it is not for this architecture and binding.gyp, then made; returns
// FOLDER/build/Release.
function build(folder, arch, { baseline = true, link = true, quiet = false } = {}) {
  if (link) linkSources(folder);
  const env = { ...process.env, ...buildEnv(arch, { baseline }), npm_config_nodedir: headers() };
  // The package's warnings flags stay (CXXFLAGS=-Werror from CI is kept).
  for (const key of ['CFLAGS', 'CXXFLAGS', 'LDFLAGS']) {
    env[key] = [process.env[key], env[key]].filter(Boolean).join(' ');
  }
  const gyp = nodeGyp();
  if (!gyp) throw new Error('node-gyp not found: run this through npm (npm run ...)');
  const jobs = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const wanted = configuration(folder, env.npm_config_nodedir, arch);
  const steps = stepsBefore(folder, wanted);
  for (const step of [...steps, 'build']) {
    const args = [gyp, step, `--arch=${arch}`, `--nodedir=${env.npm_config_nodedir}`, `--jobs=${jobs}`];
    const r = spawnSync(process.execPath, args, {
      cwd: folder,
      env,
      encoding: 'utf8',
      stdio: quiet ? 'pipe' : 'inherit',
      maxBuffer: 64 * 1024 * 1024,
    });
    if (r.status !== 0) {
      throw new Error(`building for ${arch} in ${folder} failed${quiet ? `:\n${r.stdout}${r.stderr}` : ''}`);
    }
    if (step === 'configure') writeStamp(folder, wanted);
  }
  return path.join(folder, 'build', 'Release');
}

module.exports = { build, nodedir: headers, nodeGyp };
