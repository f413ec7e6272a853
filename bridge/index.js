'use strict';
// Loads the TovelinCameraBridge binary and exports its eight functions.
//
// Places tried, in order; the first that loads wins:
//   1. the file named by TOVELIN_BRIDGE_BINARY, when set;
//   2. this package's prebuilds/<platform>-<arch>/, where an installed
//      package carries the binary and libTovelinPlatform.so beside it;
//   3. a checkout's build folder: $TOVELIN_BUILD_DIR/bridge/, else the
//      repository's build/default/bridge/;
//   4. Contents/Resources/ of the host application's bundle: the X.app that
//      holds the running script (or this package) under
//      X.app/Contents/Resources/app/, and the simulated machine's main bundle
//      (TOVELIN_MAIN_BUNDLE under TOVELIN_MACHINE_ROOT).
// When none loads, one Error names every place tried, why each failed, and
// what to do about it.

const fs = require('node:fs');
const path = require('node:path');

const BINARY = 'TovelinCameraBridge.node';
const PREBUILD = `${process.platform}-${process.arch}`;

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
  paths.push(path.join(__dirname, 'prebuilds', PREBUILD, BINARY));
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

const REMEDY =
  `To fix it: install a tovelin-camera-bridge package built for ${PREBUILD} ` +
  `(its prebuilds/${PREBUILD}/ holds ${BINARY} and libTovelinPlatform.so; ` +
  '`make` in the Tovelin Camera checkout builds one as build/default/tovelin-camera-bridge-<version>.tgz), ' +
  'or build the checkout this package lies in (`make build`), ' +
  `or set TOVELIN_BRIDGE_BINARY to a ${BINARY} that has libTovelinPlatform.so beside it.`;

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
  throw new Error(`Cannot load ${BINARY}. Tried:\n${failures.join('\n')}\n${REMEDY}`);
}

module.exports = loadBinary(process.env);
