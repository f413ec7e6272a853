// The camera on its own: a private camerad, the extension program, and a
// viewer in another process that opens the camera by name.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { SimulatedMachine } = require('../support/simulated-machine.js');

// Width and height from a PNG's header chunk.
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'not a PNG');
  assert.equal(bytes.subarray(12, 16).toString('latin1'), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

test('without a producer the camera delivers 30 fps of opaque black 1280x720 frames', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const snapshot = path.join(machine.folder, 'black.png');
  const { code, json, stderr } = await machine.run('camera-viewer', ['--seconds', '3', '--json', '--snapshot', snapshot]);
  assert.equal(code, 0, stderr);
  assert.equal(json.width, 1280);
  assert.equal(json.height, 720);
  assert.ok(json.fps >= 25 && json.fps <= 35, `fps ${json.fps}`);
  // Black means every byte of every row is 00 00 00 FF.
  assert.ok(json.frames > 0);
  assert.equal(json.black, json.frames);
  assert.equal(json.content, 0);
  assert.equal(json.malformed, 0);
  assert.ok(json.latency_p50_us >= 0 && json.latency_p99_us >= json.latency_p50_us, JSON.stringify(json));
  assert.deepEqual(pngSize(snapshot), { width: 1280, height: 720 });
});

test('a camera that is not there is named in the failure', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();
  const { code, stderr } = await machine.run('camera-viewer', ['--camera', 'No Such Camera', '--seconds', '1']);
  assert.equal(code, 1);
  assert.match(stderr, /^camera-viewer: no camera named "No Such Camera"$/m);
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
