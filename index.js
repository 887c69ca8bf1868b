'use strict';

const kavra = require(require('./lib/binaries').addon());

const radios = require('./lib/radio-async').install(kavra.Kavra);
require('./lib/fake-ble-async').install(kavra, radios);
kavra.list = require('./lib/list').list;

module.exports = kavra;
