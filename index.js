'use strict';

module.exports = require(require('./lib/binaries').addon());
require('./lib/fake-ble-async').install(module.exports);
