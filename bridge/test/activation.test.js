'use strict';
// install and uninstall against camerad as the machine's system-extension
// manager: the status words and messages every step records, approval,
// refusal outside /Applications, one request at a time, replacement by
// bundle version and the restart texts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { appMachine, installApp, waitForStatus, withCameradHeld, needs, CAMERA_NAME, CAMERA_UID, SINK_NAME } = require('./support/machine');
const { patternChecksum } = require('../../tests/support/frame-pattern');
const { kExtensionIdentifier } = require('./support/identity');
const { productName: PRODUCT_NAME } = require('../../tests/support/identity');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'camera-viewer', 'extension', 'bundle');

const ENABLING = `${CAMERA_NAME} is being enabled and will connect automatically.`;
const ALLOW = `Allow ${CAMERA_NAME} in System Settings; it will connect automatically.`;
const APPROVE_DISABLING = `Approve disabling ${CAMERA_NAME} in System Settings.`;
const REFUSED_INSTALL = `${PRODUCT_NAME} must be installed in /Applications before activating ${CAMERA_NAME}.`;
const REFUSED_UNINSTALL = `${PRODUCT_NAME} must be installed in /Applications before disabling ${CAMERA_NAME}.`;
const RESTART_ENABLING = `Restart your Mac to finish enabling ${CAMERA_NAME}.`;
const RESTART_DISABLING = `Restart your Mac to finish disabling ${CAMERA_NAME}.`;

const MANUAL = ['--approval', 'manual'];
const pendingRequests = async (machine) => {
  const answer = await machine.cameractl('requests');
  return Array.isArray(answer) ? answer : answer.requests;
};
// The simulated user's answer to a waiting request.
async function decide(machine, verb, id) {
  const result = await machine.run('cameractl', [verb, String(id)], { timeoutMs: 10000 });
  assert.equal(result.code, 0, `cameractl ${verb} ${id}: ${result.stderr}`);
}
// The bundle version of the copy the machine has activated; null when none is.
async function installedVersion(machine) {
  const { extensions } = await machine.cameractl('extensions');
  const installed = extensions.find((e) => e.identifier === kExtensionIdentifier);
  return installed ? installed.version : null;
}
const words = (seen) => seen.map((s) => s.cameraStatus);

test('the whole road: approval, the camera, frames, and deactivation', { skip, timeout: 120000 }, async (t) => {
  const { machine, host } = await appMachine(t, { cameradArgs: MANUAL });
  await host.status();

  // While camerad holds the request, the word just stored is the one reported.
  await withCameradHeld(machine, async () => {
    assert.deepEqual(await host.value('bridge.install()'), { ok: true });
    await host.run('await sleep(300); state.pending = bridge.getStatus(); await sleep(300);');
  });
  let status = await host.value('state.pending');
  assert.equal(status.cameraStatus, 'activation-requested');
  assert.equal(status.reason, ENABLING);

  ({ status } = await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval', { what: 'the approval question' }));
  assert.equal(status.reason, ALLOW);
  const [request, ...others] = await pendingRequests(machine);
  assert.deepEqual(others, []);
  await decide(machine, 'approve', request.id);

  const road = await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active' });
  assert.deepEqual(
    words(road.seen).filter((w) => w !== 'awaiting-user-approval'),
    words(road.seen).some((w) => w === 'activation-completed') ? ['activation-completed', 'active'] : ['active'],
  );
  for (const step of road.seen) {
    if (step.cameraStatus === 'activation-completed') assert.equal(step.reason, ENABLING);
  }
  assert.equal(road.status.reason, undefined);
  assert.ok((await machine.devices()).some((d) => d.name === CAMERA_NAME));

  // Frames reach a client of the camera.
  const viewer = machine.spawn('camera-viewer', ['--seconds', '4', '--json', '--checksums']);
  await viewer.waitForLine('camera-viewer: streaming', { stream: 'stderr', timeoutMs: 15000 });
  await host.run('bridge.prepare(config); bridge.start(config);');
  await host.value('pushPaced(30, 30, (k) => patternBuffer(k))');
  const { json } = await viewer.result({ timeoutMs: 20000 });
  const pushed = new Set(Array.from({ length: 30 }, (_, k) => patternChecksum(k)));
  assert.ok(json.checksums.length > 0 && json.checksums.every((c) => pushed.has(c)), viewer.describe());

  // Deactivation closes the sink at once.
  assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
  status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCapacity, 0);
  // The camera stays listed until the user approves, so the status still
  // reads "active", with no reason while the stored word carries no message.
  let deactivation;
  await machine.waitFor(async () => ([deactivation] = await pendingRequests(machine)).length === 1, {
    message: 'the deactivation to await approval',
  });
  status = await host.status();
  assert.equal(status.cameraStatus, 'active');
  assert.equal(status.reason, undefined);
  await decide(machine, 'approve', deactivation.id);
  ({ status } = await waitForStatus(host, (s) => s.cameraStatus === 'deactivation-completed', { what: 'the deactivation' }));
  assert.equal(status.sourceRegistered, false);
  assert.equal(status.reason, undefined);
  await machine.waitForDevice(CAMERA_NAME, { present: false });
});

test('outside /Applications both requests are refused, recorded and submit nothing', { skip }, async (t) => {
  const { machine, host } = await appMachine(t, { bundle: { bundlePath: '/Users/me/Downloads/Tovelin.app' }, cameradArgs: MANUAL });
  await machine.startFakeCamera({ uid: CAMERA_UID, name: 'Fake Sink', streams: [`${SINK_NAME}:sink`] });
  await machine.waitForDevice('Fake Sink');
  await host.run('bridge.prepare(config);');

  assert.deepEqual(await host.value('bridge.install()'), { ok: false, error: REFUSED_INSTALL });
  let status = await host.status();
  assert.equal(status.cameraStatus, 'error');
  assert.equal(status.reason, REFUSED_INSTALL);

  assert.deepEqual(await host.value('bridge.uninstall()'), { ok: false, error: REFUSED_UNINSTALL });
  status = await host.status();
  assert.equal(status.reason, REFUSED_UNINSTALL);
  assert.ok(status.queueCapacity >= 1, 'a refused uninstall leaves the sink alone');
  await host.run('await sleep(300);');
  assert.deepEqual(await pendingRequests(machine), []);
});

test('two quick installs submit one request', { skip }, async (t) => {
  const { machine, host } = await appMachine(t, { cameradArgs: MANUAL });
  assert.deepEqual(await host.value('[bridge.install(), bridge.install()]'), [{ ok: true }, { ok: true }]);
  await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval');
  await host.run('await sleep(300);');
  assert.equal((await pendingRequests(machine)).length, 1);
});

test('uninstall while the activation awaits approval closes the sink and takes the activation\'s place', { skip }, async (t) => {
  const { machine, host } = await appMachine(t, { cameradArgs: MANUAL });
  await machine.startFakeCamera({ uid: CAMERA_UID, name: 'Fake Sink', streams: [`${SINK_NAME}:sink`] });
  await machine.waitForDevice('Fake Sink');
  await host.run('bridge.start(config);');
  await host.value('bridge.install()');
  await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval');

  assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
  let status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCapacity, 0);
  // The newer wish is not dropped: a deactivation replaces the waiting
  // activation, and the superseded request reports nothing more.
  await host.run('await sleep(300);');
  const requests = await pendingRequests(machine);
  assert.ok(!requests.some((r) => r.kind === 'activation'), JSON.stringify(requests));
  status = await host.status();
  assert.notEqual(status.cameraStatus, 'awaiting-user-approval');
  assert.notEqual(status.reason, ALLOW);
});

test('an installed copy is replaced only by a higher bundle version', { skip, timeout: 120000 }, async (t) => {
  const cases = [
    ['1.9', '1.10', true],
    ['1.10', '1.10', false],
    ['2.0', '1.5', false],
  ];
  const canceled = `The request to activate system extension ${kExtensionIdentifier} was canceled: the installed copy was kept.`;
  for (const [installed, offered, replaces] of cases) {
    await t.test(`${installed} installed, ${offered} offered`, async (t) => {
      const { machine, host } = await appMachine(t, { bundle: { version: installed } });
      await host.value('bridge.install()');
      await waitForStatus(host, (s) => ['activation-completed', 'active'].includes(s.cameraStatus), { what: 'the first activation' });
      assert.equal(await installedVersion(machine), installed);

      installApp(machine, { version: offered });
      await host.value('bridge.install()');
      if (replaces) {
        await machine.waitFor(async () => (await installedVersion(machine)) === offered, { message: `version ${offered} installed` });
        const { status } = await waitForStatus(host, (s) => ['activation-completed', 'active'].includes(s.cameraStatus));
        assert.equal(status.reason, status.cameraStatus === 'active' ? undefined : ENABLING);
      } else {
        const { status } = await waitForStatus(host, (s) => s.reason === canceled, { what: 'the cancellation' });
        assert.ok(['error', 'active'].includes(status.cameraStatus));
        assert.equal(await installedVersion(machine), installed);
      }
    });
  }
});

test('a request that finishes only after a restart says so, both ways', { skip, timeout: 60000 }, async (t) => {
  await t.test('activation', async (t) => {
    const { host } = await appMachine(t, { cameradArgs: ['--approval', 'restart'] });
    await host.value('bridge.install()');
    const { status } = await waitForStatus(host, (s) => s.cameraStatus === 'restart-required');
    assert.equal(status.reason, RESTART_ENABLING);
  });
  await t.test('deactivation', async (t) => {
    const { machine, host } = await appMachine(t);
    await host.value('bridge.install()');
    await waitForStatus(host, (s) => ['activation-completed', 'active'].includes(s.cameraStatus));
    await machine.cameractl('policy', 'restart');
    await host.value('bridge.uninstall()');
    const { status } = await waitForStatus(host, (s) => s.cameraStatus === 'restart-required' || s.reason === RESTART_DISABLING);
    assert.equal(status.reason, RESTART_DISABLING);
  });
});

test('a second failure callback for the same request keeps the first message', { skip }, async (t) => {
  const { machine, host } = await appMachine(t, { cameradArgs: MANUAL });
  await host.run("testing.injectFault('OSSystemExtensionRequestRepeatsFailure', 0);");
  await host.value('bridge.install()');
  await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval');
  const [request] = await pendingRequests(machine);
  await decide(machine, 'deny', request.id);
  const denied = `The user did not allow system extension ${kExtensionIdentifier} to be activated.`;
  let { status } = await waitForStatus(host, (s) => s.cameraStatus === 'error');
  assert.equal(status.reason, denied);
  // The repeated failure has been delivered by now (same queue, queued right
  // after the first); the stored message is still the first one.
  assert.equal(await host.value("testing.callCount('OSSystemExtensionRequestRepeatsFailure')"), 1);
  await host.run('await sleep(200);');
  status = await host.status();
  assert.equal(status.cameraStatus, 'error');
  assert.equal(status.reason, denied);
});

test('a deactivation awaiting approval while the camera is not visible asks to approve disabling', { skip, timeout: 60000 }, async (t) => {
  // The extension is activated but cannot build its camera (its pixel buffer
  // pool always fails), so macOS never lists the camera.
  const { machine, host } = await appMachine(t, {
    cameradArgs: MANUAL,
    cameradEnv: { TOVELIN_PLATFORM_FAULTS: 'CVPixelBufferPoolCreate=-6690x-1' },
  });
  await host.value('bridge.install()');
  await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval');
  await decide(machine, 'approve', (await pendingRequests(machine))[0].id);
  let { status } = await waitForStatus(host, (s) => s.cameraStatus === 'activation-completed');
  assert.equal(status.sourceRegistered, false);
  assert.equal(status.reason, ENABLING);

  assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
  ({ status } = await waitForStatus(host, (s) => s.cameraStatus === 'deactivation-awaiting-user-approval'));
  assert.equal(status.sourceRegistered, false);
  assert.equal(status.reason, APPROVE_DISABLING);
  await decide(machine, 'approve', (await pendingRequests(machine))[0].id);
  ({ status } = await waitForStatus(host, (s) => s.cameraStatus === 'deactivation-completed'));
  assert.equal(status.reason, undefined);
});

test('a failed request stores the framework\'s description and lets a new one be submitted', { skip }, async (t) => {
  const { machine, host } = await appMachine(t, { cameradArgs: MANUAL });
  await host.value('bridge.install()');
  await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval');
  const [request] = await pendingRequests(machine);
  await decide(machine, 'deny', request.id);
  const denied = `The user did not allow system extension ${kExtensionIdentifier} to be activated.`;
  let { status } = await waitForStatus(host, (s) => s.cameraStatus === 'error');
  assert.equal(status.reason, denied);
  // The request is over: the next install is submitted.
  await host.value('bridge.install()');
  ({ status } = await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval'));
  assert.equal((await pendingRequests(machine)).length, 1);
});
