// camerad --pipewire: camerad keeps the PipeWire exporter running for its
// machine. The camera appears on the session's PipeWire without anything
// else started, an exporter that dies is started again, camerad takes it
// along when it ends, and without PipeWire camerad says so once and serves
// its cameras as before.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { appMachine, waitForStatus, needs, CAMERA_UID } = require('../../bridge/test/support/machine');
const { builtFile } = require('../../bridge/test/support/build');
const { PipeWireSession, sessionMissing } = require('../support/pipewire-session.js');
const { SimulatedMachine, processAlive, sleep, within } = require('../support/simulated-machine.js');

const EXPORTER = 'tools/camera-pipewire/camera-pipewire';
const NODE_NAME = `tovelin-camera-${CAMERA_UID.toLowerCase()}`;
const exporterMissing = fs.existsSync(builtFile(EXPORTER)) ? false : `not built: ${EXPORTER} (needs libpipewire-0.3-dev and libyuv-dev)`;

// The pids camerad reported starting the exporter with, in order.
const exporterPids = (camerad) => [...camerad.stderr.matchAll(/camerad: started \S+ \(pid (\d+)\) for PipeWire/g)].map((m) => Number(m[1]));

async function read(session, frames) {
  const reader = session.readFrames(NODE_NAME, { frames });
  const result = await within(reader.done, 20000);
  assert.ok(result, `pipewiresrc got ${reader.frames.length} of ${frames} frames in time: ${reader.stderr}`);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.frames.length, frames);
}

test('camerad --pipewire offers the camera, restarts a killed exporter and takes it along when it ends', { skip: needs('bridge', 'testing', 'camerad', 'extension', 'bundle') || exporterMissing || sessionMissing() || false, timeout: 120000 }, async (t) => {
  const session = await PipeWireSession.start(t);
  const { machine, host } = await appMachine(t, { cameradArgs: ['--approval', 'auto', '--pipewire'], cameradEnv: session.env });
  t.after(async () => {
    await machine.stop();
    await session.stop();
  });
  const listed = () => session.videoSources().some((n) => n['node.name'] === NODE_NAME);

  assert.deepEqual(await host.value('bridge.install()'), { ok: true });
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active' });
  await machine.waitFor(listed, { timeoutMs: 10000, message: 'the camera to appear on PipeWire' });
  await read(session, 15);

  const [first] = exporterPids(machine.camerad);
  assert.ok(first, machine.camerad.stderr);
  process.kill(first, 'SIGKILL');
  await machine.camerad.waitForLine(/ended \(signal 9[^)]*\)\); starting it again/, { stream: 'stderr' });
  await machine.waitFor(() => exporterPids(machine.camerad).length === 2, { timeoutMs: 10000, message: 'a new exporter' });
  await machine.waitFor(listed, { timeoutMs: 10000, message: 'the camera back on PipeWire' });
  await read(session, 15);

  const [, second] = exporterPids(machine.camerad);
  await machine.camerad.stop();
  await machine.waitFor(() => !processAlive(second), { timeoutMs: 5000, message: 'the exporter to end with camerad' });
  await machine.waitFor(() => !listed(), { timeoutMs: 5000, message: 'the node to go' });
});

test('camerad --pipewire without PipeWire says so once and serves its cameras', { skip: needs('camerad') || exporterMissing, timeout: 30000 }, async (t) => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'no-pipewire-'));
  t.after(() => fs.rmSync(empty, { recursive: true, force: true }));
  const machine = await SimulatedMachine.start(t, {
    cameradArgs: ['--pipewire'],
    cameradEnv: { XDG_RUNTIME_DIR: empty, PIPEWIRE_RUNTIME_DIR: empty, PIPEWIRE_REMOTE: '' },
  });
  await machine.camerad.waitForLine('no PipeWire is running for this session', { stream: 'stderr' });
  const camera = await machine.startFakeCamera({ uid: '5E1D0C4A-9B3F-4C2E-8A71-2D6F0B9C3E15', name: 'Still Here' });
  assert.ok((await machine.devices()).some((d) => d.name === 'Still Here'));
  // Its retries look for PipeWire's socket first: no new exporter, no new line.
  const lines = machine.camerad.stderr.trim().split('\n');
  await sleep(3000);
  assert.deepEqual(machine.camerad.stderr.trim().split('\n'), lines);
  assert.equal(exporterPids(machine.camerad).length, 1);
  assert.equal(lines.filter((l) => l.startsWith('camera-pipewire:')).length, 1, machine.camerad.stderr);
  assert.ok(machine.camerad.running);
  camera.kill();
});
