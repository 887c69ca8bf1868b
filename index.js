'use strict';

const kavra = require(require('./lib/binaries').addon());

require('./lib/radio-events').install(kavra.Kavra);
require('./lib/fake-ble-async').install(kavra);
kavra.list = require('./lib/list').list;

module.exports = kavra;
