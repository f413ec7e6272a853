'use strict';
// index.js: where the package looks for its binary, in which order, and
// what it says when nothing loads. Each case runs the package from a
// scratch copy in a child process with its own environment.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { bridgeBinary, buildDir, builtFile, missing } = require('./support/build');

const skip = missing('bridge/TovelinCameraBridge.node');
const BINARY = 'TovelinCameraBridge.node';

// A copy of the package's loader at `pkg`/index.js.
function copyLoader(pkg) {
  fs.mkdirSync(pkg, { recursive: true });
  fs.copyFileSync(path.resolve(__dirname, '..', 'index.js'), path.join(pkg, 'index.js'));
}

// A scratch folder, gone with the test; with a copy of the package at
// pkg/index.js unless `withPackage` is false.
function scratch(t, withPackage = true) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  if (withPackage) copyLoader(path.join(dir, 'pkg'));
  return dir;
}

// Runs `script` (written to `scriptPath`) that requires the copied package
// at `pkg`; reports which binary was loaded or the load error's message.
function runPackage(dir, scriptPath, env, pkg = path.join(dir, 'pkg')) {
  fs.mkdirSync(path.dirname(scriptPath), { recursive: true });
  fs.writeFileSync(
    scriptPath,
    `try {
       const bridge = require(${JSON.stringify(path.join(pkg, 'index.js'))});
       const loaded = Object.keys(require.cache).filter((k) => k.endsWith('.node'));
       console.log(JSON.stringify({ loaded, functions: Object.keys(bridge).length }));
     } catch (error) {
       console.log(JSON.stringify({ error: error.message, isError: error instanceof Error }));
     }`,
  );
  const clean = { ...process.env };
  for (const name of ['TOVELIN_BRIDGE_BINARY', 'TOVELIN_BUILD_DIR', 'TOVELIN_MAIN_BUNDLE', 'TOVELIN_MACHINE_ROOT']) {
    delete clean[name];
  }
  const run = spawnSync(process.execPath, [scriptPath], {
    encoding: 'utf8',
    env: { ...clean, CAMERAD_SOCKET: path.join(dir, 'absent.sock'), ...env },
  });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

function placeBinary(folder) {
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(bridgeBinary, path.join(folder, BINARY));
  return path.join(folder, BINARY);
}

const PREBUILD = `${process.platform}-${process.arch}`;
// The build's copy for the package, which looks for the platform library beside itself only.
const stagedPrebuild = builtFile(`bridge/packaging/package/prebuilds/${PREBUILD}/${BINARY}`);
const skipStaged = missing(`bridge/packaging/package/prebuilds/${PREBUILD}/${BINARY}`);

// A checkout's own build folder and `make build` mean something only in a
// checkout: an installed package never offers them.
const WHERE_THE_LOADER_LIES = [
  { name: 'an installed package', pkg: (dir) => path.join(dir, 'pkg'), checkout: false },
  {
    name: 'the bridge/ of a checkout',
    pkg: (dir) => {
      const bridge = path.join(dir, 'checkout', 'bridge');
      fs.mkdirSync(bridge, { recursive: true });
      fs.writeFileSync(path.join(dir, 'checkout', 'CMakeLists.txt'), '');
      fs.writeFileSync(path.join(bridge, 'TovelinCameraBridge.cpp'), '');
      return bridge;
    },
    checkout: true,
  },
];

for (const where of WHERE_THE_LOADER_LIES) {
  test(`when nothing loads from ${where.name}, one Error names every place tried, why, and what to do`, { skip }, (t) => {
    const dir = scratch(t, false);
    const pkg = where.pkg(dir);
    copyLoader(pkg);
    const bogus = path.join(dir, 'bogus.node');
    fs.writeFileSync(bogus, 'not a shared object');
    const machine = path.join(dir, 'machine');
    const result = runPackage(dir, path.join(dir, 'main.js'), {
      TOVELIN_BRIDGE_BINARY: bogus,
      TOVELIN_BUILD_DIR: path.join(dir, 'no-build'),
      TOVELIN_MACHINE_ROOT: machine,
      TOVELIN_MAIN_BUNDLE: '/Applications/Tovelin.app',
    }, pkg);
    assert.equal(result.isError, true);
    const lines = result.error.split('\n');
    assert.equal(lines[0], `Cannot load ${BINARY}. Tried:`);
    const tried = lines.slice(1, -1).map((line) => line.trim());
    const expected = [
      `${path.join(pkg, 'prebuilds', PREBUILD, BINARY)}: not found`,
      `${path.join(dir, 'no-build', 'bridge', BINARY)}: not found`,
      ...(where.checkout ? [`${path.join(pkg, '..', 'build', 'default', 'bridge', BINARY)}: not found`] : []),
      `${path.join(machine, 'Applications', 'Tovelin.app', 'Contents', 'Resources', BINARY)}: not found`,
    ];
    assert.match(tried[0], new RegExp(`^${bogus}: .*(ELF|too short|invalid)`, 'i'));
    assert.deepEqual(tried.slice(1), expected, result.error);
    const remedy = lines[lines.length - 1];
    for (const hint of [`prebuilds/${PREBUILD}/`, 'TOVELIN_BRIDGE_BINARY', 'libTovelinPlatform.so']) {
      assert.ok(remedy.includes(hint), `the advice does not mention ${hint}: ${remedy}`);
    }
    assert.equal(remedy.includes('make build'), where.checkout, remedy);
    assert.equal(/build\/default/.test(result.error), where.checkout, result.error);
  });
}

test('a prebuild without the platform library beside it says which library is missing', { skip: skipStaged }, (t) => {
  const dir = scratch(t);
  const prebuilds = path.join(dir, 'pkg', 'prebuilds', PREBUILD);
  fs.mkdirSync(prebuilds, { recursive: true });
  const prebuilt = path.join(prebuilds, BINARY);
  fs.copyFileSync(stagedPrebuild, prebuilt);
  const result = runPackage(dir, path.join(dir, 'main.js'), { TOVELIN_BUILD_DIR: path.join(dir, 'no-build') });
  const line = result.error.split('\n').find((l) => l.trim().startsWith(`${prebuilt}:`));
  assert.match(line, /needs the platform library libTovelinPlatform\.so, which is not installed \(it belongs beside/);
  assert.match(line, /libTovelinPlatform\.so: cannot open shared object file/);
});

// Which binary wins when several places hold one. Each layout places
// binaries in a scratch folder and returns the script's path, its
// environment and the binary expected to load.
const PRECEDENCE = [
  {
    name: 'TOVELIN_BRIDGE_BINARY comes before the prebuild and the build folder',
    layout: (dir) => {
      const chosen = placeBinary(path.join(dir, 'chosen'));
      placeBinary(path.join(dir, 'pkg', 'prebuilds', PREBUILD));
      return { env: { TOVELIN_BRIDGE_BINARY: chosen, TOVELIN_BUILD_DIR: buildDir }, expected: chosen };
    },
  },
  {
    name: 'the package\'s prebuild comes before the build folder',
    layout: (dir) => {
      const prebuilt = placeBinary(path.join(dir, 'pkg', 'prebuilds', PREBUILD));
      return { env: { TOVELIN_BUILD_DIR: buildDir }, expected: prebuilt };
    },
  },
  {
    name: 'a prebuild for another platform is not used',
    layout: (dir) => {
      placeBinary(path.join(dir, 'pkg', 'prebuilds', 'other-arch'));
      return { env: { TOVELIN_BUILD_DIR: buildDir }, expected: bridgeBinary };
    },
  },
  {
    name: 'an unloadable TOVELIN_BRIDGE_BINARY falls through to the build folder',
    layout: (dir) => {
      const bogus = path.join(dir, 'bogus.node');
      fs.writeFileSync(bogus, 'not a shared object');
      return { env: { TOVELIN_BRIDGE_BINARY: bogus, TOVELIN_BUILD_DIR: buildDir }, expected: bridgeBinary };
    },
  },
  {
    name: 'inside X.app/Contents/Resources/app/ the bundle\'s Resources folder is used',
    layout: (dir) => {
      const bundle = path.join(dir, 'Host.app');
      const placed = placeBinary(path.join(bundle, 'Contents', 'Resources'));
      return { script: path.join(bundle, 'Contents', 'Resources', 'app', 'src', 'main.js'), env: {}, expected: placed };
    },
  },
  // A packaged Electron application: its JavaScript in app.asar, which the
  // system loader cannot read, and the binary unpacked into app.asar.unpacked/
  // beside it; both inside and outside an .app bundle.
  {
    name: 'in a packaged Electron app inside X.app, the binary unpacked beside app.asar is used',
    layout: (dir) => {
      const resources = path.join(dir, 'Host.app', 'Contents', 'Resources');
      const modulePath = path.join('node_modules', 'tovelin-camera-bridge');
      const placed = placeBinary(path.join(resources, 'app.asar.unpacked', modulePath, 'prebuilds', PREBUILD));
      // The bundle's own copy comes later.
      placeBinary(resources);
      return {
        pkg: path.join(resources, 'app.asar', modulePath),
        script: path.join(resources, 'app.asar', 'main.js'),
        env: {},
        expected: placed,
      };
    },
  },
  {
    name: 'in a packaged Electron app outside any bundle, the binary unpacked beside app.asar is used',
    layout: (dir) => {
      const resources = path.join(dir, 'my-host-linux-x64', 'resources');
      const modulePath = path.join('node_modules', 'tovelin-camera-bridge');
      const placed = placeBinary(path.join(resources, 'app.asar.unpacked', modulePath, 'prebuilds', PREBUILD));
      return {
        pkg: path.join(resources, 'app.asar', modulePath),
        script: path.join(resources, 'app.asar', 'main.js'),
        env: { TOVELIN_BUILD_DIR: buildDir },
        expected: placed,
      };
    },
  },
  {
    name: 'from X.app/Contents/Resources/app.asar/ the bundle\'s Resources folder is used',
    layout: (dir) => {
      const resources = path.join(dir, 'Host.app', 'Contents', 'Resources');
      const placed = placeBinary(resources);
      return { script: path.join(resources, 'app.asar', 'main.js'), env: {}, expected: placed };
    },
  },
  {
    name: 'the simulated main bundle is looked up under the machine root',
    layout: (dir) => {
      const machine = path.join(dir, 'machine');
      const placed = placeBinary(path.join(machine, 'Applications', 'Tovelin.app', 'Contents', 'Resources'));
      return {
        env: { TOVELIN_MACHINE_ROOT: machine, TOVELIN_MAIN_BUNDLE: '/Applications/Tovelin.app' },
        expected: placed,
      };
    },
  },
];

for (const { name, layout } of PRECEDENCE) {
  test(name, { skip }, (t) => {
    const dir = scratch(t, false);
    const { pkg = path.join(dir, 'pkg'), script = path.join(dir, 'main.js'), env, expected } = layout(dir);
    copyLoader(pkg);
    assert.deepEqual(runPackage(dir, script, env, pkg), { loaded: [expected], functions: 8 });
  });
}
