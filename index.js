'use strict';

module.exports = require('./build/Release/kavra.node');
