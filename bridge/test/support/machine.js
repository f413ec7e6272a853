'use strict';
// A simulated machine with a bridge host attached to it, for the suites
// that need camerad; and the reason to skip when something is not built.
const { SimulatedMachine, CAMERA_NAME, CAMERA_UID, SINK_NAME } = require('../../../tests/support/simulated-machine');
const { BridgeHost } = require('./bridge-host');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { builtFile, missing, repoRoot } = require('./build');
const identity = require('../../../tests/support/identity.js');

const REQUIRED = {
  bridge: 'bridge/TovelinCameraBridge.node',
  testing: 'platform/testing/node/PlatformTesting.node',
  camerad: 'platform/camerad/camerad',
  cameractl: 'tools/cameractl/cameractl',
  'fake-camera': 'tools/fake-camera/fake-camera',
  'camera-viewer': 'tools/camera-viewer/camera-viewer',
  extension: 'TovelinCameraExtension/TovelinCameraExtension',
  bundle: 'bundle/Tovelin.app/Contents/Info.plist',
};

function needs(...names) {
  return missing(...names.map((name) => REQUIRED[name]));
}

// Starts the host pushing content frames at 30 fps until state.pushing is
// false; state.pushed settles once it stopped. The frame object is built in
// the loop: frame() would make a spare 3.6 MB buffer each time.
async function startPushing(host) {
  await host.run(`
    bridge.prepare(config); bridge.start(config);
    state.pushing = true;
    const data = patternBuffer(1);
    const start = performance.now();
    state.pushed = (async () => {
      for (let k = 0; state.pushing; k++) {
        const wait = start + (k * 1000) / 30 - performance.now();
        if (wait > 0) await sleep(wait);
        const timestampUs = Math.round((start + (k * 1000) / 30) * 1000);
        try { bridge.pushFrame({ width: 1280, height: 720, fps: 30, timestampUs, data }); } catch {}
      }
    })();`);
}

// Starts a machine and a bridge host on it; both end with `t` (or call stop()).
async function machineWithHost(t, { cameradArgs, hostEnv = {} } = {}) {
  const machine = await SimulatedMachine.start(t, { cameradArgs });
  const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, ...hostEnv });
  return { machine, host };
}

const EXTENSION_FOLDER = 'Contents/Library/SystemExtensions';

// Copies the built Tovelin.app onto the machine at `bundlePath` (a path on
// the machine), optionally with another bundle version or without its
// extension; returns the bundle path.
function installApp(machine, { bundlePath = '/Applications/Tovelin.app', version, withoutExtension = false } = {}) {
  const destination = path.join(machine.root, bundlePath);
  const source = builtFile('bundle/Tovelin.app');
  if (version) {
    // A sanitizer run's preloaded runtime is not for the shell and its tools.
    const env = { ...process.env };
    delete env.LD_PRELOAD;
    execFileSync(path.join(repoRoot, 'bundle', 'make-bundle.sh'), [version, destination, source], { env, stdio: 'pipe' });
  } else {
    fs.rmSync(destination, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(destination), { recursive: true });
    // The bundle's runtime is large and never changed by a test: linked, not copied.
    const runtime = path.join('Contents', 'MacOS', identity.hostApplicationExecutable ?? '');
    fs.cpSync(source, destination, {
      recursive: true,
      verbatimSymlinks: true,
      filter: (from) => path.relative(source, from) !== runtime,
    });
    if (fs.existsSync(path.join(source, runtime))) {
      try {
        fs.linkSync(path.join(source, runtime), path.join(destination, runtime));
      } catch {
        fs.copyFileSync(path.join(source, runtime), path.join(destination, runtime));
      }
    }
  }
  if (withoutExtension) fs.rmSync(path.join(destination, EXTENSION_FOLDER), { recursive: true, force: true });
  return bundlePath;
}

// A machine with the application copied in and a bridge host running as
// that application (its main bundle). Both end with `t`.
async function appMachine(t, { bundle = {}, hostEnv = {}, cameradArgs, cameradEnv } = {}) {
  const machine = await SimulatedMachine.start(t, { cameradArgs, cameradEnv });
  const bundlePath = installApp(machine, bundle);
  const host = await BridgeHost.start(t, {
    CAMERAD_SOCKET: machine.socket,
    TOVELIN_MACHINE_ROOT: machine.root,
    TOVELIN_MAIN_BUNDLE: bundlePath,
    ...hostEnv,
  });
  return { machine, host };
}

// Polls the host's status until `predicate` holds; returns that status and
// the distinct (cameraStatus, reason) pairs seen on the way.
async function waitForStatus(host, predicate, { timeoutMs = 15000, what = 'a status' } = {}) {
  const deadline = Date.now() + timeoutMs;
  const seen = [];
  let status;
  while (Date.now() < deadline) {
    status = await host.status();
    const last = seen[seen.length - 1];
    if (!last || last.cameraStatus !== status.cameraStatus || last.reason !== status.reason) {
      seen.push({ cameraStatus: status.cameraStatus, reason: status.reason });
    }
    if (predicate(status)) return { status, seen };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}; seen ${JSON.stringify(seen)}`);
}

// Runs `body` while camerad is held still (SIGSTOP): requests sent meanwhile
// stay unanswered until it goes on.
async function withCameradHeld(machine, body) {
  machine.camerad.kill('SIGSTOP');
  try {
    return await body();
  } finally {
    machine.camerad.kill('SIGCONT');
  }
}

module.exports = { appMachine, startPushing, waitForStatus, withCameradHeld, installApp, SimulatedMachine, BridgeHost, machineWithHost, needs, CAMERA_NAME, CAMERA_UID, SINK_NAME };
