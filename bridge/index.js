'use strict';
// Loads the TovelinCameraBridge binary and exports its eight functions.
//
// Places tried, in order; the first that loads wins:
//   1. the file named by TOVELIN_BRIDGE_BINARY;
//   2. $TOVELIN_BUILD_DIR/bridge/TovelinCameraBridge.node;
//   3. this repository's build/default/bridge/;
//   4. Contents/Resources/ of the host application's bundle: the X.app that
//      holds the running script (or this package) under
//      X.app/Contents/Resources/app/, and the simulated machine's main bundle
//      (TOVELIN_MAIN_BUNDLE under TOVELIN_MACHINE_ROOT).
// When none loads, one Error names every place tried and why it failed.

const fs = require('node:fs');
const path = require('node:path');

const BINARY = 'TovelinCameraBridge.node';

// The X.app folder when `file` lies inside X.app/Contents/Resources/app/.
function enclosingAppBundle(file) {
  if (!file) return null;
  let dir = path.dirname(path.resolve(file));
  while (true) {
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    const resources = parent;
    const contents = path.dirname(resources);
    const bundle = path.dirname(contents);
    if (
      path.basename(dir) === 'app' &&
      path.basename(resources) === 'Resources' &&
      path.basename(contents) === 'Contents' &&
      bundle.endsWith('.app')
    ) {
      return bundle;
    }
    dir = parent;
  }
}

function candidatePaths(env) {
  const paths = [];
  if (env.TOVELIN_BRIDGE_BINARY) paths.push(path.resolve(env.TOVELIN_BRIDGE_BINARY));
  if (env.TOVELIN_BUILD_DIR) paths.push(path.resolve(env.TOVELIN_BUILD_DIR, 'bridge', BINARY));
  paths.push(path.resolve(__dirname, '..', 'build', 'default', 'bridge', BINARY));

  const mainScript = (require.main && require.main.filename) || process.argv[1];
  const bundles = [enclosingAppBundle(mainScript), enclosingAppBundle(__filename)];
  if (env.TOVELIN_MAIN_BUNDLE) {
    bundles.push(path.join(env.TOVELIN_MACHINE_ROOT || '/', env.TOVELIN_MAIN_BUNDLE));
  }
  for (const bundle of bundles) {
    if (bundle) paths.push(path.join(bundle, 'Contents', 'Resources', BINARY));
  }
  return [...new Set(paths)];
}

function loadBinary(env) {
  const failures = [];
  for (const candidate of candidatePaths(env)) {
    if (!fs.existsSync(candidate)) {
      failures.push(`  ${candidate}: not found`);
      continue;
    }
    try {
      return require(candidate);
    } catch (error) {
      failures.push(`  ${candidate}: ${String(error && error.message).split('\n')[0]}`);
    }
  }
  throw new Error(`Cannot load ${BINARY}. Tried:\n${failures.join('\n')}`);
}

module.exports = loadBinary(process.env);
