// The camera on this machine's PipeWire, read by GStreamer's pipewiresrc, a
// client that was not written for it: black while the host is silent, the
// host's frames byte for byte, consumers coming and going in any order each
// at 30 fps, the node following the camera through uninstall and install,
// and nothing else harmed when a consumer, the exporter or PipeWire dies.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { appMachine, waitForStatus, needs, CAMERA_NAME, CAMERA_UID } = require('../../bridge/test/support/machine');
const { builtFile } = require('../../bridge/test/support/build');
const { PipeWireSession, sessionMissing, hashOf } = require('../support/pipewire-session.js');
const { outputStatus } = require('../support/camera-status.js');
const { patternFrame } = require('../support/frame-pattern.js');
const { processAlive, sleep, within } = require('../support/simulated-machine.js');

const EXPORTER = 'tools/camera-pipewire/camera-pipewire';
const NODE_NAME = `tovelin-camera-${CAMERA_UID.toLowerCase()}`;
const skip =
  needs('bridge', 'testing', 'camerad', 'cameractl', 'extension', 'bundle') ||
  (fs.existsSync(builtFile(EXPORTER)) ? false : `not built: ${EXPORTER} (needs libpipewire-0.3-dev and libyuv-dev)`) ||
  sessionMissing() ||
  false;

const BLACK_BGRX = hashOf(Buffer.alloc(1280 * 720 * 4, Buffer.from([0, 0, 0, 255])));

// A machine whose camera is installed and active, a PipeWire session, and
// the exporter offering the camera there.
async function cameraOnPipeWire(t) {
  const session = await PipeWireSession.start(t);
  const { machine, host } = await appMachine(t, { cameradArgs: ['--approval', 'auto'] });
  t.after(async () => {
    await machine.stop();
    await session.stop();
  });
  assert.deepEqual(await host.value('bridge.install()'), { ok: true });
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active' });
  const exporter = machine.spawn(EXPORTER, ['--poll-ms', '100'], { env: session.env });
  await exporter.waitForLine(`offering "${CAMERA_NAME}" as node ${NODE_NAME}`, { stream: 'stderr', timeoutMs: 10000 });
  return { session, machine, host, exporter };
}

// The pace a consumer must keep: the camera's 30 fps, with room for a busy
// machine. A sanitizer's build runs every process slower, so there the bound
// only tells a served consumer from a starved or doubled one.
const PACE = process.env.TOVELIN_UNDER_SANITIZER ? { min: 15, max: 45 } : { min: 24, max: 36 };
const atPace = (fps) => fps > PACE.min && fps < PACE.max;

// Frames per second from the first frame's arrival to the last one's.
function rate(frames) {
  const seconds = (frames[frames.length - 1].atMs - frames[0].atMs) / 1000;
  return (frames.length - 1) / seconds;
}

// Where a slow consumer lost its time: its longest waits between frames, each
// with the frame it followed (counted from 1), so that a stall tells itself
// from a consumer that ran slow throughout.
function longestGaps(frames, count = 3) {
  const gaps = frames.slice(1).map((f, i) => ({ ms: Math.round(f.atMs - frames[i].atMs), frame: i + 1 }));
  return gaps.sort((a, b) => b.ms - a.ms).slice(0, count).map((g) => `${g.ms} ms after frame ${g.frame}`).join(', ');
}

// A reader's first frame, or a failure after 10 s without one.
async function started(reader) {
  const frame = await within(reader.firstFrame, 10000);
  assert.ok(frame, `no frame reached pipewiresrc within 10 s: ${reader.stderr}`);
}

// A reader's end after its frames, or a failure when they take too long or
// it does not end once it has them.
async function finished(reader, frames) {
  const result = await within(reader.done, 5000 + (frames / 30) * 3000);
  assert.ok(result, reader.frames.length < frames
    ? `pipewiresrc got ${reader.frames.length} of ${frames} frames in time: ${reader.stderr}`
    : `pipewiresrc had its ${frames} frames but did not exit: ${reader.stderr}`);
  assert.equal(result.code, 0, `pipewiresrc failed: ${result.stderr}`);
  return result;
}

// A consumer that reads `frames` frames and leaves.
async function read(session, options) {
  const result = await finished(session.readFrames(NODE_NAME, options), options.frames);
  assert.equal(result.frames.length, options.frames);
  return result;
}

const waitForOutputStopped = (machine) =>
  machine.waitFor(async () => (await outputStatus(machine)).startedBy === 0, {
    timeoutMs: 5000,
    message: 'the camera output stream to stop',
  });

test('pipewiresrc gets black, then the host frames exactly, and every later consumer 30 fps', { skip, timeout: 120000 }, async (t) => {
  const { session, machine, host } = await cameraOnPipeWire(t);

  const [node, ...others] = session.videoSources().filter((n) => n['node.name'] === NODE_NAME);
  assert.deepEqual(others, []);
  assert.equal(node['node.description'], CAMERA_NAME);
  assert.equal(node['media.role'], 'Camera');
  assert.equal(node['media.type'], 'Video');
  assert.equal(node['media.category'], 'Capture');
  assert.equal((await outputStatus(machine)).startedBy, 0, 'the camera streams before anyone asked');

  // The host has not started its sink: the camera's own black frames.
  const silent = await read(session, { frames: 15 });
  assert.deepEqual([...new Set(silent.frames.map((f) => f.hash))], [BLACK_BGRX]);
  // The same black converted for consumers that take YUY2 only: Y 16, U and V 128.
  const converted = session.readFrames(NODE_NAME, { frames: 3, format: 'YUY2' });
  await finished(converted, 3);
  const yuy2 = converted.lastBytes;
  for (let i = 0; i < yuy2.length; i += 4) {
    if (yuy2[i] !== 16 || yuy2[i + 1] !== 128 || yuy2[i + 2] !== 16 || yuy2[i + 3] !== 128) {
      assert.fail(`YUY2 black differs at byte ${i}: ${[...yuy2.subarray(i, i + 4)]}`);
    }
  }

  // The host's frames, byte for byte, in order, none twice and none black among them.
  const PUSHED = 60;
  const expected = new Map(Array.from({ length: PUSHED }, (_, k) => [hashOf(patternFrame(k)), k]));
  // Black comes first for as long as the host takes to start its sink (a
  // second or more for a sanitizer's build on a busy machine), and again two
  // seconds after its last frame: the reader reads past both ends.
  const READ = 150;
  const reader = session.readFrames(NODE_NAME, { frames: READ });
  await started(reader);
  await host.run('bridge.prepare(config); bridge.start(config);');
  assert.deepEqual(await host.value(`pushPaced(${PUSHED}, 30, (k) => patternBuffer(k))`), { returned: PUSHED, threw: [] });
  const watched = await finished(reader, READ);
  const kinds = watched.frames.map((f) => (f.hash === BLACK_BGRX ? 'black' : expected.has(f.hash) ? 'content' : 'other'));
  assert.ok(!kinds.includes('other'), 'pipewiresrc saw a picture the host never pushed');
  const firstContent = kinds.indexOf('content');
  const content = watched.frames.slice(firstContent).filter((f) => expected.has(f.hash));
  assert.ok(content.length >= PUSHED * 0.8,
    `only ${content.length} of ${PUSHED} host frames arrived (${firstContent} black frames before the first)`);
  assert.deepEqual(kinds.slice(firstContent, firstContent + content.length), Array(content.length).fill('content'));
  const indices = content.map((f) => expected.get(f.hash));
  for (let i = 1; i < indices.length; i++) assert.ok(indices[i] > indices[i - 1], `frame ${indices[i]} after ${indices[i - 1]}`);
  await host.run('bridge.stop(); bridge.cleanup();');
  await waitForOutputStopped(machine);

  // A consumer while another streams, the first leaving first, then one
  // after everyone left: each at the camera's pace. A producer that serves
  // only its first consumer fails the last one.
  const first = session.readFrames(NODE_NAME, { frames: 45 });
  await started(first);
  const second = session.readFrames(NODE_NAME, { frames: 90 });
  const [a, b] = await Promise.all([finished(first, 45), finished(second, 90)]);
  const leftAt = a.frames[a.frames.length - 1].atMs;
  const afterFirstLeft = b.frames.filter((f) => f.atMs > leftAt);
  assert.ok(afterFirstLeft.length >= 20, `the second consumer got ${afterFirstLeft.length} frames after the first left`);
  for (const [name, frames] of [['first', a.frames], ['second', b.frames], ['second, alone', afterFirstLeft]]) {
    const fps = rate(frames);
    assert.ok(atPace(fps), `${name} consumer: ${fps.toFixed(1)} fps (longest waits: ${longestGaps(frames)})`);
  }
  await waitForOutputStopped(machine);
  const later = await read(session, { frames: 60 });
  const fps = rate(later.frames);
  assert.ok(atPace(fps), `a consumer after all had left: ${fps.toFixed(1)} fps (longest waits: ${longestGaps(later.frames)})`);
  await waitForOutputStopped(machine);
});

// What the exporter says it did, from the line it prints when it ends.
async function exporterSummary(exporter) {
  await exporter.stop({ graceMs: 5000 });
  const line = exporter.stdout.trim().split('\n').pop();
  return JSON.parse(line);
}

test('a consumer that keeps its frames a while reads the host surfaces themselves, every frame intact', { skip, timeout: 120000 }, async (t) => {
  const { session, host, exporter } = await cameraOnPipeWire(t);
  await host.run('bridge.prepare(config); bridge.start(config);');

  // Each buffer stays with the consumer for about four frames, so the host
  // needs more surfaces than with a quick consumer, and the node binds them
  // as they come. Were the host to write a surface again while it is read
  // (a buffer back too early, or one of a set replaced while the consumer
  // still held it), its bytes would be a later frame's, or a mix of two.
  const PUSHED = 300;
  const expected = new Map(Array.from({ length: PUSHED }, (_, k) => [hashOf(patternFrame(k)), k]));
  // The reader reads on past the host's start, black for as long as that
  // takes (four to five seconds for a sanitizer's build), and its frames.
  const READ = 420;
  const reader = session.readFrames(NODE_NAME, { frames: READ, holding: 4 });
  await started(reader);
  assert.deepEqual(await host.value(`pushPaced(${PUSHED}, 30, (k) => patternBuffer(k))`), { returned: PUSHED, threw: [] });
  const watched = await finished(reader, READ);
  const content = watched.frames.filter((f) => f.hash !== BLACK_BGRX);
  const unknown = content.filter((f) => !expected.has(f.hash)).length;
  assert.equal(unknown, 0, `${unknown} of ${content.length} frames were not a picture the host pushed`);
  // At least half of what the host pushed reaches the consumer; the black
  // frames from before the host's first one do not count.
  assert.ok(content.length >= PUSHED / 2,
    `only ${content.length} host frames arrived (${watched.frames.length - content.length} black frames)`);
  const indices = content.map((f) => expected.get(f.hash));
  for (let i = 1; i < indices.length; i++) assert.ok(indices[i] > indices[i - 1], `frame ${indices[i]} after ${indices[i - 1]}`);
  await host.run('bridge.stop(); bridge.cleanup();');

  // The host's set grows while surfaces are held, so the node binds it over
  // a few renegotiations that grow further apart; a part of the frames went
  // without a copy, which is what the checks above covered.
  const summary = await exporterSummary(exporter);
  assert.ok(summary.bgrx_in_place >= 30,
    `${summary.bgrx_in_place} of ${summary.frames_sent.BGRx} frames went without a copy: ${JSON.stringify(summary)}`);
});

test('the node follows the camera through uninstall and install, and outlives its consumers', { skip, timeout: 120000 }, async (t) => {
  const { session, machine, host, exporter } = await cameraOnPipeWire(t);
  const listed = () => session.videoSources().some((n) => n['node.name'] === NODE_NAME);

  assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
  await waitForStatus(host, (s) => s.cameraStatus === 'deactivation-completed', { what: 'the deactivation' });
  await machine.waitFor(() => !listed(), { timeoutMs: 5000, message: 'the node to go' });

  assert.deepEqual(await host.value('bridge.install()'), { ok: true });
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active again' });
  await machine.waitFor(listed, { timeoutMs: 5000, message: 'the node to come back' });
  assert.ok(exporter.running, 'the exporter restarted');
  await read(session, { frames: 10 });

  // A consumer killed mid-stream: the camera stops, the node stays.
  const killed = session.readFrames(NODE_NAME, { frames: 100000 });
  await started(killed);
  process.kill(-killed.child.pid, 'SIGKILL');
  await killed.done;
  await waitForOutputStopped(machine);
  assert.ok(listed());
  await read(session, { frames: 10 });
  assert.ok(machine.camerad.running && exporter.running);
});

test('killing the exporter or PipeWire mid-stream stops the camera and harms nothing else', { skip, timeout: 120000 }, async (t) => {
  const { session, machine, exporter } = await cameraOnPipeWire(t);
  const extensionPid = (await machine.devices()).find((d) => d.name === CAMERA_NAME).extensionPid;

  const reader = session.readFrames(NODE_NAME, { frames: 100000 });
  await started(reader);
  exporter.kill('SIGKILL');
  await exporter.exited;
  await waitForOutputStopped(machine);
  await reader.stop();

  // A new exporter, and this time PipeWire goes away under it.
  const again = machine.spawn(EXPORTER, ['--poll-ms', '100'], { env: session.env });
  await again.waitForLine('offering', { stream: 'stderr', timeoutMs: 10000 });
  const second = session.readFrames(NODE_NAME, { frames: 100000 });
  await started(second);
  process.kill(session.pids.PIPEWIRE_PID, 'SIGKILL');
  const ended = await again.result({ timeoutMs: 10000 });
  assert.equal(ended.code, 1, ended.stderr);
  assert.match(ended.stderr, /lost the PipeWire server/);
  await waitForOutputStopped(machine);
  await sleep(200);
  assert.ok(machine.camerad.running, 'camerad ended');
  assert.ok(processAlive(extensionPid), 'the extension ended');
});

test('without a running PipeWire the exporter says so in one line and exits 3', { skip: needs('camerad') || (fs.existsSync(builtFile(EXPORTER)) ? false : `not built: ${EXPORTER}`), timeout: 30000 }, async (t) => {
  const { SimulatedMachine } = require('../support/simulated-machine.js');
  const machine = await SimulatedMachine.start(t);
  const empty = fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'no-pipewire-'));
  t.after(() => fs.rmSync(empty, { recursive: true, force: true }));
  const result = await machine.run(EXPORTER, [], { env: { XDG_RUNTIME_DIR: empty, PIPEWIRE_RUNTIME_DIR: empty, PIPEWIRE_REMOTE: '' }, timeoutMs: 10000 });
  assert.equal(result.code, 3);
  const lines = result.stderr.trim().split('\n');
  assert.equal(lines.length, 1, result.stderr);
  assert.match(lines[0], /^camera-pipewire: no PipeWire server is running here/);
  assert.ok(machine.camerad.running);
});

test('a consumer that never gives its buffers back does not starve the others', { skip, timeout: 120000 }, async (t) => {
  const { session } = await cameraOnPipeWire(t);
  // It takes every buffer it is handed and keeps it.
  const hoarder = session.readFrames(NODE_NAME, { frames: 100000, holding: 1000 });
  t.after(() => hoarder.stop());
  await sleep(1000);
  const FRAMES = 90;
  const reader = session.readFrames(NODE_NAME, { frames: FRAMES });
  await started(reader);
  const watched = await finished(reader, FRAMES);
  // Served, if not at the full pace: the node stalls until a buffer has been
  // out long enough to take back.
  assert.ok(rate(watched.frames) > 6, `${rate(watched.frames).toFixed(1)} fps beside a consumer keeping its buffers; longest waits: ${longestGaps(watched.frames)}`);
});

test('consumers joining together all get their frames', { skip, timeout: 120000 }, async (t) => {
  const { session } = await cameraOnPipeWire(t);
  const FRAMES = 60;
  const readers = Array.from({ length: 20 }, () => session.readFrames(NODE_NAME, { frames: FRAMES }));
  const results = await Promise.all(readers.map((r) => within(r.done, 30000)));
  const counts = readers.map((r) => r.frames.length);
  await Promise.all(readers.map((r) => r.stop()));
  // Starved consumers get nothing after their first second; a frame or two
  // a consumer's reader misses on a loaded machine is not starvation.
  const enough = FRAMES - 3;
  assert.ok(results.every((r) => r) && counts.every((n) => n >= enough), `frames per consumer (at least ${enough} each): ${counts.join(', ')}`);
});
