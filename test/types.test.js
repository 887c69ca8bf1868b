'use strict';
// The type declarations (index.d.ts, sim/index.d.ts) checked against a
// program that uses every export (test/types/usage.ts) and calls they must
// refuse (test/types/misuse.ts), with `tsc --strict --noEmit`.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, hostNode, tempDir } = require('./helpers/process');

const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

// Off the simulator: its preload has no business in the compiler. The
// machine's own Node.js runs it, under an emulator too: the check is the
// same on every architecture, and takes minutes in the emulator.
const tsc = (project) => hostNode([TSC, '-p', project]);

test('the declarations fit every use and refuse every misuse', { skip: !fs.existsSync(TSC) && 'typescript is not installed (npm install)' }, () => {
  const r = tsc(path.join(__dirname, 'types'));
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('a wrong signature in the declarations fails the check', { skip: !fs.existsSync(TSC) && 'typescript is not installed' }, (t) => {
  // A copy of the package whose `send` takes a string: usage.ts must no
  // longer compile and misuse.ts's `send('hello')` is no longer an error.
  const dir = tempDir('types');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const pkg = path.join(dir, 'node_modules', 'kavra');
  fs.mkdirSync(path.join(pkg, 'sim'), { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'package.json'), path.join(pkg, 'package.json'));
  fs.copyFileSync(path.join(ROOT, 'sim', 'index.d.ts'), path.join(pkg, 'sim', 'index.d.ts'));
  const declarations = fs.readFileSync(path.join(ROOT, 'index.d.ts'), 'utf8');
  const wrong = declarations.replace('send(payload: Uint8Array,', 'send(payload: string,');
  assert.notEqual(wrong, declarations, 'the declaration of send was found');
  fs.writeFileSync(path.join(pkg, 'index.d.ts'), wrong);
  fs.symlinkSync(path.join(ROOT, 'node_modules', '@types'), path.join(dir, 'node_modules', '@types'));
  for (const file of ['tsconfig.json', 'usage.ts', 'misuse.ts']) {
    fs.copyFileSync(path.join(__dirname, 'types', file), path.join(dir, file));
  }
  const r = tsc(dir);
  assert.notEqual(r.status, 0);
  assert.match(r.stdout, /usage\.ts\(\d+,\d+\): error TS2345/);
  assert.match(r.stdout, /misuse\.ts\(\d+,\d+\): error TS2578: Unused '@ts-expect-error'/);
});
