// The camera on its own: a private camerad, the extension program, and a
// viewer in another process that opens the camera by name.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { SimulatedMachine } = require('../support/simulated-machine.js');
const { readPng } = require('../support/png.js');
const { frame: FRAME } = require('../support/identity.js');

test('without a producer the camera delivers opaque black frames of its one shape at its frame rate', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const snapshot = path.join(machine.folder, 'black.png');
  const { code, json, stderr } = await machine.run('camera-viewer', ['--seconds', '3', '--json', '--snapshot', snapshot]);
  assert.equal(code, 0, stderr);
  assert.equal(json.width, FRAME.width);
  assert.equal(json.height, FRAME.height);
  assert.ok(json.fps >= FRAME.fps - 5 && json.fps <= FRAME.fps + 5, `fps ${json.fps}`);
  // Black means every byte of every row is 00 00 00 FF.
  assert.ok(json.frames > 0);
  assert.equal(json.black, json.frames);
  assert.equal(json.content, 0);
  assert.equal(json.malformed, 0);
  assert.ok(json.latency_p50_us >= 0 && json.latency_p99_us >= json.latency_p50_us, JSON.stringify(json));
  const png = readPng(snapshot);
  assert.equal(png.width, FRAME.width);
  assert.equal(png.height, FRAME.height);
  const blackPixel = png.channels === 4 ? [0, 0, 0, 255] : [0, 0, 0];
  const offPixel = png.pixels.findIndex((byte, i) => byte !== blackPixel[i % png.channels]);
  assert.equal(offPixel, -1, `the snapshot is not black at byte ${offPixel}`);
});

test('SIGTERM ends a viewer cleanly with its summary, and no live status goes to a pipe', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();
  const viewer = machine.spawn('camera-viewer', ['--json']);
  await viewer.waitForLine('streaming', { stream: 'stderr' });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  viewer.kill('SIGTERM');
  const { code, json, stdout, stderr } = await viewer.result({ timeoutMs: 10000 });
  assert.equal(code, 0, stderr);
  assert.ok(json.frames >= 15, `only ${json.frames} frames`);
  assert.equal(json.black, json.frames);
  assert.doesNotMatch(stdout, /\r/);
});

test('a camera that is not there is named in the failure', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();
  const { code, stderr } = await machine.run('camera-viewer', ['--camera', 'No Such Camera', '--seconds', '1']);
  assert.equal(code, 1);
  assert.match(stderr, /^camera-viewer: no camera named "No Such Camera"$/m);
  // camerad answers, so the viewer does not send the user off to start it.
  assert.match(stderr, new RegExp(`the camerad at ${machine.socket} publishes none of that name`));
  assert.doesNotMatch(stderr, /not reachable/);
});

test('a camera that refuses to start its stream is reported with the status', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({
    uid: '0D4E6A1B-7C2F-4E8A-9B3D-5F1A2C6E8B07',
    name: 'Refusing Camera',
    streams: ['Refusing Camera:source'],
    refuseStarts: true,
  });
  const { code, stderr } = await machine.run('camera-viewer', ['--camera', 'Refusing Camera', '--seconds', '1']);
  assert.equal(code, 1);
  assert.match(stderr, /camera-viewer: cannot start "Refusing Camera": CMIODeviceStartStream failed \(OSStatus '!hog', not permitted for this process\)/);
});

test('a source stream that sends nothing ends the viewer with a failure', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({
    uid: '6F1B3A52-0C7E-4D49-9A1F-2B8C5D7E9F01',
    name: 'Silent Camera',
    streams: ['Silent Camera:source'],
  });
  const { code, stderr, json } = await machine.run('camera-viewer', ['--camera', 'Silent Camera', '--seconds', '1', '--json']);
  assert.equal(code, 1);
  assert.match(stderr, /no frame from "Silent Camera" within 1\.\d s/);
  assert.equal(json.frames, 0);
});
