'use strict';
// Programs as users write them, run on the simulator unchanged: nothing in
// them moves the simulator's clock, whatever threads and loops they use,
// alone or as two programs on one shared air. Each would end in the
// transmission timeout if the chips' time stood still while it waits or
// computes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { ROOT, nodeOnSimulator, launch, spawnLaunch, tempDir } = require('./helpers/process');

const TIMEOUT_MS = 60000;

function program(name, source) {
  const file = path.join(tempDir('unchanged'), name);
  fs.writeFileSync(file, source);
  return file;
}

function runProgram(name, source) {
  const r = nodeOnSimulator([program(name, source)], { timeout: TIMEOUT_MS });
  assert.equal(r.status, 0, `${name} failed:\n${r.stdout}${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').at(-1));
}

// The asynchronous snippets of the documents, as they print them: the code
// blocks that send with sendAsync (the README's) and that receive with
// startReceiving() (docs/async.md's).
function snippet(document, uses) {
  const text = fs.readFileSync(path.join(ROOT, document), 'utf8');
  const blocks = [...text.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map(([, code]) => code);
  const found = blocks.find((code) => code.includes(uses));
  assert.ok(found, `${document} has a snippet with ${uses}`);
  return found;
}

test("the documents' asynchronous snippets, unchanged, as two programs on one air", async () => {
  const air = `readme-${process.pid}`;
  const module = JSON.stringify(path.join(ROOT, 'index.mjs'));
  // What is added: the import, and a line that says what happened.
  const receiver = program(
    'receiver.mjs',
    `import { Kavra } from ${module};\n${snippet('docs/async.md', 'radio.startReceiving()')}console.log('listening');\n`,
  );
  const sender = program(
    'sender.mjs',
    `import { Kavra } from ${module};\n${snippet('README.md', 'radio.sendAsync(')}console.log(JSON.stringify({ delivered }));\nradio.close();\n`,
  );
  const rx = spawnLaunch(['--air', air, 'node', receiver]);
  const timer = setTimeout(() => rx.kill('SIGKILL'), TIMEOUT_MS);
  let out = '';
  let err = '';
  rx.stderr.on('data', (chunk) => (err += chunk));
  const printed = (pattern) =>
    new Promise((resolve, reject) => {
      const look = () => pattern.test(out) && (resolve(), true);
      if (look()) return;
      rx.stdout.on('data', (chunk) => {
        out += chunk;
        look();
      });
      rx.once('close', () => reject(new Error(`the receiver ended:\n${out}${err}`)));
    });
  try {
    await printed(/^listening$/m);
    const tx = launch(['--air', air, 'node', sender], { timeout: TIMEOUT_MS });
    assert.equal(tx.status, 0, tx.stderr);
    assert.deepEqual(JSON.parse(tx.stdout), { delivered: true });
    await printed(/^pipe 1: hello$/m);
    assert.equal(err, '');
  } finally {
    clearTimeout(timer);
    rx.kill('SIGKILL');
  }
});

test("a worker's sendAsync to an acknowledging receiver, the main thread only waiting for it", () => {
  // The main thread's radio receives with 'payload' events; the worker sends
  // ten payloads. Nothing else is scheduled anywhere.
  const out = runProgram(
    'worker.js',
    `
    const { Worker } = require('node:worker_threads');
    const { Kavra } = require(${JSON.stringify(ROOT)});
    const rx = new Kavra(24, 1, { irqPin: 25 });
    rx.begin();
    rx.openRxPipe(1, Buffer.from('Wrkr1'));
    const got = [];
    rx.on('payload', ({ data }) => got.push(data[0]));
    rx.startReceiving();
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const { Kavra } = require(\${JSON.stringify(${JSON.stringify(ROOT)})});
      const tx = new Kavra(22, 0, { irqPin: 23 });
      tx.begin();
      tx.asTx(Buffer.from('Wrkr1'));
      (async () => {
        const results = [];
        for (let i = 0; i < 10; i += 1) results.push(await tx.sendAsync(Buffer.from([i])).catch((e) => e.message));
        tx.close();
        parentPort.postMessage(results);
      })();
    \`, { eval: true });
    worker.once('message', (results) => {
      setTimeout(() => {
        rx.close();
        console.log(JSON.stringify({ results, got }));
      }, 5);
    });
    `,
  );
  assert.deepEqual(out, { results: Array(10).fill(true), got: [...Array(10).keys()] });
});

test('sendAsync while the loop stays busy with a setImmediate chain', () => {
  // The loop never blocks: it looks at its descriptors with a zero timeout
  // on every turn, which is where the chips catch up.
  const out = runProgram(
    'busy.js',
    `
    const { Kavra } = require(${JSON.stringify(ROOT)});
    const rx = new Kavra(24, 1);
    rx.begin();
    rx.openRxPipe(1, Buffer.from('Busy1'));
    rx.asRx();
    const tx = new Kavra(22, 0, { irqPin: 23 });
    tx.begin();
    tx.asTx(Buffer.from('Busy1'));
    let spinning = true;
    let turns = 0;
    const spin = () => {
      turns += 1;
      if (spinning) setImmediate(spin);
    };
    spin();
    (async () => {
      const start = process.hrtime.bigint();
      const delivered = await tx.sendAsync(Buffer.from('busy')).catch((e) => e.message);
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      spinning = false;
      tx.close();
      rx.close();
      console.log(JSON.stringify({ delivered, ms, turns }));
    })();
    `,
  );
  assert.equal(out.delivered, true);
  assert.ok(out.turns >= 1, JSON.stringify(out));
  // Well within the outcome wait's bound (some 190 ms), at which it would
  // have been found only by the timer's look at STATUS.
  assert.ok(out.ms < 150, JSON.stringify(out));
});

test('100,000 queued sendAsync: the queueing work makes none of them time out', () => {
  // Queueing takes a quarter of a second or more of the loop's time, all of
  // it after the first transmission began. The first few hundred go out and
  // are acknowledged; close() then rejects the rest, still queued.
  const out = runProgram(
    'queued.js',
    `
    const { Kavra } = require(${JSON.stringify(ROOT)});
    const rx = new Kavra(24, 1, { irqPin: 25 });
    rx.begin();
    rx.openRxPipe(1, Buffer.from('Queue'));
    let got = 0;
    rx.on('payload', () => (got += 1));
    rx.startReceiving();
    const tx = new Kavra(22, 0, { irqPin: 23 });
    tx.begin();
    tx.asTx(Buffer.from('Queue'));
    const start = process.hrtime.bigint();
    const sends = [];
    for (let i = 0; i < 100000; i += 1) {
      sends.push(tx.sendAsync(Buffer.from([i & 0xff])).catch((e) => e.code ?? e.message));
    }
    const queueingMs = Number(process.hrtime.bigint() - start) / 1e6;
    (async () => {
      const first = await Promise.all(sends.slice(0, 300));
      tx.close();
      const outcomes = {};
      for (const outcome of await Promise.all(sends)) outcomes[outcome] = (outcomes[outcome] ?? 0) + 1;
      setTimeout(() => {
        rx.close();
        console.log(JSON.stringify({ first: first.every((o) => o === true), outcomes, got, queueingMs }));
      }, 5);
    })();
    `,
  );
  assert.equal(out.first, true, JSON.stringify(out));
  const sent = out.outcomes.true;
  assert.ok(sent >= 300, JSON.stringify(out));
  // Each acknowledged one is a payload received (and the one under way when
  // close() came may have been too); the rest were closed on.
  assert.ok(out.got === sent || out.got === sent + 1, JSON.stringify(out));
  assert.deepEqual(out.outcomes, { true: sent, Closing: 100000 - sent });
});
