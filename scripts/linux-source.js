'use strict';
// The kernel's own user-space programs that the tests build and run on the
// simulator: tools/spi/spidev_test.c and tools/gpio (lsgpio, gpio-event-mon,
// gpio-watch, gpio-hammer, with the header of the GPIO ABI they are built
// against), taken from Debian's linux-source-6.1 package (the sources of
// the kernel whose spidev and GPIO character device the simulator answers
// as) with a private apt, so nothing on the machine changes. Only those
// files are kept, in .cache/linux-source; the package (about 140 MB) stays
// in the private apt's cache, so a later run finds it there.
// `node scripts/linux-source.js` fetches them (npm's pretest runs it); the
// tests find them with spidevTestSource() and gpioTools().

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { privateApt, download, kCache } = require('./arch/debian');

const kSuite = 'bookworm';
const kPackage = 'linux-source-6.1';
// Each file of the tree, and where it goes in the folder. The GPIO tools
// are built against the tree's own header, as their Makefile builds them.
const kMembers = [
  ['tools/spi/spidev_test.c', 'spidev_test.c'],
  ...['lsgpio.c', 'gpio-event-mon.c', 'gpio-watch.c', 'gpio-hammer.c', 'gpio-utils.c', 'gpio-utils.h'].map(
    (file) => [`tools/gpio/${file}`, `gpio/${file}`],
  ),
  ['include/uapi/linux/gpio.h', 'gpio/include/linux/gpio.h'],
];
// The GPIO tools and the sources of each (gpio-utils.c is shared).
const kGpioTools = {
  lsgpio: ['lsgpio.c', 'gpio-utils.c'],
  'gpio-event-mon': ['gpio-event-mon.c', 'gpio-utils.c'],
  'gpio-watch': ['gpio-watch.c'],
  'gpio-hammer': ['gpio-hammer.c', 'gpio-utils.c'],
};
const kHint =
  "run `node scripts/linux-source.js` (it takes the kernel's spidev_test.c and tools/gpio from Debian's " +
  'linux-source-6.1 into .cache/linux-source)';

function folder() {
  return path.join(kCache, '..', 'linux-source');
}

function spidevTestSource() {
  return path.join(folder(), 'spidev_test.c');
}

// { folder, include, tools: { name: [source files] } } of the GPIO tools.
function gpioTools() {
  const dir = path.join(folder(), 'gpio');
  const tools = Object.fromEntries(
    Object.entries(kGpioTools).map(([name, files]) => [name, files.map((f) => path.join(dir, f))]),
  );
  return { folder: dir, include: path.join(dir, 'include'), tools };
}

// The package holds one xz-compressed tarball of the tree: the files are
// streamed out of it, reading no further than the last of them, with
// Python's tarfile (python3 is at hand wherever the tests run; xz may not
// be). Each is written to its place under the output folder.
const kTake = `
import json, os, sys, tarfile
tree, out, members = sys.argv[1], sys.argv[2], dict(json.loads(sys.argv[3]))
outer = tarfile.open(fileobj=sys.stdin.buffer, mode='r|')
for entry in outer:
    if entry.name == './usr/src/' + tree + '.tar.xz':
        inner = tarfile.open(fileobj=outer.extractfile(entry), mode='r|xz')
        for file in inner:
            name = file.name[len(tree) + 1:]
            if name in members:
                target = os.path.join(out, members.pop(name))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, 'wb') as f:
                    f.write(inner.extractfile(file).read())
                if not members:
                    sys.exit(0)
sys.exit(', '.join(members) + ' not in the package')
`;

function extract(deb, out) {
  // dpkg-deb is cut off once the files are found (its broken pipe is not an error).
  const script = 'dpkg-deb --fsys-tarfile "$1" 2>/dev/null | python3 -c "$2" "$3" "$4" "$5"';
  const r = spawnSync('bash', ['-c', script, 'extract', deb, kTake, kPackage, out, JSON.stringify(kMembers)], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`cannot take the kernel's files out of ${path.basename(deb)}:\n${r.stderr}`);
}

function fetch() {
  const [deb] = download(privateApt(kSuite, 'amd64'), [kPackage], false);
  const dir = folder();
  const stampFile = path.join(dir, '.source');
  const stamp = `${path.basename(deb)}\n${kMembers.map(([member]) => member).join('\n')}\n`;
  if (fs.existsSync(stampFile) && fs.readFileSync(stampFile, 'utf8') === stamp) return dir;
  // A new folder beside the old one takes its place once it is complete.
  const partial = `${dir}.partial`;
  fs.rmSync(partial, { recursive: true, force: true });
  fs.mkdirSync(partial, { recursive: true });
  extract(deb, partial);
  fs.writeFileSync(path.join(partial, '.source'), stamp);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.renameSync(partial, dir);
  return dir;
}

module.exports = { fetch, spidevTestSource, gpioTools, kHint };

if (require.main === module) {
  const started = process.hrtime.bigint();
  const dir = fetch();
  console.log(
    `${kMembers.map(([member]) => member).join(', ')} of ${kPackage} in ${dir} (${
      Number(process.hrtime.bigint() - started) / 1e9
    } s)`,
  );
}
