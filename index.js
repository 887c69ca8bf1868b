'use strict';

const kavra = require(require('./lib/binaries').addon());

require('./lib/radio-events').install(kavra.Kavra);

module.exports = kavra;
