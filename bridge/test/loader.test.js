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
const { bridgeBinary, buildDir, missing } = require('./support/build');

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

test('when nothing loads, one Error names every place tried and why', { skip }, (t) => {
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
  const tried = lines.slice(1).map((line) => line.trim());
  assert.equal(tried.length, 4, result.error);
  assert.match(tried[0], new RegExp(`^${bogus}: .*(ELF|too short|invalid)`, 'i'));
  assert.equal(tried[1], `${path.join(dir, 'no-build', 'bridge', BINARY)}: not found`);
  assert.equal(tried[2], `${path.join(dir, 'build', 'default', 'bridge', BINARY)}: not found`);
  assert.equal(
    tried[3],
    `${path.join(machine, 'Applications', 'Tovelin.app', 'Contents', 'Resources', BINARY)}: not found`,
  );
});

test('an unloadable TOVELIN_BRIDGE_BINARY falls through to the build folder', { skip }, (t) => {
  const dir = scratch(t);
  const bogus = path.join(dir, 'bogus.node');
  fs.writeFileSync(bogus, 'not a shared object');
  const result = runPackage(dir, path.join(dir, 'main.js'), {
    TOVELIN_BRIDGE_BINARY: bogus,
    TOVELIN_BUILD_DIR: buildDir,
  });
  assert.deepEqual(result, { loaded: [bridgeBinary], functions: 8 });
});

test('TOVELIN_BRIDGE_BINARY comes before the build folder', { skip }, (t) => {
  const dir = scratch(t);
  const chosen = placeBinary(path.join(dir, 'chosen'));
  const result = runPackage(dir, path.join(dir, 'main.js'), {
    TOVELIN_BRIDGE_BINARY: chosen,
    TOVELIN_BUILD_DIR: buildDir,
  });
  assert.deepEqual(result, { loaded: [chosen], functions: 8 });
});

test('inside X.app/Contents/Resources/app/ the bundle\'s Resources folder is used', { skip }, (t) => {
  const dir = scratch(t);
  const bundle = path.join(dir, 'Host.app');
  const placed = placeBinary(path.join(bundle, 'Contents', 'Resources'));
  const script = path.join(bundle, 'Contents', 'Resources', 'app', 'src', 'main.js');
  const result = runPackage(dir, script, {});
  assert.deepEqual(result, { loaded: [placed], functions: 8 });
});

test('the simulated main bundle is looked up under the machine root', { skip }, (t) => {
  const dir = scratch(t);
  const machine = path.join(dir, 'machine');
  const placed = placeBinary(path.join(machine, 'Applications', 'Tovelin.app', 'Contents', 'Resources'));
  const result = runPackage(dir, path.join(dir, 'main.js'), {
    TOVELIN_MACHINE_ROOT: machine,
    TOVELIN_MAIN_BUNDLE: '/Applications/Tovelin.app',
  });
  assert.deepEqual(result, { loaded: [placed], functions: 8 });
});
