'use strict';
// The package from an ES module ("type": "module"): `import { Kavra } from
// 'kavra'` and `import * as sim from 'kavra/sim'` give what `require` gives,
// at run time and to TypeScript's node16 resolution, with and without the
// project's own @types/node.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, hostNode, nodeOnSimulator, tempDir } = require('./helpers/process');

const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

// A "type": "module" project with the package installed as a link.
function project(files) {
  const dir = tempDir('esm');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'kavra'), 'dir');
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

test('import gives the names and objects that require gives', () => {
  const dir = project({
    'main.js': `
      import { createRequire } from 'node:module';
      import { Kavra, DataRate, bleConfig } from 'kavra';
      import kavra from 'kavra';
      import * as named from 'kavra';
      import * as sim from 'kavra/sim';
      const require = createRequire(import.meta.url);
      const cjs = require('kavra');
      const cjsSim = require('kavra/sim');
      sim.reset();
      const radio = new Kavra(22, 0);
      console.log(JSON.stringify({
        names: Object.keys(named).filter((n) => n !== 'default').sort(),
        required: Object.keys(cjs).sort(),
        simNames: Object.keys(sim).filter((n) => n !== 'default').sort(),
        simRequired: Object.keys(cjsSim).sort(),
        same: Kavra === cjs.Kavra && kavra === cjs && bleConfig === cjs.bleConfig && sim.now === cjsSim.now,
        dataRate: DataRate,
        channel: (radio.begin(), radio.channel = 200, radio.channel),
      }));
    `,
  });
  const r = nodeOnSimulator(['main.js'], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out.names, out.required);
  assert.deepEqual(out.simNames, out.simRequired);
  assert.ok(out.names.includes('Kavra') && out.simNames.includes('reset'));
  assert.equal(out.same, true);
  assert.deepEqual(out.dataRate, require('..').DataRate);
  assert.equal(out.channel, 125); // the radio behind it, clamped by the chip's rule
});

// The program that uses every export, compiled as an ES module.
function typeCheck({ nodeTypes }) {
  const dir = project({
    'tsconfig.json': JSON.stringify({
      compilerOptions: {
        strict: true,
        noEmit: true,
        target: 'ES2022',
        module: 'node16',
        moduleResolution: 'node16',
        // Without: no types of the project's own; the package brings what it uses.
        types: nodeTypes ? ['node'] : [],
        skipLibCheck: false,
      },
      files: ['usage.ts', 'misuse.ts'],
    }),
  });
  for (const file of ['usage.ts', 'misuse.ts']) fs.copyFileSync(path.join(__dirname, 'types', file), path.join(dir, file));
  if (nodeTypes) fs.symlinkSync(path.join(ROOT, 'node_modules', '@types'), path.join(dir, 'node_modules', '@types'), 'dir');
  // The machine's own Node.js: the check is the same on every architecture.
  const r = hostNode([TSC, '-p', dir]);
  assert.equal(r.status, 0, r.stdout + r.stderr);
}

test('the declarations type-check from an ES module with node16 resolution', { skip: !fs.existsSync(TSC) && 'typescript is not installed (npm install)' }, async (t) => {
  await t.test('with the project\'s own @types/node', () => typeCheck({ nodeTypes: true }));
  await t.test('without it', () => typeCheck({ nodeTypes: false }));
});
