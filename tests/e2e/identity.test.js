// Only the host application feeds the camera. Processes of the same user
// that are not the host application, however they present themselves, try to
// start the sink while the stock host feeds it and one viewer watches: each
// is refused with the platform's permission error, camerad logs each
// refusal, and the viewer sees nothing but the host's frames throughout.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { sleep, programPath } = require('../support/simulated-machine.js');
const { BridgeHost, needs, waitForStatus } = require('../../bridge/test/support/machine.js');
const identity = require('../support/identity.js');
const { activatedCamera, startFeeding, stopFeeding, hostFramesIn } = require('../support/recovery.js');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'camera-viewer', 'extension', 'bundle');
const SINK = identity.sinkStreamName;
// The tools name the refusal; the bridge's text carries the status as the platform gives it.
const REFUSED = /CMIODeviceStartStream failed.*'!hog'/;
const TOOL_REFUSAL = `cannot start "${identity.sinkStreamName}": CMIODeviceStartStream failed (OSStatus '!hog', not permitted for this process)`;

// A native producer of the user's, run from `file`, with extra environment.
async function produce(machine, file, env = {}) {
  const producer = machine.spawn(file, ['--frames', '60', '--fps', '30'], { env });
  const result = await producer.result({ timeoutMs: 20000 });
  return { pid: producer.child.pid, program: path.basename(file), threw: result.code === 0 ? null : result.stderr };
}

const INTRUDERS = [
  {
    name: 'a program of the user',
    run: (machine) => produce(machine, programPath('test-producer')),
  },
  {
    name: 'a program that names the host bundle as its main bundle',
    run: (machine) => produce(machine, programPath('test-producer'), { TOVELIN_MAIN_BUNDLE: '/Applications/Tovelin.app' }),
  },
  {
    // What camerad once knew a client by: its executable's file name.
    name: "a program under the name of the host's runtime, outside the bundle",
    run: (machine) => {
      const impostor = path.join(machine.root, 'Users', 'me', identity.hostApplicationExecutable);
      fs.mkdirSync(path.dirname(impostor), { recursive: true });
      fs.copyFileSync(programPath('test-producer'), impostor);
      fs.chmodSync(impostor, 0o755);
      return produce(machine, impostor);
    },
  },
  {
    name: "the bridge in the user's own node, with the application's environment",
    run: async (machine, hostEnv, t) => {
      const intruder = await BridgeHost.start(t, hostEnv, { asApplication: false });
      const outcome = await intruder.outcome('bridge.start(config);');
      const pid = intruder.child.pid;
      await intruder.stop();
      return { pid, program: path.basename(process.execPath), threw: outcome.threw ? outcome.threw.message : null };
    },
  },
];

test("an intruder's sink start is refused and the viewer sees only the host's frames", { skip, timeout: 120000 }, async (t) => {
  const { machine, host, hostEnv } = await activatedCamera(t);
  await startFeeding(host);
  const viewer = machine.spawn('camera-viewer', ['--seconds', '14', '--json', '--checksums']);
  await viewer.waitForLine('streaming', { stream: 'stderr', timeoutMs: 15000 });
  await sleep(500);

  const outcomes = [];
  for (const intruder of INTRUDERS) {
    const outcome = await intruder.run(machine, hostEnv, t);
    outcomes.push({ name: intruder.name, ...outcome });
    assert.ok(outcome.threw, `${intruder.name} started the sink`);
    assert.match(outcome.threw, REFUSED, intruder.name);
    if (outcome.program !== path.basename(process.execPath)) assert.ok(outcome.threw.includes(TOOL_REFUSAL), outcome.threw);
    t.diagnostic(`${intruder.name}: ${outcome.threw.trim()}`);
  }
  const { json } = await viewer.result({ timeoutMs: 30000 });
  const feed = await stopFeeding(host);
  const status = await host.status();

  assert.ok(json, `camera-viewer printed no summary\n${viewer.describe()}`);
  const hostFrames = hostFramesIn(json);
  t.diagnostic(`viewer: ${json.checksums.length} content frames, ${hostFrames} of them the host's; host: ${JSON.stringify({ pushed: feed.pushed, received: status.framesReceived, dropped: status.framesDropped })}`);
  assert.equal(hostFrames, json.checksums.length, "the viewer saw frames that are not the host's");
  assert.ok(hostFrames >= 10 * 30 * 0.5, `only ${hostFrames} of the host's frames reached the viewer`);
  assert.deepEqual(feed.threw, [], 'the host could not push');
  assert.equal(status.cameraStatus, 'active');

  for (const { name, pid, program } of outcomes) {
    const line = `camerad: the extension refused pid ${pid} (${program}, signing identifier "") permission to start stream "${SINK}"`;
    assert.ok(machine.camerad.stderr.includes(line), `camerad logged no refusal of ${name}: ${line}`);
  }
});

// The installed extension's program, under the machine's root.
function installedProgram(machine) {
  const id = identity.extensionIdentifier;
  return path.join(machine.root, 'Library', 'SystemExtensions', id, `${id}.systemextension`, 'Contents', 'MacOS', 'TovelinCameraExtension');
}

// Puts `bytes` in place of `file` in one rename, as a replacement on disk would.
function replaceFile(file, bytes) {
  const incoming = `${file}.incoming`;
  fs.writeFileSync(incoming, bytes, { mode: 0o755 });
  fs.renameSync(incoming, file);
}

test('a replaced extension program is not launched, and the approved one still is', { skip, timeout: 90000 }, async (t) => {
  const { machine, host } = await activatedCamera(t);
  const program = installedProgram(machine);
  const approved = fs.readFileSync(program);
  // The real extension with one byte more: it would serve as the camera if it ran.
  replaceFile(program, Buffer.concat([approved, Buffer.from([0])]));
  const [camera] = (await machine.devices()).filter((d) => d.name === identity.cameraName);
  process.kill(camera.extensionPid, 'SIGKILL');

  const refusal = `camerad: refusing to start ${fs.realpathSync(program)}: its SHA-256 is `;
  // Each device list a client asks for (the host's status query lists them)
  // asks for the extension again.
  await machine.waitFor(async () => {
    await host.status();
    return machine.camerad.stderr.includes(refusal);
  }, { timeoutMs: 15000, message: 'camerad to refuse the replaced program' });
  const [listed] = (await machine.cameractl('extensions')).extensions;
  assert.equal(listed.programChanged, true, JSON.stringify(listed));
  assert.equal(listed.running, false);
  const text = await machine.run('cameractl', ['extensions']);
  assert.match(text.stdout, /not started: its program changed since it was approved/);
  for (let i = 0; i < 10; i++) {
    await host.status();
    assert.ok(!(await machine.devices()).some((d) => d.name === identity.cameraName), 'the replaced program publishes the camera');
    await sleep(100);
  }

  replaceFile(program, approved);
  // The refusals held launches back: the next try may wait out the back-off.
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { timeoutMs: 40000, what: 'the approved program to publish the camera again' });
  const [again] = (await machine.cameractl('extensions')).extensions;
  assert.equal(again.running, true);
  assert.equal(again.programChanged, false);
});
