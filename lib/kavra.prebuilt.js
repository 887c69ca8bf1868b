'use strict';
// The add-on, for `pkg-prebuilds-verify` (the install script).
module.exports = require('./prebuilt').options('kavra');
