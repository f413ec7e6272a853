'use strict';
// The frame producer against a fake camera whose sink takes every buffer
// as soon as the bridge enqueues it: delivery, drops, the counters across
// start, stop and cleanup, and every failing step of making a frame.
const test = require('node:test');
const assert = require('node:assert/strict');
const { SimulatedMachine, BridgeHost, needs, CAMERA_NAME, CAMERA_UID, SINK_NAME } = require('./support/machine');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'fake-camera');

const WRONG_FRAME = 'Frame must be 1280x720 BGRA at 30 fps.';
const DIAGNOSTICS = / device=(\d+) stream=(\d+) count=(-?\d+) capacity=(-?\d+)$/;

const FAKE_CAMERA = { uid: CAMERA_UID, name: 'Fake Sink Camera', streams: [`${SINK_NAME}:sink`] };

let machine;
let host;
let camera;
test.before(async () => {
  if (skip) return;
  machine = await SimulatedMachine.start(null);
  camera = await machine.startFakeCamera(FAKE_CAMERA);
  await machine.waitForDevice(FAKE_CAMERA.name);
  host = await BridgeHost.start(null, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root });
});
test.after(async () => {
  if (host) await host.stop();
  if (machine) await machine.stop();
});
// Each test starts from a closed sink without faults. (A file-level
// afterEach would also run between a test's own subtests.)
function resetAfter(t) {
  t.after(() => host.run('testing.clearFaults(); bridge.cleanup();'));
}

const counters = async () => {
  const { framesReceived, framesDropped } = await host.status();
  return { framesReceived, framesDropped };
};
// Lets the device take whatever is in flight.
const settle = () => host.run('await sleep(200);');

test('frames pushed after prepare but before start are dropped silently, malformed or not', { skip }, async (t) => {
  resetAfter(t);
  await host.run('bridge.prepare(config);');
  const before = await counters();
  await host.returnsUndefined('bridge.pushFrame(frame())');
  await host.returnsUndefined('bridge.pushFrame(frame({ width: 1, data: new ArrayBuffer(4) }))');
  assert.deepEqual(await counters(), { ...before, framesDropped: before.framesDropped + 2 });
});

test('once started, a frame of the wrong shape throws the RangeError and counts one drop', { skip }, async (t) => {
  resetAfter(t);
  await host.run('bridge.start(config);');
  const cases = [
    ['width 640', 'frame({ width: 640 })'],
    ['height 480', 'frame({ height: 480 })'],
    ['fps 60', 'frame({ fps: 60 })'],
    ['data one byte short', 'frame({ data: new ArrayBuffer(FRAME_BYTES - 1) })'],
    ['data one byte long', 'frame({ data: new ArrayBuffer(FRAME_BYTES + 1) })'],
    ['empty data', 'frame({ data: new ArrayBuffer(0) })'],
  ];
  for (const [label, make] of cases) {
    await t.test(label, async () => {
      const before = await counters();
      await host.throws(`bridge.pushFrame(${make})`, 'RangeError', WRONG_FRAME);
      assert.deepEqual(await counters(), { ...before, framesDropped: before.framesDropped + 1 });
    });
  }
});

test('a started producer delivers frames the device has taken, and any timestamp will do', { skip }, async (t) => {
  resetAfter(t);
  await host.run('bridge.start(config);');
  for (const timestampUs of [0, -5, 1e15]) {
    await host.returnsUndefined(`bridge.pushFrame(frame({ timestampUs: ${timestampUs} }))`);
    await settle();
  }
  assert.deepEqual(await counters(), { framesReceived: 3, framesDropped: 0 });
});

test('of two quick pushes the first is delivered and the second, finding it in flight, is dropped', { skip }, async (t) => {
  resetAfter(t);
  await host.run('bridge.start(config);');
  // The device takes a buffer within microseconds to milliseconds; a pair
  // pushed in one turn of the event loop nearly always meets the first
  // still in flight. Every pair must account for both frames, and the
  // second must lose at least once.
  let pairsWithADrop = 0;
  for (let pair = 0; pair < 8; pair++) {
    const before = await counters();
    await host.run('const [a, b] = [frame(), frame()]; bridge.pushFrame(a); bridge.pushFrame(b);');
    await settle();
    const after = await counters();
    const delivered = after.framesReceived - before.framesReceived;
    const dropped = after.framesDropped - before.framesDropped;
    assert.ok(delivered >= 1, 'the first of a pair is always delivered');
    assert.equal(delivered + dropped, 2);
    if (dropped === 1) pairsWithADrop++;
  }
  assert.ok(pairsWithADrop >= 1, 'no second frame of a pair was ever dropped');
});

test('starting again keeps the counters; stop then start resets them', { skip }, async (t) => {
  resetAfter(t);
  // One frame delivered and one refused.
  await host.run('bridge.start(config); bridge.pushFrame(frame()); await sleep(200); try { bridge.pushFrame(frame({ fps: 1 })); } catch {}');
  const running = await counters();
  assert.ok(running.framesReceived >= 1 && running.framesDropped >= 1, JSON.stringify(running));

  await host.returnsUndefined('bridge.start(config)');
  assert.deepEqual(await counters(), running);
  assert.equal((await host.status()).producerRunning, true);

  await host.returnsUndefined('bridge.stop()');
  let status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.ok(status.queueCapacity >= 1, 'stop leaves the sink open');
  assert.deepEqual(await counters(), running, 'stop keeps the counters');
  await host.returnsUndefined('bridge.stop()');

  // No prepare needed: the sink is still open.
  await host.returnsUndefined('bridge.start(config)');
  status = await host.status();
  assert.equal(status.producerRunning, true);
  assert.equal(status.streaming, true);
  assert.deepEqual(await counters(), { framesReceived: 0, framesDropped: 0 });
});

test('cleanup while started stops, drains and closes, keeping the counters', { skip }, async (t) => {
  resetAfter(t);
  await host.run('bridge.start(config); bridge.pushFrame(frame()); await sleep(200); bridge.pushFrame(frame());');
  const before = await counters();
  await host.returnsUndefined('bridge.cleanup()');
  const status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCount, 0);
  assert.equal(status.queueCapacity, 0);
  assert.deepEqual(await counters(), before);
  // Closed: frames are dropped again until the next start, which opens the sink itself.
  await host.returnsUndefined('bridge.pushFrame(frame())');
  assert.equal((await counters()).framesDropped, before.framesDropped + 1);
  await host.returnsUndefined('bridge.start(config)');
  await host.returnsUndefined('bridge.pushFrame(frame())');
  await settle();
  assert.deepEqual(await counters(), { framesReceived: 1, framesDropped: 0 });
});

test('every failing step of making a frame throws its text, counts one drop and blocks nothing', { skip }, async (t) => {
  resetAfter(t);
  await host.run('bridge.start(config);');
  const cases = [
    ['no pixel buffer', "'CVPixelBufferCreate', -6662", `${CAMERA_NAME} frame creation failed in CVPixelBufferCreate.`],
    ['success without a pixel buffer', "'CVPixelBufferCreate', 0, 1, 'no-object'", `${CAMERA_NAME} frame creation failed in CVPixelBufferCreate.`],
    ['the lock fails', "'CVPixelBufferLockBaseAddress', -6660", `${CAMERA_NAME} frame locking failed in CVPixelBufferLockBaseAddress.`],
    ['no format description', "'CMVideoFormatDescriptionCreateForImageBuffer', -12710", 'CMVideoFormatDescriptionCreateForImageBuffer failed (OSStatus -12710).'],
    // A missing description with a success status reports that status, 0, unquoted.
    ['success without a format description', "'CMVideoFormatDescriptionCreateForImageBuffer', 0, 1, 'no-object'", 'CMVideoFormatDescriptionCreateForImageBuffer failed (OSStatus 0).'],
    ['no sample buffer', "'CMSampleBufferCreateReadyWithImageBuffer', -12730", 'CMSampleBufferCreateReadyWithImageBuffer failed (OSStatus -12730).'],
    ['success without a sample buffer', "'CMSampleBufferCreateReadyWithImageBuffer', 0, 1, 'no-object'", 'CMSampleBufferCreateReadyWithImageBuffer failed (OSStatus 0).'],
    ['the enqueue fails', "'CMSimpleQueueEnqueue', -12771", /^CMSimpleQueueEnqueue failed \(OSStatus -12771\)\. device=\d+ stream=\d+ count=0 capacity=\d+$/],
    ['the queue is full', "'CMSimpleQueueEnqueue', -12773", null],
  ];
  for (const [label, fault, message] of cases) {
    await t.test(label, async () => {
      const before = await counters();
      await host.run(`testing.injectFault(${fault});`);
      if (message === null) await host.returnsUndefined('bridge.pushFrame(frame())');
      else await host.throws('bridge.pushFrame(frame())', 'Error', message);
      assert.deepEqual(await counters(), { ...before, framesDropped: before.framesDropped + 1 });
      // Nothing is left in flight: the next frame goes through.
      await host.returnsUndefined('bridge.pushFrame(frame())');
      await settle();
      assert.equal((await counters()).framesReceived, before.framesReceived + 1);
    });
  }
});

// The camera goes away under a started producer and comes back: a start
// made before pushFrame has found it again restarts the sink, and being a
// repeated start it keeps the counters.
test('a start while the sink reconnects restarts it and keeps the counters', { skip, timeout: 30000 }, async (t) => {
  resetAfter(t);
  await host.run('bridge.start(config); bridge.pushFrame(frame()); await sleep(200); try { bridge.pushFrame(frame({ fps: 1 })); } catch {}');
  await camera.stop();
  await machine.waitForDevice(FAKE_CAMERA.name, { present: false });
  // A frame pushed now finds the device gone.
  await machine.waitFor(async () => {
    await host.run('bridge.pushFrame(frame());');
    return (await host.status()).sinkState === 'reconnecting';
  }, { message: 'the sink to reconnect' });
  const lost = await host.status();
  assert.deepEqual([lost.producerRunning, lost.streaming, lost.extensionResponsive], [false, false, false]);
  assert.equal(lost.reason, `${CAMERA_NAME} lost its Camera Extension and is reconnecting automatically.`);

  camera = await machine.startFakeCamera(FAKE_CAMERA);
  await machine.waitForDevice(FAKE_CAMERA.name);
  const before = await counters();
  assert.ok(before.framesReceived >= 1 && before.framesDropped >= 2, JSON.stringify(before));
  await host.returnsUndefined('bridge.start(config)');
  const status = await host.status();
  assert.deepEqual([status.producerRunning, status.streaming, status.extensionResponsive, status.sinkState], [true, true, true, 'streaming']);
  assert.deepEqual(await counters(), before);
  await host.returnsUndefined('bridge.pushFrame(frame())');
  await settle();
  assert.equal((await counters()).framesReceived, before.framesReceived + 1);
});

// A frame left in the queue while the device takes nothing: a close whose
// stop call fails must still take it out, or its surface stays in use for
// the life of the process.
test('a close whose stop fails still drains the queue and leaves no surface in use', { skip, timeout: 30000 }, async (t) => {
  resetAfter(t);
  const surfaces = () => host.value('testing.surfacesInUse()');
  const before = await surfaces();
  await host.run('bridge.start(config);');
  process.kill(camera.pid, 'SIGSTOP');
  try {
    // Held still, the device takes the one frame it asked for, then nothing.
    await host.run('for (let i = 0; i < 20 && (await bridge.getStatus()).queueCount === 0; i++) { bridge.pushFrame(frame()); await sleep(100); }');
    assert.equal((await host.status()).queueCount, 1, 'no frame stayed queued');
    await host.run("testing.injectFault('CMIODeviceStopStream', -50);");
    await host.returnsUndefined('bridge.cleanup()');
    assert.equal((await host.status()).queueCapacity, 0);
  } finally {
    process.kill(camera.pid, 'SIGCONT');
  }
  // The frame the device took is given back once it goes on; the queued one was released by the close.
  await machine.waitFor(async () => (await surfaces()) <= before, { timeoutMs: 5000, message: `the surfaces in use to fall back to ${before}` });
  // The device never heard the failed stop; a new camera starts the next test afresh.
  await camera.stop();
  await machine.waitForDevice(FAKE_CAMERA.name, { present: false });
  camera = await machine.startFakeCamera(FAKE_CAMERA);
  await machine.waitForDevice(FAKE_CAMERA.name);
});

test('a failed start or stop is worded with the sink diagnostics and keeps the state', { skip }, async (t) => {
  resetAfter(t);
  await t.test('start', async () => {
    await host.run('bridge.prepare(config);');
    for (const [fault, text] of [
      ['-50', 'CMIODeviceStartStream failed (OSStatus -50).'],
      ['0x73746f70', "CMIODeviceStartStream failed (OSStatus 1937010544, 'stop')."],
    ]) {
      await host.run(`testing.injectFault('CMIODeviceStartStream', ${fault});`);
      const answer = await host.outcome('bridge.start(config);');
      assert.equal(answer.threw.className, 'Error');
      assert.ok(answer.threw.message.startsWith(text), answer.threw.message);
      const [, device, stream, count, capacity] = answer.threw.message.slice(text.length).match(DIAGNOSTICS);
      const status = await host.status();
      assert.ok(Number(device) > 0 && Number(stream) > 0);
      assert.equal(Number(count), 0);
      assert.equal(Number(capacity), status.queueCapacity);
      assert.equal(status.producerRunning, false, 'a failed start leaves the sink open, not started');
      assert.ok(status.queueCapacity >= 1);
    }
  });
  await t.test('stop', async () => {
    await host.run('bridge.start(config);');
    await host.run("testing.injectFault('CMIODeviceStopStream', -50);");
    await host.throws('bridge.stop()', 'Error', /^CMIODeviceStopStream failed \(OSStatus -50\)\. device=\d+ stream=\d+ count=0 capacity=\d+$/);
    assert.equal((await host.status()).producerRunning, true, 'a failed stop stays started');
    // A close whose stop fails still ends closed.
    await host.run("testing.injectFault('CMIODeviceStopStream', -50);");
    await host.returnsUndefined('bridge.cleanup()');
    const status = await host.status();
    assert.equal(status.producerRunning, false);
    assert.equal(status.queueCapacity, 0);
  });
});

// Last: the host leaves as a process should. Under the AddressSanitizer
// build, LeakSanitizer turns anything leaked above into a failing exit code.
test('the bridge host ends cleanly, leaking nothing', { skip }, async () => {
  const status = await host.stop();
  host = null;
  assert.deepEqual(status, { code: 0, signal: null });
});
