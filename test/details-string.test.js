'use strict';
// details(): the lines printDetails() writes, as one string, for loggers;
// it fails as printDetails does and then returns nothing of the report.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { sim, openRadio } = require('./helpers/radios');
const { nodeOnSimulator } = require('./helpers/process');

// A child prints the report and then writes details() of the same state to
// standard error, for a few states of the chip.
test('details() is exactly what printDetails() prints', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavra-details-'));
  const program = path.join(dir, 'both.js');
  fs.writeFileSync(program, `
    const { openRadio } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'radios'))});
    const setups = [() => {}, (r) => r.asRx(), (r) => { r.channel = 125; r.setAutoRetries(3, 9); r.powerDown(); }];
    const texts = [];
    for (const setup of setups) {
      const radio = openRadio();
      setup(radio);
      radio.printDetails();
      texts.push(radio.details());
    }
    process.stderr.write(JSON.stringify(texts));
  `);
  const child = nodeOnSimulator([program]);
  fs.rmSync(dir, { recursive: true });
  assert.equal(child.status, 0, child.stderr);
  const texts = JSON.parse(child.stderr);
  assert.equal(child.stdout, texts.join(''));
  for (const text of texts) {
    assert.equal(text.split('\n').length - 1, 36);
    assert.ok(text.endsWith('\n'));
  }
  assert.notEqual(texts[0], texts[1]);
  assert.match(texts[2], /Channel_+125 /);
});

test('a failed step makes details() throw as printDetails does', () => {
  const radio = openRadio();
  sim.inject({ fault: 'spiMessage', nth: 3 });
  assert.throws(() => radio.details(), { message: 'Spi(Other)', code: 'GenericFailure' });
  sim.clearFaults();
  assert.equal(typeof radio.details(), 'string');
});
