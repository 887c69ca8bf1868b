'use strict';
// Assertions shared by the suites.
//
//   throwsWith(action, message, code = 'GenericFailure')
//       action throws an Error with this message and code, each a string to
//       match exactly or a RegExp; ANY_CODE takes any string code; returns
//       the error, for what else a test checks on it
//   endingWith(text)
//       a RegExp for a message that ends with text

const assert = require('node:assert/strict');

const ANY_CODE = /^/;

const endingWith = (text) => new RegExp(`${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

function matches(actual, expected) {
  if (expected instanceof RegExp) assert.match(actual, expected);
  else assert.equal(actual, expected);
}

function throwsWith(action, message, code = 'GenericFailure') {
  let thrown;
  assert.throws(action, (error) => {
    assert.ok(error instanceof Error, `expected an Error, got ${error}`);
    matches(error.message, message);
    matches(error.code, code);
    thrown = error;
    return true;
  });
  return thrown;
}

module.exports = { throwsWith, ANY_CODE, endingWith };
