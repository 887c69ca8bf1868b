'use strict';
// What a binary needs of the target's C and C++ libraries, read from its
// dynamic symbol table (readelf reads every architecture's): the highest
// GLIBC, GLIBCXX and CXXABI versions, and the symbols that do not fit a
// baseline.

const { spawnSync } = require('node:child_process');

// Debian 11: glibc 2.31; GCC 10's libstdc++.
const kBaseline = { GLIBC: '2.31', GLIBCXX: '3.4.28', CXXABI: '1.3.12' };
// Unversioned undefined symbols that the running Node.js provides.
const kFromNode = /^(napi_|node_api_|uv_)/;

const compare = (a, b) => {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
  }
  return 0;
};

function undefinedSymbols(file) {
  const r = spawnSync('readelf', ['--dyn-syms', '--wide', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`readelf ${file} failed: ${r.stderr || r.error?.message}`);
  const symbols = [];
  for (const line of r.stdout.split('\n')) {
    // Num: Value Size Type Bind Vis Ndx Name[@Version (n)]
    const f = line.trim().split(/\s+/);
    if (f.length < 8 || f[6] !== 'UND' || !f[7]) continue;
    const [name, version = null] = f[7].split(/@+/);
    symbols.push({ name, version, weak: f[4] === 'WEAK' });
  }
  return symbols;
}

// { highest: { GLIBC, GLIBCXX, CXXABI }, beyond: [symbol text], unversioned: [name] }
function requirements(file, baseline = kBaseline) {
  const highest = {};
  const beyond = [];
  const unversioned = [];
  for (const { name, version, weak } of undefinedSymbols(file)) {
    if (!version) {
      if (!weak && !kFromNode.test(name)) unversioned.push(name);
      continue;
    }
    const m = /^(GLIBC|GLIBCXX|CXXABI)_(\d[\d.]*)$/.exec(version);
    if (!m) continue;
    const [, library, number] = m;
    if (!highest[library] || compare(number, highest[library]) > 0) highest[library] = number;
    if (compare(number, baseline[library]) > 0) beyond.push(`${name}@${version}`);
  }
  return { highest, beyond, unversioned };
}

module.exports = { requirements, kBaseline };
