// The product's contract as the build generated it (generated/identity.json
// in the build folder named by TOVELIN_BUILD_DIR, default build/default):
// the camera's names and identifiers, the extension identifier and the one
// frame shape. Every suite and script takes them from here, so they always
// match what the C++ side was built with.
//
// Before anything is configured the file does not exist; every field then
// reads undefined and the suites that need a build skip for their own reasons.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..', '..');

function identityFile() {
  const buildDir = path.resolve(process.env.TOVELIN_BUILD_DIR || path.join(REPO_ROOT, 'build', 'default'));
  return path.join(buildDir, 'generated', 'identity.json');
}

function readIdentity() {
  let text;
  try {
    text = fs.readFileSync(identityFile(), 'utf8');
  } catch {
    return { frame: {} };
  }
  return JSON.parse(text);
}

module.exports = Object.freeze(readIdentity());
