'use strict';
// Assertions shared by the suites.
//
//   throwsWith(action, message, code = 'GenericFailure')
//       action throws an Error with this message and code, each a string to
//       match exactly or a RegExp; ANY_CODE takes any string code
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
  assert.throws(action, (error) => {
    assert.ok(error instanceof Error, `expected an Error, got ${error}`);
    matches(error.message, message);
    matches(error.code, code);
    return true;
  });
}

module.exports = { throwsWith, ANY_CODE, endingWith };
