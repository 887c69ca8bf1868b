'use strict';
// The kernel's tools/spi/spidev_test.c, which the tests build and run on the
// simulator, taken from Debian's linux-source-6.1 package (the sources of the
// kernel whose spidev the simulator answers as) with a private apt, so
// nothing on the machine changes. Only that one file is kept, in
// .cache/linux-source; the package (about 140 MB) stays in the private apt's
// cache, so a later run finds it there. `node scripts/linux-source.js`
// fetches it (npm's pretest runs it); the tests find it with
// spidevTestSource().

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { privateApt, download, kCache } = require('./arch/debian');

const kSuite = 'bookworm';
const kPackage = 'linux-source-6.1';
const kMember = 'tools/spi/spidev_test.c';
const kHint =
  "run `node scripts/linux-source.js` (it takes the kernel's spidev_test.c from Debian's linux-source-6.1 " +
  'into .cache/linux-source)';

function folder() {
  return path.join(kCache, '..', 'linux-source');
}

function spidevTestSource() {
  return path.join(folder(), 'spidev_test.c');
}

// The package holds one xz-compressed tarball of the tree: the file is
// streamed out of it, reading no further than the file, with Python's
// tarfile (python3 is at hand wherever the tests run; xz may not be).
const kTake = `
import sys, tarfile
tree, member = sys.argv[1], sys.argv[2]
outer = tarfile.open(fileobj=sys.stdin.buffer, mode='r|')
for entry in outer:
    if entry.name == './usr/src/' + tree + '.tar.xz':
        inner = tarfile.open(fileobj=outer.extractfile(entry), mode='r|xz')
        for file in inner:
            if file.name == tree + '/' + member:
                sys.stdout.buffer.write(inner.extractfile(file).read())
                sys.exit(0)
sys.exit(member + ' is not in the package')
`;

function extract(deb, out) {
  // dpkg-deb is cut off once the file is found (its broken pipe is not an error).
  const script = 'dpkg-deb --fsys-tarfile "$1" 2>/dev/null | python3 -c "$2" "$3" "$4" > "$5"';
  const r = spawnSync('bash', ['-c', script, 'extract', deb, kTake, kPackage, kMember, out], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`cannot take ${kMember} out of ${path.basename(deb)}:\n${r.stderr}`);
}

function fetch() {
  const [deb] = download(privateApt(kSuite, 'amd64'), [kPackage], false);
  const dir = folder();
  const stampFile = path.join(dir, '.source');
  const stamp = `${path.basename(deb)}\n`;
  const out = spidevTestSource();
  if (fs.existsSync(out) && fs.existsSync(stampFile) && fs.readFileSync(stampFile, 'utf8') === stamp) return out;
  fs.mkdirSync(dir, { recursive: true });
  const partial = `${out}.partial`;
  extract(deb, partial);
  fs.renameSync(partial, out);
  fs.writeFileSync(stampFile, stamp);
  return out;
}

module.exports = { fetch, spidevTestSource, kHint };

if (require.main === module) {
  const started = process.hrtime.bigint();
  const file = fetch();
  console.log(`${kMember} of ${kPackage} in ${file} (${Number(process.hrtime.bigint() - started) / 1e9} s)`);
}
