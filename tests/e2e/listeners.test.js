// Clients that listen for the camera instead of asking again and again.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { SimulatedMachine, CAMERA_NAME } = require('../support/simulated-machine.js');

test('camera-viewer --wait started before the camera streams once it appears', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const viewer = machine.spawn('camera-viewer', ['--wait', '20', '--seconds', '2', '--json']);
  await viewer.waitForLine(`waiting for "${CAMERA_NAME}"`, { stream: 'stderr' });
  await machine.startExtension();
  const { code, json, stderr } = await viewer.result({ timeoutMs: 30000 });
  assert.equal(code, 0, stderr);
  assert.ok(json.frames > 0, JSON.stringify(json));
});

test('camera-viewer --wait gives up when the camera never comes', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const { code, stderr } = await machine.run('camera-viewer', ['--wait', '0.5', '--seconds', '1']);
  assert.equal(code, 1);
  assert.match(stderr, new RegExp(`no camera named "${CAMERA_NAME}"`));
});
