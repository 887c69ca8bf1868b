'use strict';
// Byte sequences written as hex text, both ways.
//
//   hex(bytes)    '27 70': lower-case pairs separated by spaces
//   bytes(text)   a Buffer from hex text, any white space ignored

const hex = (bytes) => Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ');
const bytes = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

module.exports = { hex, bytes };
