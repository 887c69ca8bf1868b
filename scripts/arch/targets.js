'use strict';
// The architectures the package is built for: Node.js's name, Debian's, the
// GNU triplet of the compilers and the qemu-user program that runs them on
// another machine. ARMv7 hard-float is Debian's armhf.

const kTargets = {
  x64: { debian: 'amd64', triplet: 'x86_64-linux-gnu', qemu: 'qemu-x86_64-static', flags: [] },
  arm64: { debian: 'arm64', triplet: 'aarch64-linux-gnu', qemu: 'qemu-aarch64-static', flags: [] },
  // GCC notes on armhf that the passing of some structures changed in GCC 7;
  // nothing here crosses a boundary built by an older compiler.
  arm: { debian: 'armhf', triplet: 'arm-linux-gnueabihf', qemu: 'qemu-arm-static', flags: ['-Wno-psabi'] },
};

function target(arch) {
  const t = kTargets[arch];
  if (!t) throw new Error(`unknown architecture ${arch}; one of: ${Object.keys(kTargets).join(', ')}`);
  return { arch, ...t };
}

module.exports = { kTargets, target };
