'use strict';
// Where the build's products are: $TOVELIN_BUILD_DIR, else build/default.
const fs = require('node:fs');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..', '..');
const buildDir = path.resolve(process.env.TOVELIN_BUILD_DIR || path.join(repoRoot, 'build', 'default'));

function builtFile(relative) {
  return path.join(buildDir, relative);
}

const bridgeBinary = builtFile('bridge/TovelinCameraBridge.node');
const platformTestingBinary = builtFile('platform/testing/node/PlatformTesting.node');

// A reason to skip when one of the build products is missing, else false.
function missing(...relatives) {
  const absent = relatives.map(builtFile).filter((file) => !fs.existsSync(file));
  return absent.length ? `not built: ${absent.join(', ')}` : false;
}

module.exports = { repoRoot, buildDir, builtFile, bridgeBinary, platformTestingBinary, missing };
