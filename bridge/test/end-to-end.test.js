'use strict';
// The whole road of a frame: node pushes 90 distinct pictures at 30 fps into
// the camera that the real extension publishes, and camera-viewer, a client
// like a video call, receives exactly those bytes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { appMachine, needs } = require('./support/machine');
const { patternChecksum } = require('../../tests/support/frame-pattern');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'camera-viewer', 'extension');
const FRAMES = 90;

test('frames pushed at 30 fps reach camera-viewer byte for byte', { skip, timeout: 120000 }, async (t) => {
  const { machine, host } = await appMachine(t);
  await machine.startExtension();
  const viewer = machine.spawn('camera-viewer', ['--seconds', '7', '--json', '--checksums']);
  await viewer.waitForLine('camera-viewer: streaming', { stream: 'stderr', timeoutMs: 15000 });

  await host.run('bridge.prepare(config); bridge.start(config);');
  const pushed = await host.value(`pushPaced(${FRAMES}, 30, (k) => patternBuffer(k))`);
  assert.deepEqual(pushed, { returned: FRAMES, threw: [] });
  await host.run('await sleep(300);');
  const status = await host.status();
  assert.equal(status.framesReceived + status.framesDropped, FRAMES);
  // At 30 fps the device takes each frame long before the next; allow for a loaded machine.
  assert.ok(status.framesReceived >= FRAMES * 0.8, JSON.stringify(status));
  await host.run('bridge.stop(); bridge.cleanup();');

  const { json } = await viewer.result({ timeoutMs: 20000 });
  assert.ok(json, `camera-viewer printed no summary\n${viewer.describe()}`);
  const expected = new Map(Array.from({ length: FRAMES }, (_, k) => [patternChecksum(k), k]));
  const indices = json.checksums.map((checksum) => {
    assert.ok(expected.has(checksum), `camera-viewer saw a picture nobody pushed: ${checksum}`);
    return expected.get(checksum);
  });
  for (let i = 1; i < indices.length; i++) assert.ok(indices[i] > indices[i - 1], 'frames arrive once each, in order');
  assert.ok(indices.length >= status.framesReceived * 0.9, `viewer got ${indices.length} of ${status.framesReceived} delivered frames`);
  assert.equal(json.malformed, 0);
});

test('a pixel buffer with rows wider than the frame receives each row at its own stride', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await appMachine(t);
  await machine.startExtension();
  const viewer = machine.spawn('camera-viewer', ['--seconds', '4', '--json', '--checksums']);
  await viewer.waitForLine('camera-viewer: streaming', { stream: 'stderr', timeoutMs: 15000 });

  await host.run('bridge.start(config);');
  // Each of the next buffers gets 256 bytes of padding after every row.
  await host.run('testing.padNextPixelBufferRows(256, 3);');
  const pushed = await host.value('pushPaced(3, 10, (k) => patternBuffer(200 + k))');
  assert.deepEqual(pushed, { returned: 3, threw: [] });
  await host.run('await sleep(300); bridge.cleanup();');

  const { json } = await viewer.result({ timeoutMs: 20000 });
  assert.ok(json, viewer.describe());
  // The viewer checksums the visible 1280 x 720 pixels, reading rows at the buffer's stride.
  assert.deepEqual(json.checksums, [200, 201, 202].map(patternChecksum));
});

// The camera stamps each frame with the host clock when it is made, whatever
// timestampUs says: a viewer measures every frame as just made, never as
// hours old or not yet due.
test('frames reach camera-viewer fresh whatever timestampUs the host sends', { skip, timeout: 120000 }, async (t) => {
  const { machine, host } = await appMachine(t);
  await machine.startExtension();
  await host.run('bridge.start(config);');
  const cases = [
    ['zero', 0],
    ['a day in the past', -86400e6],
    ['far in the future', 1e15],
  ];
  for (const [label, timestampUs] of cases) {
    await t.test(label, async () => {
      // The host feeds for longer than the viewer looks, so it sees only the host's frames.
      const feeding = host.value(`pushPaced(75, 30, (k) => patternBuffer(300 + k), () => ${timestampUs})`);
      await host.run('await sleep(300);');
      const viewed = await machine.run('camera-viewer', ['--seconds', '1.2', '--json'], { timeoutMs: 20000 });
      assert.deepEqual((await feeding).threw, []);
      const { json } = viewed;
      assert.ok(json, `camera-viewer printed no summary\n${viewed.stderr}`);
      assert.ok(json.content >= 15 && json.black === 0, JSON.stringify(json));
      for (const latencyUs of [json.latency_p50_us, json.latency_p99_us]) {
        assert.ok(latencyUs >= 0 && latencyUs < 1e6, `frames reached the viewer ${latencyUs} us after their presentation time: ${JSON.stringify(json)}`);
      }
    });
  }
  await host.run('bridge.stop(); bridge.cleanup();');
});
