'use strict';
// The simulator's control add-on, for `pkg-prebuilds-verify` (the install
// script); the preload library is built and shipped beside it.
module.exports = require('./prebuilt').options('kavra_sim_control');
