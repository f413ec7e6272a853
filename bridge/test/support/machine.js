'use strict';
// A simulated machine with a bridge host attached to it, for the suites
// that need camerad; and the reason to skip when something is not built.
const { SimulatedMachine, CAMERA_NAME, CAMERA_UID, SINK_NAME } = require('../../../tests/support/simulated-machine');
const { BridgeHost } = require('./bridge-host');
const { missing } = require('./build');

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

// Starts a machine and a bridge host on it; both end with `t` (or call stop()).
async function machineWithHost(t, { cameradArgs, hostEnv = {} } = {}) {
  const machine = await SimulatedMachine.start(t, { cameradArgs });
  const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, ...hostEnv });
  return { machine, host };
}

module.exports = { SimulatedMachine, BridgeHost, machineWithHost, needs, CAMERA_NAME, CAMERA_UID, SINK_NAME };
