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

const kRoot = path.join(__dirname, '..');
const kPreload = 'kavra_sim.so';

// The file of the add-on `name`; throws, saying what to do, when there is
// none.
function addonFile(name) {
  const file = prebuilds.resolve(kRoot, options(name), false, false);
  if (file) return file;
  const platform = `${process.platform}-${process.arch}`;
  const err = new Error(
    `kavra: no ${name}.node for ${platform}: neither built from source (build/Release/) nor prebuilt ` +
      `(prebuilds/${name}-${platform}/) in ${kRoot}. Run \`npm rebuild kavra\` (in a clone: \`npm install\`), ` +
      'which builds it from source where no prebuilt binary fits and says what it needs',
  );
  err.code = 'KAVRA_NO_BINARY';
  throw err;
}

module.exports = {
  addon: () => addonFile('kavra'),
  control: () => addonFile('kavra_sim_control'),
  // A path even when nothing is built (the launcher says so), so no throw.
  preload() {
    const control = prebuilds.resolve(kRoot, options('kavra_sim_control'), false, false);
    return path.join(control ? path.dirname(control) : path.join(kRoot, 'build', 'Release'), kPreload);
  },
  kPreload,
};
