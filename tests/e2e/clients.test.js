// Several client processes at once, and clients and the extension that die.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { SimulatedMachine, CAMERA_NAME, sleep } = require('../support/simulated-machine.js');
const { patternChecksum } = require('../support/frame-pattern.js');
const { outputStatus, kinds } = require('../support/camera-status.js');

test('two viewers at once both receive every frame of the producer', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const viewers = [0, 1].map(() => machine.spawn('camera-viewer', ['--seconds', '5', '--json', '--checksums', '--timeline']));
  await Promise.all(viewers.map((v) => v.waitForLine('streaming', { stream: 'stderr' })));

  const produced = await machine.run(machine.hostApplicationProgram('test-producer'), ['--frames', '45', '--fps', '30']);
  assert.equal(produced.code, 0, produced.stderr);
  const expected = produced.json.taken_indices.map(patternChecksum);
  assert.ok(expected.length >= 35, `only ${expected.length} of 45 frames were taken`);

  for (const viewer of viewers) {
    const { code, json, stderr } = await viewer.result({ timeoutMs: 20000 });
    assert.equal(code, 0, stderr);
    assert.deepEqual(json.checksums, expected);
    assert.deepEqual(kinds(json.timeline).slice(0, 2), ['black', 'content']);
  }
});

test('a viewer killed with SIGKILL leaves the other streaming; killing both stops the output timer', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const survivor = machine.spawn('camera-viewer', ['--seconds', '5', '--json']);
  const victim = machine.spawn('camera-viewer', ['--json']);
  await Promise.all([survivor, victim].map((v) => v.waitForLine('streaming', { stream: 'stderr' })));
  await machine.waitFor(async () => (await outputStatus(machine)).startedBy === 2, { message: 'two output clients' });

  await sleep(1000);
  victim.kill('SIGKILL');
  await victim.exited;
  await machine.waitFor(async () => (await outputStatus(machine)).startedBy === 1, { message: 'one output client left' });

  const { code, json, stderr } = await survivor.result({ timeoutMs: 20000 });
  assert.equal(code, 0, stderr);
  assert.ok(json.fps >= 25 && json.fps <= 35, `fps ${json.fps}`);
  // No pause in the survivor's frames when the other one died.
  assert.ok(json.max_interval_us < 500000, `a pause of ${json.max_interval_us} us`);
  assert.equal(json.black, json.frames);

  // Two more, both killed: camerad stops both starts, the extension's output
  // stream has no client left, its timer stops and no frame is sent any more.
  const pair = [0, 1].map(() => machine.spawn('camera-viewer', ['--json']));
  await Promise.all(pair.map((v) => v.waitForLine('streaming', { stream: 'stderr' })));
  for (const viewer of pair) viewer.kill('SIGKILL');
  await Promise.all(pair.map((v) => v.exited));
  await machine.waitFor(async () => (await outputStatus(machine)).startedBy === 0, { message: 'no output clients' });
  const before = (await outputStatus(machine)).framesSent;
  await sleep(600);
  const after = (await outputStatus(machine)).framesSent;
  assert.equal(after, before, 'frames are still being sent without clients');
});

test('killing the extension makes the camera vanish, and starting it again publishes it again', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const extension = await machine.startExtension();
  const first = await machine.run('camera-viewer', ['--seconds', '1', '--json']);
  assert.equal(first.code, 0, first.stderr);

  extension.kill('SIGKILL');
  await extension.exited;
  await machine.waitForDevice(CAMERA_NAME, { present: false });
  const missing = await machine.run('camera-viewer', ['--seconds', '1']);
  assert.equal(missing.code, 1);
  assert.ok(missing.stderr.includes(`camera-viewer: no camera named "${CAMERA_NAME}"`), missing.stderr);

  await machine.startExtension();
  const again = await machine.run('camera-viewer', ['--seconds', '2', '--json']);
  assert.equal(again.code, 0, again.stderr);
  assert.ok(again.json.fps >= 25 && again.json.fps <= 35, `fps ${again.json.fps}`);
  assert.equal(again.json.black, again.json.frames);
});

test('a viewer whose camera vanishes opens it again once it is back, as an application would', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const extension = await machine.startExtension();
  const viewer = machine.spawn('camera-viewer', ['--seconds', '9', '--json']);
  await viewer.waitForLine('streaming', { stream: 'stderr' });
  await sleep(1000);

  extension.kill('SIGKILL');
  await viewer.waitForLine('went away', { stream: 'stderr' });
  await sleep(1000);
  await machine.startExtension();
  await viewer.waitForLine('is back; streaming again', { stream: 'stderr' });

  const { code, json, stderr } = await viewer.result({ timeoutMs: 20000 });
  assert.equal(code, 0, stderr);
  // The whole seconds after the camera came back have their frames again.
  const lastWhole = json.frames_each_second.slice(-3, -1);
  assert.ok(lastWhole.every((count) => count >= 25), `frames each second: ${json.frames_each_second}`);
});
