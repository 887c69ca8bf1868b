'use strict';
// The standard tools the simulator is tried with: Debian's gpiod (libgpiod
// 1.6's gpiodetect, gpioinfo, gpioset, gpioget, gpiomon, gpiofind) and
// python3-spidev, unpacked into .cache/tools/ARCH with a private apt, so
// nothing on the machine changes. `node scripts/tools.js` fetches them (CI
// runs it before the tests); test/helpers/tools.js finds them.

const path = require('node:path');

const { unpack, kCache } = require('./arch/debian');

const kSuite = 'bookworm';
const kPackages = ['gpiod', 'libgpiod2', 'python3-spidev'];
const kDebianArch = { x64: 'amd64', arm64: 'arm64', arm: 'armhf' };
const kTriplet = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu', arm: 'arm-linux-gnueabihf' };

function folder(arch = process.arch) {
  return path.join(kCache, '..', 'tools', arch);
}

function fetch(arch = process.arch) {
  const debianArch = kDebianArch[arch];
  if (!debianArch) throw new Error(`no Debian architecture for ${arch}`);
  return unpack({ debianArch, sets: [{ suite: kSuite, packages: kPackages }], folder: folder(arch) });
}

module.exports = { fetch, folder, kPackages, kTriplet };

if (require.main === module) {
  const dir = fetch();
  console.log(`${kPackages.join(', ')} unpacked in ${dir}`);
}
