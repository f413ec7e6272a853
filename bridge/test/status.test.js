'use strict';
// getStatus: the status object, its reason for the user, and how the query
// behaves when several run at once or the sampling fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const { appMachine, waitForStatus, withCameradHeld, needs, CAMERA_UID, CAMERA_NAME, SINK_NAME } = require('./support/machine');
const { productName: PRODUCT_NAME, frame: FRAME } = require('../../tests/support/identity');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'fake-camera', 'bundle');

const APP = '/Applications/Tovelin.app';
const MISSING_EXTENSION = `${CAMERA_NAME} Extension is missing from this app bundle.`;
const UNSUPPORTED = `${CAMERA_NAME} requires Apple Silicon and macOS 13 or newer.`;
const REFUSED = `${PRODUCT_NAME} must be installed in /Applications before activating ${CAMERA_NAME}.`;
const RESTART = `Restart your Mac to finish enabling ${CAMERA_NAME}.`;

test('a fresh machine with the application in /Applications', { skip }, async (t) => {
  const { host } = await appMachine(t);
  const status = await host.status();
  assert.deepEqual(Object.entries(status), [
    ['supported', true],
    ['toolAvailable', true],
    ['installed', false],
    ['sourceRegistered', false],
    ['producerRunning', false],
    ['streaming', false],
    ['extensionResponsive', true],
    ['queueCount', 0],
    ['queueCapacity', 0],
    ['deviceName', CAMERA_NAME],
    ['cameraStatus', 'unknown'],
    ['framesReceived', 0],
    ['framesDropped', 0],
    ['width', FRAME.width],
    ['height', FRAME.height],
    ['fps', FRAME.fps],
    ['sinkState', 'stopped'],
  ]);
});

test('the extension missing from the bundle is the reason, unless a message is stored', { skip }, async (t) => {
  const { host } = await appMachine(t, { bundle: { bundlePath: '/Users/me/Tovelin.app', withoutExtension: true } });
  let status = await host.status();
  assert.equal(status.toolAvailable, false);
  assert.equal(status.reason, MISSING_EXTENSION);
  // The refused install stores its message, which wins.
  assert.deepEqual(await host.value('bridge.install()'), { ok: false, error: REFUSED });
  status = await host.status();
  assert.equal(status.cameraStatus, 'error');
  assert.equal(status.reason, REFUSED);
});

test('the operating-system version decides whether the Mac is supported', { skip }, async (t) => {
  const cases = [
    ['12.6', false, UNSUPPORTED],
    ['13.0.0', true, undefined],
    ['26.1', true, undefined],
  ];
  for (const [version, supported, reason] of cases) {
    await t.test(version, async (t) => {
      const { host } = await appMachine(t, { hostEnv: { TOVELIN_OS_VERSION: version } });
      const status = await host.status();
      assert.equal(status.supported, supported);
      assert.equal(status.reason, reason);
    });
  }
});

test('a visible camera reads "active"; a stored message is still the reason', { skip }, async (t) => {
  const cases = [
    ['the camera itself', { uid: CAMERA_UID, name: CAMERA_NAME }, true],
    ['its identifier in lower case', { uid: CAMERA_UID.toLowerCase(), name: CAMERA_NAME }, true],
    ['its identifier under another name', { uid: CAMERA_UID, name: `${CAMERA_NAME} 2` }, false],
    ['its name with another identifier', { uid: '11111111-2222-4333-8444-555555555555', name: CAMERA_NAME }, false],
  ];
  for (const [label, camera, registered] of cases) {
    await t.test(label, async (t) => {
      const { machine, host } = await appMachine(t, { bundle: { bundlePath: '/Users/me/Tovelin.app' } });
      await machine.startFakeCamera({ ...camera, streams: [`${SINK_NAME}:sink`] });
      await machine.waitForDevice(camera.name);
      let status = await host.status();
      assert.equal(status.sourceRegistered, registered);
      assert.equal(status.installed, registered);
      assert.equal(status.cameraStatus, registered ? 'active' : 'unknown');
      assert.equal(status.reason, undefined);
      // A stored message (here the refusal outside /Applications) stays the reason.
      await host.value('bridge.install()');
      status = await host.status();
      assert.equal(status.cameraStatus, registered ? 'active' : 'error');
      assert.equal(status.reason, REFUSED);
    });
  }
});

// The situations a host meets before it streams, each from a fresh machine:
// what is stored (by the step), whether macOS lists the camera, and what the
// status says. A listed camera reads "active" whatever word is stored; a
// stored message stays the reason.
test('each situation before streaming gives its word and its reason', { skip, timeout: 120000 }, async (t) => {
  const showCamera = async (machine) => {
    await machine.startFakeCamera({ uid: CAMERA_UID, name: CAMERA_NAME, streams: [`${SINK_NAME}:sink`] });
    await machine.waitForDevice(CAMERA_NAME);
  };
  const refuseInstall = async (machine, host) => {
    assert.deepEqual(await host.value('bridge.install()'), { ok: false, error: REFUSED });
  };
  // Holding camerad keeps the request unanswered, so the word stored when
  // the status worker samples is "deactivation-requested".
  const requestDeactivation = async (machine, host) => {
    await withCameradHeld(machine, async () => {
      assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
      await host.run('await sleep(300); state.pending = bridge.getStatus(); await sleep(300);');
    });
    return host.value('state.pending');
  };
  const restartToFinish = async (machine, host) => {
    assert.deepEqual(await host.value('bridge.install()'), { ok: true });
    await waitForStatus(host, (s) => s.reason === RESTART, { what: 'the restart to be asked for' });
  };
  const outside = { bundlePath: '/Users/me/Tovelin.app' };
  const rows = [
    { name: 'a fresh process', want: ['unknown', undefined] },
    { name: 'a refused install', bundle: outside, step: refuseInstall, want: ['error', REFUSED] },
    { name: 'restart required', cameradArgs: ['--approval', 'restart'], step: restartToFinish, want: ['restart-required', RESTART] },
    { name: 'the camera listed, nothing stored', visible: true, want: ['active', undefined] },
    { name: 'the camera listed after a refused install', bundle: outside, visible: true, step: refuseInstall, want: ['active', REFUSED] },
    { name: 'the camera listed while deactivation-requested is stored', visible: true, step: requestDeactivation, want: ['active', undefined] },
    { name: 'the camera listed after restart-required', cameradArgs: ['--approval', 'restart'], visible: true, step: restartToFinish, want: ['active', RESTART] },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const { machine, host } = await appMachine(t, { bundle: row.bundle ?? {}, cameradArgs: row.cameradArgs });
      if (row.visible) await showCamera(machine);
      await host.status();
      const sampled = row.step ? await row.step(machine, host) : undefined;
      const status = sampled ?? (await host.status());
      assert.deepEqual([status.cameraStatus, status.reason], row.want);
      assert.equal(status.sourceRegistered, Boolean(row.visible));
      assert.equal(status.installed, Boolean(row.visible));
      assert.equal(status.toolAvailable, true);
      assert.deepEqual([status.producerRunning, status.streaming, status.extensionResponsive, status.sinkState], [false, false, true, 'stopped']);
      assert.deepEqual([status.queueCount, status.queueCapacity], [0, 0]);
    });
  }
});

test('producerRunning, streaming and sinkState follow the sink stream, and the queue figures the sink', { skip }, async (t) => {
  const { machine, host } = await appMachine(t);
  await machine.startFakeCamera({ uid: CAMERA_UID, name: 'Fake Sink', streams: [`${SINK_NAME}:sink`] });
  await machine.waitForDevice('Fake Sink');
  const figures = async () => {
    const s = await host.status();
    return [s.producerRunning, s.streaming, s.queueCapacity > 0, s.sinkState];
  };
  assert.deepEqual(await figures(), [false, false, false, 'stopped']);
  await host.run('bridge.prepare(config);');
  assert.deepEqual(await figures(), [false, false, true, 'stopped']);
  await host.run('bridge.start(config);');
  assert.deepEqual(await figures(), [true, true, true, 'streaming']);
  await host.run('bridge.stop();');
  assert.deepEqual(await figures(), [false, false, true, 'stopped']);
  await host.run('bridge.cleanup();');
  assert.deepEqual(await figures(), [false, false, false, 'stopped']);
});

test('overlapping status queries all resolve, each with a whole sample', { skip }, async (t) => {
  const { machine, host } = await appMachine(t);
  await machine.startFakeCamera({ uid: CAMERA_UID, name: 'Fake Sink', streams: [`${SINK_NAME}:sink`] });
  await machine.waitForDevice('Fake Sink');
  const samples = await host.run(`
    bridge.start(config);
    const queries = [bridge.getStatus(), bridge.getStatus(), bridge.getStatus()];
    bridge.pushFrame(frame());
    return Promise.all(queries);
  `);
  assert.equal(samples.length, 3);
  for (const status of samples) {
    assert.equal(Object.keys(status).length, 17);
    assert.equal(status.producerRunning, true);
    // Each saw the frame either not yet counted or counted once, never half a change.
    assert.ok(status.framesReceived + status.framesDropped <= 1, JSON.stringify(status));
  }
});

test('a failure on the status worker rejects the promise with its text', { skip }, async (t) => {
  const { host } = await appMachine(t);
  await host.run("testing.injectFault('AVCaptureDeviceDiscoverySession', -50);");
  const answer = await host.outcome('return bridge.getStatus();');
  assert.deepEqual(answer.threw, { className: 'Error', message: 'Camera discovery failed (status -50).', hasCode: false });
  // The next query is unaffected.
  assert.equal((await host.status()).supported, true);
});
