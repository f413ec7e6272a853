// Clients that listen for the camera instead of asking again and again.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { SimulatedMachine, CAMERA_NAME, sleep } = require('../support/simulated-machine.js');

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

test('cameractl watch prints a camera as it appears and as it goes, and ends when told', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const uid = '5D0C8E2A-4B7F-4A19-8E3C-1F6A2B9D7C40';
  const watch = machine.spawn('cameractl', ['--json', 'watch']);
  // Nothing is published yet, so the first line is the fake camera appearing.
  await sleep(300);
  const fake = await machine.startFakeCamera({ uid, name: 'Watched Camera' });
  await watch.waitForLine('"event":"appeared"', { stream: 'stdout', timeoutMs: 10000 });
  fake.kill('SIGKILL');
  await watch.waitForLine('"event":"gone"', { stream: 'stdout', timeoutMs: 10000 });
  watch.kill('SIGTERM');
  const { code } = await watch.result({ timeoutMs: 5000 });
  assert.equal(code, 0);
  const events = watch.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(events.map((e) => [e.event, e.name, e.uid.toUpperCase()]), [
    ['appeared', 'Watched Camera', uid],
    ['gone', 'Watched Camera', uid],
  ]);
  assert.equal(events[0].id, events[1].id);
});

test('cameractl watch SECONDS lists what is published and stops by itself', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({ uid: '5D0C8E2A-4B7F-4A19-8E3C-1F6A2B9D7C40', name: 'Present Camera' });
  const { code, stdout, stderr } = await machine.run('cameractl', ['watch', '0.5']);
  assert.equal(code, 0, stderr);
  assert.match(stdout, /^appeared \d+ "Present Camera" 5D0C8E2A/m);
  const refused = await machine.run('cameractl', ['watch', 'soon']);
  assert.equal(refused.code, 2);
  assert.match(refused.stderr, /watch takes at most one positive number of seconds/);
});
