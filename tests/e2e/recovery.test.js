// The camera comes back by itself. Each test breaks one thing on a running
// machine (a process killed or held still, a second producer, a module
// loaded twice, a request undone at once, frames of the wrong shape) and
// checks that the host's frames return to viewers without a restart of the
// host, and that the status says so while they do not flow. Every test
// prints its figures as a "# recovery" line: time to recover, frames lost
// and the statuses seen while down.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { SimulatedMachine, ManagedProcess, sleep, within } = require('../support/simulated-machine.js');
const { BridgeHost, installApp, waitForStatus, needs } = require('../../bridge/test/support/machine.js');
const { bridgeBinary } = require('../../bridge/test/support/build.js');
const {
  activatedCamera,
  startFeeding,
  stopFeeding,
  setPaused,
  hostFramesBackAt,
  hostFramesIn,
  watchStatus,
  allWell,
  statusesBetween,
  memfdCount,
  extensionPid,
  report,
  nowUs,
} = require('../support/recovery.js');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'camera-viewer', 'extension', 'bundle');
const RECOVERY_BOUND_US = 3e6;
const CAMERA = 'Tovelin Camera';

// Kills a process by its id; it is not ours to wait for.
function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // Already gone.
  }
}

async function waitForHostFrames(machine, what) {
  const at = await hostFramesBackAt(machine, nowUs() + 15e6);
  assert.ok(at !== null, `the host's frames never reached a viewer ${what}`);
  return at;
}

// The stock host application, run from its bundle on the machine.
function startHostApp(machine, bundlePath, seconds) {
  const launcher = path.join(machine.root, bundlePath, 'Contents/MacOS/Tovelin');
  const proc = new ManagedProcess('host-app', launcher, ['--seconds', String(seconds), '--json'], {
    ...machine.env,
    TOVELIN_MAIN_BUNDLE: bundlePath,
    // The app leaves through process.exit, which leaves V8's own memory for
    // LeakSanitizer to report under a sanitizer run; the module's endings
    // are checked by the bridge suites, whose hosts end on their own.
    LSAN_OPTIONS: ['exitcode=0', process.env.LSAN_OPTIONS].filter(Boolean).join(':'),
  });
  machine.processes.push(proc);
  return proc;
}

async function hostAppRun(t, fault) {
  const machine = await SimulatedMachine.start(t, { allowManualPublish: false });
  const bundlePath = installApp(machine);
  const hostApp = startHostApp(machine, bundlePath, 14);
  await hostApp.waitForLine(/^Streaming/, { stream: 'stderr', timeoutMs: 20000 });
  const before = await hostFramesBackAt(machine, nowUs() + 10e6, { anyContent: true });
  assert.ok(before !== null, 'the host app never reached a viewer');

  const { brokenAtUs, backFromUs } = await fault(machine);
  const back = await hostFramesBackAt(machine, nowUs() + 10e6, { anyContent: true });
  assert.ok(back !== null, `the host app's frames never came back\n${hostApp.describe()}`);
  assert.ok(hostApp.running, `the host app ended\n${hostApp.describe()}`);

  const ended = await hostApp.result({ timeoutMs: 30000 });
  assert.equal(ended.code, 0, `the host app failed\n${hostApp.describe()}`);
  // Status lines written while the camera was down (the app polls once a
  // second, so an outage shorter than that may show none).
  const downLines = ended.stderr.split('\n').filter((line) => /^[a-z-]+ \| (reconnecting|stalled) \| /.test(line));
  return { recoveryMs: Math.round((back - backFromUs) / 1000), sinceFaultMs: Math.round((back - brokenAtUs) / 1000), summary: ended.json, downLines };
}

test('1. killing the extension: the stock host app is seen again within 3 s, no restart', { skip, timeout: 90000 }, async (t) => {
  const figures = await hostAppRun(t, async (machine) => {
    const pid = await extensionPid(machine);
    const brokenAtUs = nowUs();
    signal(pid, 'SIGKILL');
    return { brokenAtUs, backFromUs: brokenAtUs };
  });
  report(t, 'extension killed, stock host app', figures);
  assert.ok(figures.recoveryMs * 1000 <= RECOVERY_BOUND_US, `frames came back after ${figures.recoveryMs} ms`);
});

test('1. restarting camerad: the stock host app is seen again within 3 s, no restart', { skip, timeout: 90000 }, async (t) => {
  const figures = await hostAppRun(t, async (machine) => {
    const brokenAtUs = nowUs();
    machine.camerad.kill('SIGKILL', { group: true });
    await machine.camerad.exited;
    await sleep(500);
    await machine.startCamerad({ allowManualPublish: false });
    return { brokenAtUs, backFromUs: nowUs() };
  });
  report(t, 'camerad restarted, stock host app', figures);
  assert.ok(figures.recoveryMs * 1000 <= RECOVERY_BOUND_US, `frames came back ${figures.recoveryMs} ms after camerad was ready`);
});

test('1. while camerad is down the status says so, prepare and start refuse, and the frames come back', { skip, timeout: 90000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  await startFeeding(host);
  await waitForHostFrames(machine, 'before camerad went down');
  const before = await host.status();

  const { value, seen } = await watchStatus(host, async () => {
    const downAtUs = nowUs();
    machine.camerad.kill('SIGKILL', { group: true });
    await machine.camerad.exited;
    await sleep(2000);
    const prepare = await host.outcome('bridge.prepare(config);');
    const start = await host.outcome('bridge.start(config);');
    await machine.startCamerad({ allowManualPublish: false });
    const upAtUs = nowUs();
    const back = await waitForHostFrames(machine, 'after camerad came back');
    return { downAtUs, upAtUs, back, prepare, start };
  });
  const after = await host.status();
  const whileDown = statusesBetween(seen, value.downAtUs + 1.2e6, value.upAtUs);
  report(t, 'camerad down 2 s, bridge host', {
    recoveryMs: Math.round((value.back - value.upAtUs) / 1000),
    framesLost: after.framesDropped - before.framesDropped,
    statusWhileDown: whileDown,
  });
  assert.ok(value.back - value.upAtUs <= RECOVERY_BOUND_US, `frames came back ${(value.back - value.upAtUs) / 1000} ms after camerad was ready`);
  assert.ok(whileDown.length > 0 && whileDown.every((view) => !allWell(view)), `status while down: ${JSON.stringify(whileDown)}`);
  assert.ok(value.prepare.threw, 'prepare succeeded while camerad was down');
  assert.ok(value.start.threw, 'start succeeded while camerad was down');
  // Stopping after all that works, and leaves nothing behind.
  await stopFeeding(host);
  await host.returnsUndefined('bridge.stop()');
  await host.returnsUndefined('bridge.cleanup()');
  assert.equal(await host.value('testing.surfacesInUse()'), 0);
});

test('1. while camerad is held still no pushFrame waits on it, and the frames come back after', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  await startFeeding(host);
  await waitForHostFrames(machine, 'before the hold');
  await host.run('state.feed.slowestMs = 0;');
  const heldAtUs = nowUs();
  signal(machine.camerad.pid, 'SIGSTOP');
  // Long enough for a pushed frame to wait well past any check of the device.
  await sleep(2000);
  const releasedAtUs = nowUs();
  signal(machine.camerad.pid, 'SIGCONT');
  // Read after the hold: a host blocked in pushFrame would not answer during it.
  const { slowestMs, pushed } = await host.value('({ slowestMs: state.feed.slowestMs, pushed: state.feed.pushed })');
  const back = await waitForHostFrames(machine, 'after the hold');
  await stopFeeding(host);
  report(t, 'camerad held still 2 s, bridge host', {
    slowestPushMs: Math.round(slowestMs * 10) / 10,
    pushed,
    heldMs: Math.round((releasedAtUs - heldAtUs) / 1000),
    recoveryMs: Math.round((back - releasedAtUs) / 1000),
  });
  // Real time on a shared machine: the bound is generous, far below a request's timeout.
  assert.ok(slowestMs < 100, `a pushFrame call took ${slowestMs.toFixed(1)} ms while camerad was held still`);
  assert.ok(back - releasedAtUs <= RECOVERY_BOUND_US, `frames came back ${(back - releasedAtUs) / 1000} ms after camerad went on`);
});

test('1. with the device-list listener refused, a killed extension is still noticed and the frames come back', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  // The start's registration of the listener fails; the bridge then asks
  // camerad whenever a frame has waited long.
  await host.run("testing.injectFault('CMIOObjectAddPropertyListener', -50);");
  await startFeeding(host);
  await waitForHostFrames(machine, 'before the kill');
  const pid = await extensionPid(machine);
  const killedAtUs = nowUs();
  signal(pid, 'SIGKILL');
  const back = await waitForHostFrames(machine, 'after the kill');
  await stopFeeding(host);
  report(t, 'extension killed, listener refused', { recoveryMs: Math.round((back - killedAtUs) / 1000) });
  assert.ok(back - killedAtUs <= RECOVERY_BOUND_US, `frames came back ${(back - killedAtUs) / 1000} ms after the kill`);
});

test('2. after a device loss stop() stops, start() starts again and cleanup() releases the queued frame', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  await host.run('bridge.start(config);');
  const pid = await extensionPid(machine);
  // Held still, the extension asks for nothing more: after the one it had
  // asked for, a frame stays queued.
  signal(pid, 'SIGSTOP');
  await host.run('for (let i = 0; i < 20 && (await bridge.getStatus()).queueCount === 0; i++) { bridge.pushFrame(frame()); await sleep(100); }');
  assert.equal((await host.status()).queueCount, 1);
  signal(pid, 'SIGKILL');
  await machine.waitFor(async () => !(await machine.devices()).some((d) => d.extensionPid === pid), { message: 'the old camera to vanish' });

  await host.returnsUndefined('bridge.stop()');
  const stopped = await host.status();
  assert.equal(stopped.producerRunning, false);
  assert.equal(stopped.queueCount, 0, 'the stop drained the queued frame');
  assert.equal(await host.value('testing.surfacesInUse()'), 0, 'the queued frame still holds its surface');
  // The camera comes back; a start without a restart of the host finds it.
  await machine.waitFor(async () => (await host.outcome('bridge.start(config);')).threw === undefined, { timeoutMs: 10000, message: 'a start to succeed' });
  assert.equal((await host.status()).producerRunning, true);
  await host.returnsUndefined('bridge.stop()');
  await host.returnsUndefined('bridge.cleanup()');
  assert.equal(await host.value('testing.surfacesInUse()'), 0);
  report(t, 'device lost with a frame queued', { stopThrew: false, surfacesLeft: 0 });
});

test('3. a second sink client neither starves the host nor keeps it starved after it has gone', { skip, timeout: 90000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  // Another instance of the host application starts the sink first and holds
  // it, pushing one frame.
  const other = machine.spawn(machine.hostApplicationProgram('test-producer'), ['--frames', '1', '--linger', '30']);
  await other.waitForLine('started', { stream: 'stderr' });

  const startedAtUs = nowUs();
  await startFeeding(host);
  const first = await waitForHostFrames(machine, 'while another process held the sink');
  // Stop and start again while the other still holds it.
  await host.run('bridge.stop(); bridge.start(config);');
  const restartedAtUs = nowUs();
  const second = await waitForHostFrames(machine, 'after a stop and start beside the other process');
  // The other process goes; the host's frames go on.
  other.kill('SIGKILL');
  await other.exited;
  const goneAtUs = nowUs();
  const viewed = await machine.run('camera-viewer', ['--seconds', '1.5', '--json', '--checksums', '--timeline']);
  const feed = await stopFeeding(host);
  const status = await host.status();
  report(t, 'second sink client', {
    firstFramesMs: Math.round((first - startedAtUs) / 1000),
    afterRestartMs: Math.round((second - restartedAtUs) / 1000),
    hostFramesAfterOtherLeft: hostFramesIn(viewed.json),
    viewerFramesAfterOtherLeft: viewed.json.frames,
    framesLost: status.framesDropped,
    pushed: feed.pushed,
    sinceOtherLeftMs: Math.round((nowUs() - goneAtUs) / 1000),
  });
  assert.ok(hostFramesIn(viewed.json) >= 20, `only ${hostFramesIn(viewed.json)} host frames after the other process left`);
});

test('4. loading the module twice in one environment ends cleanly', { skip }, async (t) => {
  const cases = [
    ['require after clearing require.cache', `
      const first = require(binary);
      delete require.cache[require.resolve(binary)];
      const second = require(binary);
      if (typeof second.getStatus !== 'function' || typeof first.getStatus !== 'function') process.exit(3);`],
    ['a second process.dlopen', `
      const a = { exports: {} };
      const b = { exports: {} };
      process.dlopen(a, binary);
      process.dlopen(b, binary);
      if (typeof b.exports.pushFrame !== 'function') process.exit(3);`],
  ];
  for (const [label, body] of cases) {
    await t.test(label, () => {
      const result = spawnSync(process.execPath, ['-e', `const binary = ${JSON.stringify(bridgeBinary)};\n${body}`], { encoding: 'utf8', timeout: 20000 });
      assert.equal(result.status, 0, `${label}: exit ${result.status} (${result.signal})\n${result.stderr}`);
    });
  }
});

test('5. a worker that only loads the module leaves the main thread\'s producer running', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  await startFeeding(host);
  await waitForHostFrames(machine, 'before the worker');
  const polled = await host.run(`
    const worker = await spawnWorker();
    const seen = await worker.run('return (await bridge.getStatus()).producerRunning');
    await worker.end();
    return seen;
  `);
  assert.equal(polled, true);
  const before = await host.status();
  await sleep(1000);
  const after = await host.status();
  report(t, 'worker ended beside a started producer', {
    producerRunning: after.producerRunning,
    framesInASecond: after.framesReceived - before.framesReceived,
  });
  assert.equal(after.producerRunning, true, 'the worker\'s teardown closed the main thread\'s sink');
  assert.ok(after.framesReceived - before.framesReceived >= 20, `${after.framesReceived - before.framesReceived} frames in a second`);
  await waitForHostFrames(machine, 'after the worker ended');
  await stopFeeding(host);
});

test('6. activation requests in a row are neither lost nor silently dropped', { skip, timeout: 90000 }, async (t) => {
  await t.test('install then uninstall at once ends uninstalled', async (t) => {
    const machine = await SimulatedMachine.start(t, { allowManualPublish: false });
    const bundlePath = installApp(machine);
    const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, TOVELIN_MAIN_BUNDLE: bundlePath });
    const results = await host.value('[bridge.install(), bridge.uninstall()]');
    assert.deepEqual(results, [{ ok: true }, { ok: true }]);
    const { status, seen } = await waitForStatus(host, (s) => s.cameraStatus === 'deactivation-completed' && !s.sourceRegistered, {
      timeoutMs: 15000,
      what: 'the uninstall to take effect',
    });
    report(t, 'install then uninstall', { finalStatus: status.cameraStatus, seen });
    assert.deepEqual((await machine.cameractl('extensions')).extensions, []);
  });
  await t.test('an uninstall while the install awaits approval is not a silent no-op', async (t) => {
    const machine = await SimulatedMachine.start(t, { allowManualPublish: false, cameradArgs: ['--approval', 'manual'] });
    const bundlePath = installApp(machine);
    const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, TOVELIN_MAIN_BUNDLE: bundlePath });
    assert.deepEqual(await host.value('bridge.install()'), { ok: true });
    await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval', { what: 'approval to be asked' });
    assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
    const { status, seen } = await waitForStatus(host, (s) => s.cameraStatus !== 'awaiting-user-approval', {
      timeoutMs: 10000,
      what: 'the uninstall to be acted on',
    });
    const { requests } = await machine.cameractl('requests');
    report(t, 'uninstall while the install awaits approval', { status: status.cameraStatus, reason: status.reason, seen, requests: requests.map((r) => r.kind) });
    assert.ok(!requests.some((r) => r.kind === 'activation'), `an activation still waits: ${JSON.stringify(requests)}`);
  });
  await t.test('a request camerad lost is reported, and a later install asks again', async (t) => {
    const cameradArgs = ['--approval', 'manual'];
    const machine = await SimulatedMachine.start(t, { allowManualPublish: false, cameradArgs });
    const bundlePath = installApp(machine);
    const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, TOVELIN_MAIN_BUNDLE: bundlePath });
    assert.deepEqual(await host.value('bridge.install()'), { ok: true });
    await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval', { what: 'approval to be asked' });
    machine.camerad.kill('SIGKILL', { group: true });
    await machine.camerad.exited;
    await machine.startCamerad({ allowManualPublish: false, cameradArgs });
    const { status: lost, seen } = await waitForStatus(host, (s) => s.cameraStatus !== 'awaiting-user-approval', {
      timeoutMs: 10000,
      what: 'the lost request to be reported',
    });
    assert.equal(lost.cameraStatus, 'error', JSON.stringify(seen));
    assert.ok(lost.reason, 'the error carries no reason');
    // The restarted camerad holds no request, so one seen below is the new install's.
    assert.deepEqual((await machine.cameractl('requests')).requests, []);

    assert.deepEqual(await host.value('bridge.install()'), { ok: true });
    await machine.waitFor(async () => (await machine.cameractl('requests')).requests.some((r) => r.kind === 'activation'), {
      timeoutMs: 10000,
      message: 'the second install to reach camerad',
    });
    const { status: again } = await waitForStatus(host, (s) => s.cameraStatus === 'awaiting-user-approval', { what: 'approval to be asked again' });
    report(t, 'request lost with camerad, then asked again', { statusWhileLost: lost.cameraStatus, reason: lost.reason, statusAfter: again.cameraStatus });
  });
});

test('7. sink frames of another shape never reach viewers', { skip, timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();
  const viewer = machine.spawn('camera-viewer', ['--seconds', '4', '--json', '--timeline']);
  await viewer.waitForLine('streaming', { stream: 'stderr' });
  const producer = machine.spawn(machine.hostApplicationProgram('test-producer'), ['--size', '640x1440', '--frames', '60', '--fps', '30']);
  const produced = await producer.result();
  assert.equal(produced.code, 0, produced.stderr);
  const viewed = await viewer.result({ timeoutMs: 20000 });
  report(t, 'sink frames of 640x1440', { taken: produced.json.taken, malformed: viewed.json.malformed, content: viewed.json.content });
  assert.ok(produced.json.taken > 0, 'the extension took none of them');
  assert.equal(viewed.json.malformed, 0, `${viewed.json.malformed} malformed frames reached the viewer`);
});

// The status words keep their own meanings at every poll, whatever the sink
// does: cameraStatus is "active" exactly while the camera is listed, and
// producerRunning and streaming are equal.
function assertWordsKeepTheirMeaning(seen) {
  for (const { view } of seen) {
    assert.equal(view.cameraStatus === 'active', view.sourceRegistered, JSON.stringify(view));
    assert.equal(view.streaming, view.producerRunning, JSON.stringify(view));
    assert.equal(view.extensionResponsive, view.sinkState === 'stopped' || view.sinkState === 'streaming', JSON.stringify(view));
  }
}

// The polled statuses as a table, one row per change: when (ms from the
// hold), the phase, and the fields a host switches on.
function statusTable(seen, marks) {
  const phase = (atUs) => [...marks].reverse().find(([, us]) => atUs >= us)?.[0] ?? 'before';
  const columns = ['ms', 'phase', 'cameraStatus', 'producerRunning', 'streaming', 'extensionResponsive', 'sinkState', 'reason'];
  const rows = seen.map(({ atUs, view }) => [Math.round((atUs - marks[0][1]) / 1000), phase(atUs), view.cameraStatus,
    view.producerRunning, view.streaming, view.extensionResponsive, view.sinkState, view.reason ?? '']);
  return [columns, ...rows].map((row) => `| ${row.join(' | ')} |`).join('\n');
}

test('7. while the extension is held still the status says so, and the frames come back after', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  await startFeeding(host);
  await waitForHostFrames(machine, 'before the hold');
  const before = await host.status();
  const pid = await extensionPid(machine);
  const { value, seen } = await watchStatus(host, async () => {
    const heldAtUs = nowUs();
    signal(pid, 'SIGSTOP');
    await sleep(3000);
    const releasedAtUs = nowUs();
    signal(pid, 'SIGCONT');
    const back = await waitForHostFrames(machine, 'after the hold');
    await sleep(1500);
    return { heldAtUs, releasedAtUs, back };
  });
  const after = await host.status();
  const whileHeld = statusesBetween(seen, value.heldAtUs + 1.5e6, value.releasedAtUs);
  report(t, 'extension held still 3 s', {
    recoveryMs: Math.round((value.back - value.releasedAtUs) / 1000),
    framesLost: after.framesDropped - before.framesDropped,
    statusWhileHeld: whileHeld,
    statusAfter: seen[seen.length - 1].view,
  });
  assertWordsKeepTheirMeaning(seen);
  assert.ok(whileHeld.length > 0, 'no status was polled during the hold');
  for (const view of whileHeld) {
    assert.deepEqual(
      [view.cameraStatus, view.producerRunning, view.extensionResponsive, view.sinkState, view.reason],
      ['active', true, false, 'stalled', `${CAMERA} is not taking frames right now; they will resume automatically.`],
    );
  }
  assert.deepEqual([after.cameraStatus, after.extensionResponsive, after.sinkState, after.reason], ['active', true, 'streaming', undefined]);
  assert.ok(value.back - value.releasedAtUs <= RECOVERY_BOUND_US);
  await stopFeeding(host);
});

// The issue a host meets most: the extension stops answering, then is
// killed. The test prints the table of the statuses polled (every 100 ms;
// one row per change) as "# states" lines.
test('7. while the extension is held still and then killed, every poll keeps the words and names the sink\'s state', { skip, timeout: 60000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  await startFeeding(host);
  await waitForHostFrames(machine, 'before the hold');
  const pid = await extensionPid(machine);
  const marks = [];
  const { value, seen } = await watchStatus(host, async () => {
    marks.push(['held', nowUs()]);
    signal(pid, 'SIGSTOP');
    await sleep(2500);
    marks.push(['killed', nowUs()]);
    signal(pid, 'SIGKILL');
    const back = await waitForHostFrames(machine, 'after the kill');
    marks.push(['back', back]);
    await sleep(1500);
    return { back };
  });
  await stopFeeding(host);
  const table = statusTable(seen, marks);
  for (const line of table.split('\n')) t.diagnostic(`states ${line}`);

  assertWordsKeepTheirMeaning(seen);
  const [[, heldAtUs], [, killedAtUs]] = marks;
  const held = statusesBetween(seen, heldAtUs + 1.5e6, killedAtUs);
  assert.ok(held.length > 0 && held.every((view) => view.sinkState === 'stalled' && view.cameraStatus === 'active'), JSON.stringify(held));
  const down = statusesBetween(seen, killedAtUs, value.back).filter((view) => view.sinkState !== 'streaming');
  assert.ok(down.every((view) => !view.extensionResponsive && view.reason !== undefined), JSON.stringify(down));
  for (const view of down.filter((v) => v.sinkState === 'reconnecting')) {
    assert.deepEqual([view.producerRunning, view.reason], [false, `${CAMERA} lost its Camera Extension and is reconnecting automatically.`]);
  }
  const last = seen[seen.length - 1].view;
  assert.deepEqual([last.cameraStatus, last.producerRunning, last.extensionResponsive, last.sinkState], ['active', true, true, 'streaming']);
});

// Every process of the machine that lives through a kill or a hold of
// `victim` keeps no more memfds (and the host no more surfaces in use) after
// the same fault came twice than after it came once: caches of surfaces fill
// up to their bounds, a leak grows with every fault. Counts are taken at a
// quiet point: the host holds its frames back for 2.5 s, so only the black
// frames flow. The host's surfaces in use are compared with the start too.
// Under AddressSanitizer freed memory waits in a quarantine and processes run
// slower, so the descriptor counts at the quiet point are not comparable; the
// sanitizer's own leak check covers that run instead.
const countsSkip = skip || (process.env.TOVELIN_UNDER_SANITIZER
  ? 'descriptor counts are not comparable under a sanitizer' : false);

test('no kill or hold leaves a leaked descriptor or surface in the survivors', { skip: countsSkip, timeout: 400000 }, async (t) => {
  for (const victim of ['viewer', 'host', 'extension', 'camerad']) {
    for (const how of ['SIGKILL', 'SIGSTOP']) {
      await t.test(`${victim} ${how === 'SIGKILL' ? 'killed' : 'held still'}`, async (t) => {
        let { machine, host, hostEnv } = await activatedCamera(t);
        await startFeeding(host);
        let viewer = machine.spawn('camera-viewer', ['--seconds', '200']);
        await viewer.waitForLine('streaming', { stream: 'stderr' });
        await waitForHostFrames(machine, 'at first');

        const quietCounts = async () => {
          await setPaused(host, true);
          await sleep(2500);
          const counts = {
            pids: { camerad: machine.camerad.pid, extension: await extensionPid(machine), host: host.child.pid, viewer: viewer.pid },
            memfds: {},
            hostSurfaces: await host.value('testing.surfacesInUse()'),
          };
          for (const [name, pid] of Object.entries(counts.pids)) counts.memfds[name] = memfdCount(pid);
          await setPaused(host, false);
          return counts;
        };
        const fault = async () => {
          const pids = { camerad: machine.camerad.pid, extension: await extensionPid(machine), host: host.child.pid, viewer: viewer.pid };
          const faultAtUs = nowUs();
          if (how === 'SIGSTOP') {
            signal(pids[victim], 'SIGSTOP');
            await sleep(1500);
            signal(pids[victim], 'SIGCONT');
          } else if (victim === 'camerad') {
            machine.camerad.kill('SIGKILL', { group: true });
            await machine.camerad.exited;
            await machine.startCamerad({ allowManualPublish: false });
          } else {
            signal(pids[victim], 'SIGKILL');
            if (victim === 'host') {
              await within(host.exited, 5000);
              host = await BridgeHost.start(t, hostEnv);
              await startFeeding(host);
            }
          }
          const back = await hostFramesBackAt(machine, nowUs() + 15e6);
          assert.ok(back !== null, 'the host\'s frames never came back');
          if (how === 'SIGKILL' && (victim === 'viewer' || victim === 'camerad')) {
            // A viewer of the camera as it is now.
            viewer = machine.spawn('camera-viewer', ['--seconds', '200']);
            await viewer.waitForLine('streaming', { stream: 'stderr' });
          }
          return Math.round((back - faultAtUs) / 1000);
        };

        const atStart = await quietCounts();
        const firstRecoveryMs = await fault();
        const once = await quietCounts();
        const secondRecoveryMs = await fault();
        const twice = await quietCounts();
        report(t, `${victim} ${how}`, { recoveryMs: [firstRecoveryMs, secondRecoveryMs], memfds: [atStart.memfds, once.memfds, twice.memfds], hostSurfaces: [atStart.hostSurfaces, once.hostSurfaces, twice.hostSurfaces] });

        // A receiver keeps each surface its sender gave it on their link
        // until the sender forgets it (it destroyed the surface) or the link
        // ends; a killed host's last frame may stay mapped a moment longer:
        // one per killed host. A hold lets frames pile up, which grows the senders' pools and
        // recyclers the longer it lasts: the counts may grow up to 16 over
        // the start, no further. The extension's pool is not counted while
        // camerad is held still. camerad sees no surface: its count must
        // never pass what the senders hold.
        const limit = (name) => {
          if (name === 'camerad') return Math.max(once.memfds.camerad, twice.memfds.host + twice.memfds.extension);
          if (how === 'SIGKILL') return once.memfds[name] + (victim === 'host' ? 1 : 0);
          return Math.max(once.memfds[name], atStart.memfds[name] + 16);
        };
        for (const name of Object.keys(twice.pids)) {
          if (twice.pids[name] !== once.pids[name] || twice.pids[name] !== atStart.pids[name]) continue;  // not a survivor
          if (how === 'SIGSTOP' && victim === 'camerad' && name === 'extension') continue;
          assert.ok(twice.memfds[name] <= limit(name), `${name} holds ${twice.memfds[name]} memfds after two faults, ${once.memfds[name]} after one, ${atStart.memfds[name]} at the start`);
        }
        if (twice.pids.host === atStart.pids.host) {
          assert.ok(once.hostSurfaces <= atStart.hostSurfaces && twice.hostSurfaces <= atStart.hostSurfaces, `host surfaces in use: ${atStart.hostSurfaces}, ${once.hostSurfaces}, ${twice.hostSurfaces}`);
        }
        await stopFeeding(host);
      });
    }
  }
});
