'use strict';
// Debian packages of another release or architecture, unpacked into a folder
// of the project's own. apt runs with a private configuration (its own
// package lists, cache, status and architecture), so nothing on the machine
// changes: no `dpkg --add-architecture`, no package installed system-wide.
// The packages come from the machine's own Debian mirror.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const kRoot = path.resolve(__dirname, '..', '..');
// KAVRA_CACHE: another folder for it (the arch runner's copy of the package
// shares the package's own).
const kCache = path.join(process.env.KAVRA_CACHE || path.join(kRoot, '.cache'), 'debian');
const kKeyring = '/usr/share/keyrings/debian-archive-keyring.gpg';
// Package lists older than this are fetched again.
const kListsMaxAgeMs = 24 * 3600 * 1000;

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (r.error) throw new Error(`cannot run ${command}: ${r.error.message}`);
  if (r.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${r.status ?? r.signal}):\n${r.stdout}${r.stderr}`);
  }
  return r.stdout;
}

// The URI of the main Debian archive in the machine's apt sources (deb822
// files or one-line entries), leaving out the security archive.
function mirror() {
  const entries = [];
  const dir = '/etc/apt/sources.list.d';
  for (const file of fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []) {
    if (!file.endsWith('.sources')) continue;
    for (const stanza of fs.readFileSync(path.join(dir, file), 'utf8').split(/\n\s*\n/)) {
      const field = (name) => new RegExp(`^${name}:\\s*(.+)$`, 'mi').exec(stanza)?.[1].trim() ?? '';
      if (!/^(yes|true)?$/i.test(field('Enabled'))) continue;
      if (!field('Types').split(/\s+/).includes('deb')) continue;
      entries.push({ uris: field('URIs').split(/\s+/), suites: field('Suites').split(/\s+/) });
    }
  }
  const list = '/etc/apt/sources.list';
  for (const line of fs.existsSync(list) ? fs.readFileSync(list, 'utf8').split('\n') : []) {
    const m = /^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)/.exec(line.trim());
    if (m) entries.push({ uris: [m[1]], suites: [m[2]] });
  }
  const main = entries.find((e) => e.suites.some((s) => s && !s.endsWith('-security')));
  if (!main) throw new Error('no Debian archive found in the apt sources of this machine');
  return main.uris[0];
}

// A private apt for one release and architecture: returns the options that
// point apt-get and apt-cache at it, its package lists fetched.
function privateApt(suite, debianArch) {
  const dir = path.join(kCache, 'apt', `${suite}-${debianArch}`);
  for (const sub of ['state/lists/partial', 'cache/archives/partial']) {
    fs.mkdirSync(path.join(dir, sub), { recursive: true });
  }
  const status = path.join(dir, 'state', 'status');
  if (!fs.existsSync(status)) fs.writeFileSync(status, '');
  const sources = path.join(dir, 'sources.list');
  fs.writeFileSync(sources, `deb [signed-by=${kKeyring}] ${mirror()} ${suite} main\n`);
  const options = [
    ['Dir::State', path.join(dir, 'state')],
    ['Dir::State::status', status],
    ['Dir::Cache', path.join(dir, 'cache')],
    ['Dir::Etc::SourceList', sources],
    ['Dir::Etc::SourceParts', path.join(dir, 'sources.list.d')],
    ['APT::Architecture', debianArch],
    ['APT::Architectures::', debianArch],
    ['APT::Sandbox::User', 'root'],
    ['Debug::NoLocking', '1'],
  ].flatMap(([key, value]) => ['-o', `${key}=${value}`]);
  const stamp = path.join(dir, 'state', 'updated');
  const age = fs.existsSync(stamp) ? Date.now() - fs.statSync(stamp).mtimeMs : Infinity;
  if (age > kListsMaxAgeMs) {
    run('apt-get', [...options, '-qq', 'update']);
    fs.writeFileSync(stamp, '');
  }
  return { options, archives: path.join(dir, 'cache', 'archives') };
}

// Symbolic links that name an absolute path (/lib/...) point into the
// folder instead, as they would on the target's own root.
function rerootLinks(folder) {
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isSymbolicLink()) {
        const target = fs.readlinkSync(file);
        if (!path.isAbsolute(target)) continue;
        fs.unlinkSync(file);
        fs.symlinkSync(path.relative(dir, path.join(folder, target)), file);
      }
    }
  };
  walk(folder);
}

// Unpacks into `folder` the packages of each set, { suite, packages }, for
// `debianArch` (later sets overwrite earlier ones' files), and with
// `dependencies` everything they depend on (Recommends left out). Does
// nothing when the folder already holds the same versions.
function unpack({ debianArch, sets, dependencies = false, folder }) {
  const wanted = `${debianArch} ${dependencies ? 'with' : 'without'} dependencies: ${sets
    .map((set) => `${set.suite}: ${set.packages.join(' ')}`)
    .join('; ')}`;
  const stampFile = path.join(folder, '.unpacked');
  const debs = sets.flatMap(({ suite, packages }) => download(privateApt(suite, debianArch), packages, dependencies));
  const stamp = `${wanted}\n${debs.map((d) => path.basename(d)).join('\n')}\n`;
  if (fs.existsSync(stampFile) && fs.readFileSync(stampFile, 'utf8') === stamp) return folder;
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  for (const deb of debs) run('dpkg-deb', ['-x', deb, folder]);
  rerootLinks(folder);
  fs.writeFileSync(stampFile, stamp);
  return folder;
}

// Downloads the packages (with dependencies: their whole closure) into the
// private apt's cache; returns the .deb files.
function download(apt, packages, dependencies) {
  const debsOf = (out) => [...out.matchAll(/^'[^']+' (\S+\.deb) /gm)].map((m) => path.join(apt.archives, m[1]));
  if (dependencies) {
    // With an empty status file every dependency is missing, so apt
    // downloads the whole closure; it installs nothing (--download-only).
    // The simulation names each package and version, cached or not.
    const args = [...apt.options, '-y', '--no-install-recommends', 'install', ...packages];
    run('apt-get', ['-qq', '--download-only', ...args]);
    const debs = [...run('apt-get', ['-s', ...args]).matchAll(/^Inst (\S+) \((\S+) [^[]*\[([^\]]+)\]\)/gm)].map(
      ([, name, version, arch]) => path.join(apt.archives, `${name}_${version.replace(':', '%3a')}_${arch}.deb`),
    );
    const missing = debs.filter((deb) => !fs.existsSync(deb));
    if (missing.length) throw new Error(`apt did not download ${missing.map((d) => path.basename(d)).join(', ')}`);
    return debs;
  }
  const debs = debsOf(run('apt-get', [...apt.options, '--print-uris', '-qq', 'download', ...packages]));
  const missing = debs.filter((deb) => !fs.existsSync(deb));
  if (missing.length) run('apt-get', [...apt.options, '-qq', 'download', ...packages], { cwd: apt.archives });
  return debs;
}

module.exports = { unpack, privateApt, download, kCache, kRoot };
