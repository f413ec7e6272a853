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

// A scratch folder with a copy of the package at pkg/index.js.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'pkg'));
  fs.copyFileSync(path.resolve(__dirname, '..', 'index.js'), path.join(dir, 'pkg', 'index.js'));
  return dir;
}

// Runs `script` (written to `scriptPath`) that requires the copied package;
// reports which binary was loaded or the load error's message.
function runPackage(dir, scriptPath, env) {
  fs.mkdirSync(path.dirname(scriptPath), { recursive: true });
  fs.writeFileSync(
    scriptPath,
    `try {
       const bridge = require(${JSON.stringify(path.join(dir, 'pkg', 'index.js'))});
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

test('when nothing loads, one Error names every place tried, why, and what to do', { skip }, (t) => {
  const dir = scratch(t);
  const bogus = path.join(dir, 'bogus.node');
  fs.writeFileSync(bogus, 'not a shared object');
  const machine = path.join(dir, 'machine');
  const result = runPackage(dir, path.join(dir, 'main.js'), {
    TOVELIN_BRIDGE_BINARY: bogus,
    TOVELIN_BUILD_DIR: path.join(dir, 'no-build'),
    TOVELIN_MACHINE_ROOT: machine,
    TOVELIN_MAIN_BUNDLE: '/Applications/Tovelin.app',
  });
  assert.equal(result.isError, true);
  const lines = result.error.split('\n');
  assert.equal(lines[0], `Cannot load ${BINARY}. Tried:`);
  const tried = lines.slice(1, -1).map((line) => line.trim());
  assert.equal(tried.length, 5, result.error);
  assert.match(tried[0], new RegExp(`^${bogus}: .*(ELF|too short|invalid)`, 'i'));
  assert.equal(tried[1], `${path.join(dir, 'pkg', 'prebuilds', PREBUILD, BINARY)}: not found`);
  assert.equal(tried[2], `${path.join(dir, 'no-build', 'bridge', BINARY)}: not found`);
  assert.equal(tried[3], `${path.join(dir, 'build', 'default', 'bridge', BINARY)}: not found`);
  assert.equal(
    tried[4],
    `${path.join(machine, 'Applications', 'Tovelin.app', 'Contents', 'Resources', BINARY)}: not found`,
  );
  const remedy = lines[lines.length - 1];
  for (const hint of [`prebuilds/${PREBUILD}/`, 'make build', 'TOVELIN_BRIDGE_BINARY', 'libTovelinPlatform.so']) {
    assert.ok(remedy.includes(hint), `the advice does not mention ${hint}: ${remedy}`);
  }
});

test('a prebuild without the platform library beside it says which library is missing', { skip: skipStaged }, (t) => {
  const dir = scratch(t);
  const prebuilds = path.join(dir, 'pkg', 'prebuilds', PREBUILD);
  fs.mkdirSync(prebuilds, { recursive: true });
  const prebuilt = path.join(prebuilds, BINARY);
  fs.copyFileSync(stagedPrebuild, prebuilt);
  const result = runPackage(dir, path.join(dir, 'main.js'), { TOVELIN_BUILD_DIR: path.join(dir, 'no-build') });
  const line = result.error.split('\n').find((l) => l.trim().startsWith(`${prebuilt}:`));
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
    const dir = scratch(t);
    const { script = path.join(dir, 'main.js'), env, expected } = layout(dir);
    assert.deepEqual(runPackage(dir, script, env), { loaded: [expected], functions: 8 });
  });
}
