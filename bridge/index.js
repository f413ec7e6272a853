'use strict';
// Loads the TovelinCameraBridge binary and exports its eight functions.
//
// Places tried, in order; the first that loads wins:
//   1. the file named by TOVELIN_BRIDGE_BINARY, when set;
//   2. this package's prebuilds/<platform>-<arch>/, where an installed
//      package carries the binary and libTovelinPlatform.so beside it; in a
//      packaged Electron application, whose JavaScript sits in app.asar (an
//      archive no system loader can read), the same folder under
//      app.asar.unpacked/ beside it comes first;
//   3. a build folder: $TOVELIN_BUILD_DIR/bridge/ when set, and, only when
//      this package is the bridge/ of a checkout, the checkout's
//      build/default/bridge/;
//   4. Contents/Resources/ of the host application's bundle: the X.app that
//      holds the running script (or this package) under
//      X.app/Contents/Resources/app/ (or app.asar/, app.asar.unpacked/), and
//      the simulated machine's main bundle (TOVELIN_MAIN_BUNDLE under
//      TOVELIN_MACHINE_ROOT).
// When none loads, one Error names every place tried, why each failed, and
// what to do about it: a system library the binary needs is named as such.

const fs = require('node:fs');
const path = require('node:path');

const BINARY = 'TovelinCameraBridge.node';
const PLATFORM_LIBRARY = 'libTovelinPlatform.so';
const PREBUILD = `${process.platform}-${process.arch}`;
// The folders an application's own files may sit in under Contents/Resources/.
const APP_FOLDERS = new Set(['app', 'app.asar', 'app.asar.unpacked']);

// The X.app folder when `file` lies inside X.app/Contents/Resources/<app folder>/.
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
      APP_FOLDERS.has(path.basename(dir)) &&
      path.basename(resources) === 'Resources' &&
      path.basename(contents) === 'Contents' &&
      bundle.endsWith('.app')
    ) {
      return bundle;
    }
    dir = parent;
  }
}

// `folder` with its innermost app.asar component read as app.asar.unpacked:
// where Electron's packager puts the files it must leave outside the
// archive. Null when `folder` is not inside an app.asar.
function unpackedCounterpart(folder) {
  const parts = path.resolve(folder).split(path.sep);
  const index = parts.lastIndexOf('app.asar');
  if (index < 0) return null;
  parts[index] = 'app.asar.unpacked';
  return parts.join(path.sep);
}

// This package is the bridge/ folder of a Tovelin Camera checkout.
function inCheckout() {
  return (
    path.basename(__dirname) === 'bridge' &&
    fs.existsSync(path.join(__dirname, '..', 'CMakeLists.txt')) &&
    fs.existsSync(path.join(__dirname, 'TovelinCameraBridge.cpp'))
  );
}

function candidatePaths(env) {
  const paths = [];
  if (env.TOVELIN_BRIDGE_BINARY) paths.push(path.resolve(env.TOVELIN_BRIDGE_BINARY));
  const unpacked = unpackedCounterpart(__dirname);
  if (unpacked) paths.push(path.join(unpacked, 'prebuilds', PREBUILD, BINARY));
  paths.push(path.join(__dirname, 'prebuilds', PREBUILD, BINARY));
  if (env.TOVELIN_BUILD_DIR) paths.push(path.resolve(env.TOVELIN_BUILD_DIR, 'bridge', BINARY));
  if (inCheckout()) paths.push(path.resolve(__dirname, '..', 'build', 'default', 'bridge', BINARY));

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

// The library the system loader could not take, when it is not the binary
// itself: "libplist-2.0.so.3" from "libplist-2.0.so.3: cannot open shared
// object file: No such file or directory" or "/x/libplist-2.0.so.3: file too short".
function failedLibrary(candidate, message) {
  const match = /^(?:Error: )?([^:\s]+): (cannot open shared object file|file too short|invalid ELF header)/.exec(
    message,
  );
  if (!match || path.resolve(match[1]) === candidate) return null;
  return { name: path.basename(match[1]), missing: match[2] === 'cannot open shared object file' };
}

function describeFailure(candidate, error) {
  const message = String(error && error.message).split('\n')[0];
  const library = failedLibrary(candidate, message);
  if (!library) return { line: `  ${candidate}: ${message}` };
  const platformLibrary = library.name === PLATFORM_LIBRARY;
  const what = platformLibrary ? 'the platform library' : 'the system library';
  const state = library.missing ? 'is not installed' : 'is damaged or not a library';
  const where = platformLibrary ? ` (it belongs beside ${BINARY})` : '';
  return {
    line: `  ${candidate}: needs ${what} ${library.name}, which ${state}${where} (${message})`,
    systemLibrary: platformLibrary ? null : library.name,
  };
}

// The Debian packages of the system libraries the binary links besides the C++ runtime.
const DEBIAN_PACKAGES = {
  'libplist-2.0.so.3': 'libplist3',
  'libplist-2.0.so.4': 'libplist-2.0-4',
  'libstdc++.so.6': 'libstdc++6',
};

// What to do, without advice that only means something in a checkout
// unless this package is one.
function remedy(systemLibraries) {
  const steps = [];
  for (const name of systemLibraries) {
    const debian = DEBIAN_PACKAGES[name];
    steps.push(
      `install the system library ${name}` +
        (debian ? ` (Debian and Ubuntu: apt-get install ${debian})` : ` (\`apt-file search ${name}\` names its package)`),
    );
  }
  steps.push(
    `install a tovelin-camera-bridge package built for ${PREBUILD} ` +
      `(its prebuilds/${PREBUILD}/ holds ${BINARY} and ${PLATFORM_LIBRARY})`,
  );
  if (inCheckout()) {
    steps.push(
      'build the checkout this package lies in (`make build`; `make` also packs ' +
        'build/default/tovelin-camera-bridge-<version>.tgz)',
    );
  }
  steps.push(`set TOVELIN_BRIDGE_BINARY to a ${BINARY} that has ${PLATFORM_LIBRARY} beside it`);
  if (systemLibraries.length > 0) return `To fix it: ${steps[0]}.`;
  return `To fix it: ${steps.join(', or ')}.`;
}

function loadBinary(env) {
  const failures = [];
  const systemLibraries = new Set();
  for (const candidate of candidatePaths(env)) {
    if (!fs.existsSync(candidate)) {
      failures.push(`  ${candidate}: not found`);
      continue;
    }
    try {
      return require(candidate);
    } catch (error) {
      const { line, systemLibrary } = describeFailure(candidate, error);
      failures.push(line);
      if (systemLibrary) systemLibraries.add(systemLibrary);
    }
  }
  throw new Error(`Cannot load ${BINARY}. Tried:\n${failures.join('\n')}\n${remedy([...systemLibraries])}`);
}

module.exports = loadBinary(process.env);
