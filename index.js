'use strict';

module.exports = require(require('./lib/binaries').addon());
