'use strict';
// Writes the package.json of the packed tarball from bridge/package.json:
// what a user installs needs none of the checkout's scripts or development
// tools, and says which system and processor its prebuilds are for, so npm
// refuses it elsewhere rather than install a package that cannot load.
//
//   node manifest.js SOURCE_PACKAGE_JSON OUTPUT PLATFORM ARCH
const fs = require('node:fs');

const [source, output, platform, arch] = process.argv.slice(2);
if (!arch) {
  console.error('usage: node manifest.js SOURCE_PACKAGE_JSON OUTPUT PLATFORM ARCH');
  process.exit(2);
}
const manifest = JSON.parse(fs.readFileSync(source, 'utf8'));
delete manifest.scripts;
delete manifest.devDependencies;
manifest.os = [platform];
manifest.cpu = [arch];
manifest.license = 'SEE LICENSE IN LICENSE';
manifest.files = [...new Set([...manifest.files, 'README.md', 'LICENSE'])];
fs.writeFileSync(output, `${JSON.stringify(manifest, null, 2)}\n`);
