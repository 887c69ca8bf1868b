'use strict';
// How the prebuilt add-ons are named, for pkg-prebuilds (the loader, and the
// install script, scripts/install.js): prebuilds/NAME-linux-ARCH/ holds
// one binary of Node-API 8, the version binding.gyp builds for, which every
// Node.js that has it loads. The 32-bit ARM binaries are built for ARMv7: a
// Node.js built for an older ARM (ARMv6: Raspberry Pi 1 and Zero) is given
// none, so the package is built from source there.

const armBeforeV7 = process.arch === 'arm' && Number(process.config.variables?.arm_version ?? 7) < 7;
const kNapiVersions = armBeforeV7 ? [] : [8];

const options = (name) => ({ name, napi_versions: kNapiVersions });

module.exports = { options, kNapiVersions };
