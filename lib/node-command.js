'use strict';
// How a program of this architecture is started: as it is, or behind the
// command in KAVRA_EXEC_PREFIX (a JSON array of strings), which the arch
// runner sets to qemu-user's so that a test suite runs on another
// architecture without binfmt_misc. Whatever starts Node.js or a program
// built for the target goes through here; the prefix is passed on in the
// environment, so every process below honours it too.

const PREFIX_VARIABLE = 'KAVRA_EXEC_PREFIX';

function prefix(env = process.env) {
  const text = env[PREFIX_VARIABLE];
  if (!text) return [];
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  if (!Array.isArray(value) || !value.every((part) => typeof part === 'string' && part !== '')) {
    throw new Error(`${PREFIX_VARIABLE} must be a JSON array of command-line words, not ${text}`);
  }
  return value;
}

// [file, ...args] that runs `program` (built for this architecture).
function targetCommand(program, args = [], env = process.env) {
  return [...prefix(env), program, ...args];
}

// [file, ...args] that runs the Node.js running this, with `args`.
function nodeCommand(args = [], env = process.env) {
  return targetCommand(process.execPath, args, env);
}

module.exports = { nodeCommand, targetCommand, prefix, PREFIX_VARIABLE };
