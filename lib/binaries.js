'use strict';
// Where the package's three binaries are: the add-on, the simulator's
// control add-on and the simulator's preload library (a plain shared object
// for LD_PRELOAD). pkg-prebuilds finds each add-on by its own name: the one
// built from source (build/Release/NAME.node) when there is one, else the
// prebuilt one of this platform and architecture (prebuilds/NAME-linux-ARCH/,
// see prebuilt.js). The preload library is the one beside the control
// add-on: the two talk to each other inside one process, so they come from
// one build.

const path = require('node:path');
const prebuilds = require('pkg-prebuilds');

const { options } = require('./prebuilt');

const ROOT = path.join(__dirname, '..');
const PRELOAD = 'kavra_sim.so';

// The file of the add-on `name`; throws, naming the places looked at, when
// there is none.
const addonFile = (name) => prebuilds.resolve(ROOT, options(name), false, true);

module.exports = {
  addon: () => addonFile('kavra'),
  control: () => addonFile('kavra_sim_control'),
  // A path even when nothing is built (the launcher says so), so no throw.
  preload() {
    const control = prebuilds.resolve(ROOT, options('kavra_sim_control'), false, false);
    return path.join(control ? path.dirname(control) : path.join(ROOT, 'build', 'Release'), PRELOAD);
  },
  PRELOAD,
};
