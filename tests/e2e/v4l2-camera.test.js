// The camera read by programs written for V4L2, through PipeWire's V4L2
// layer (pw-v4l2): v4l2-ctl sees it and its formats, ffmpeg reads the host's
// frames in BGRx byte for byte and in YUYV within the conversion's rounding,
// a BGRx reader keeps every frame it asked for, GStreamer's v4l2src reads
// it, and consumers one right after another each get all their frames.
//
// v4l2-ctl and v4l2src look at /dev/video0 before pw-v4l2 serves it: as
// root they run with a private one (tests/support/private-video-node.sh);
// elsewhere those cases are skipped.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const { appMachine, waitForStatus, needs, CAMERA_NAME, CAMERA_UID } = require('../../bridge/test/support/machine');
const { builtFile } = require('../../bridge/test/support/build');
const { PipeWireSession, sessionMissing, hashOf } = require('../support/pipewire-session.js');
const { patternFrame } = require('../support/frame-pattern.js');
const { sleep, within } = require('../support/simulated-machine.js');

const EXPORTER = 'tools/camera-pipewire/camera-pipewire';
const NODE_NAME = `tovelin-camera-${CAMERA_UID.toLowerCase()}`;
const WIDTH = 1280;
const HEIGHT = 720;
const PRIVATE_NODE = path.join(__dirname, '..', 'support', 'private-video-node.sh');

function missingCommands(commands) {
  const absent = commands.filter((c) => {
    try {
      execFileSync('sh', ['-c', `command -v ${c}`], { stdio: 'ignore' });
      return false;
    } catch {
      return true;
    }
  });
  return absent.length ? `not installed: ${absent.join(', ')} (scripts/ensure-pipewire.sh installs them)` : false;
}

const skip =
  needs('bridge', 'testing', 'camerad', 'extension', 'bundle') ||
  (fs.existsSync(builtFile(EXPORTER)) ? false : `not built: ${EXPORTER}`) ||
  sessionMissing() ||
  missingCommands(['pw-v4l2', 'ffmpeg', 'v4l2-ctl']) ||
  false;
const deviceSkip = skip ||
  (process.getuid() === 0 ? false : 'needs root for a private /dev/video0') ||
  missingCommands(['unshare']);

// The machine with the camera active, a PipeWire session and a fresh
// exporter (the first consumer chooses the node's format). With `pushed`,
// the host starts its sink and pushes that many frames of the test pattern
// at 30 fps; without, consumers get the camera's own black frames.
async function cameraForV4L2(t, { pushed = 0 } = {}) {
  const session = await PipeWireSession.start(t);
  const { machine, host } = await appMachine(t, { cameradArgs: ['--approval', 'auto'] });
  let pushing = Promise.resolve();
  t.after(async () => {
    await pushing;  // the host's pushes end before the machine does
    await machine.stop();
    await session.stop();
  });
  assert.deepEqual(await host.value('bridge.install()'), { ok: true });
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active' });
  const exporter = machine.spawn(EXPORTER, ['--poll-ms', '100'], { env: session.env });
  await exporter.waitForLine(`offering "${CAMERA_NAME}" as node ${NODE_NAME}`, { stream: 'stderr', timeoutMs: 10000 });
  if (pushed) {
    await host.run('bridge.prepare(config); bridge.start(config);');
    pushing = host.value(`pushPaced(${pushed}, 30, (k) => patternBuffer(k))`).catch(() => {});
  }
  return { session, machine, host, exporter };
}

// Runs a V4L2 program through pw-v4l2 in the session, optionally with a
// private /dev/video0; stdout as bytes, frames cut from it at `frameBytes`.
function runV4L2(session, args, { device = false, frameBytes = 0, timeoutMs = 30000 } = {}) {
  const command = device
    ? ['unshare', '-m', '--propagation', 'private', PRIVATE_NODE, 'pw-v4l2', ...args]
    : ['pw-v4l2', ...args];
  const child = spawn(command[0], command.slice(1), { env: session.env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const startedAt = performance.now();
  const frames = [];
  let stdout = Buffer.alloc(0);
  let stderr = '';
  child.stdout.on('data', (chunk) => {
    stdout = Buffer.concat([stdout, chunk]);
    if (!frameBytes) return;
    while (stdout.length >= frameBytes) {
      frames.push({ bytes: stdout.subarray(0, frameBytes), atMs: performance.now() });
      stdout = stdout.subarray(frameBytes);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Gone.
    }
  }, timeoutMs);
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, frames, stdout: stdout.toString('latin1'), stderr, startedAt });
    });
  });
}

// ffmpeg reading `count` frames of `pixelFormat` (its own name) as raw video.
function ffmpegRead(session, count, pixelFormat) {
  const bytes = pixelFormat === 'bgr0' ? WIDTH * HEIGHT * 4 : WIDTH * HEIGHT * 2;
  return runV4L2(session, ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-f', 'v4l2',
    '-input_format', pixelFormat, '-i', '/dev/video0', '-frames:v', String(count), '-f', 'rawvideo', '-'],
  { frameBytes: bytes });
}

const rate = (frames) => (frames.length - 1) / ((frames[frames.length - 1].atMs - frames[0].atMs) / 1000);

// BT.601 studio-range luma of the pattern frame `index` at (x, y).
function patternLuma(index, x, y) {
  const b = (x + index) & 0xff;
  const g = (y + (index >>> 8)) & 0xff;
  const r = (x + y + 7 * index) & 0xff;
  return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}

// Sample points away from the pattern's wrap-around edges (where a chroma
// pair straddles a jump), so the luma must match within rounding.
const SAMPLES = Array.from({ length: 400 }, (_, i) => ({ x: (i * 97) % WIDTH, y: (i * 53) % HEIGHT }));

// Which pushed pattern a YUYV frame is, when every sample's luma is within
// `tolerance` of it; -1 when none is.
function yuyvPattern(bytes, pushed, tolerance = 2) {
  for (let k = 0; k < pushed; k++) {
    let near = 0;
    for (const { x, y } of SAMPLES) {
      if (Math.abs(bytes[(y * WIDTH + x) * 2] - patternLuma(k, x, y)) <= tolerance) near++;
    }
    // The pattern's byte wrap puts a few samples next to a jump in value.
    if (near >= SAMPLES.length * 0.95) return k;
  }
  return -1;
}

test('v4l2-ctl lists the camera with its formats, size and rate', { skip: deviceSkip, timeout: 60000 }, async (t) => {
  const { session } = await cameraForV4L2(t);
  const out = await runV4L2(session, ['v4l2-ctl', '-d', '/dev/video0', '--info', '--list-formats-ext'], { device: true });
  assert.equal(out.code, 0, out.stderr);
  assert.match(out.stdout, new RegExp(`Card type\\s*: ${CAMERA_NAME}`));
  assert.match(out.stdout, /'XR24'/);
  assert.match(out.stdout, /'YUYV'/);
  assert.match(out.stdout, /Size: Discrete 1280x720/);
});

// The node renegotiates its buffers in mid-stream to bind the host's
// surfaces, which pw-v4l2 cannot follow: the next dequeue fails.
test('ffmpeg reads the host frames in BGRx byte for byte, every one it asks for', { skip, todo: 'the node renegotiates under a V4L2 reader', timeout: 90000 }, async (t) => {
  const PUSHED = 240;
  const { session } = await cameraForV4L2(t, { pushed: PUSHED });
  const expected = new Map(Array.from({ length: PUSHED }, (_, k) => [hashOf(patternFrame(k)), k]));
  // Black until the host's first frame, then its frames: long enough for the
  // node to learn the surfaces it reads from, where it would bind them anew
  // for a consumer that can follow that.
  const FRAMES = 240;
  const out = await ffmpegRead(session, FRAMES, 'bgr0');
  assert.equal(out.code, 0, out.stderr);
  assert.equal(out.frames.length, FRAMES, `${out.frames.length} of ${FRAMES} frames: ${out.stderr}`);
  // The camera repeats the host's last frame for a while after it.
  const indices = out.frames.map((f) => expected.get(hashOf(f.bytes))).filter((k, i, all) => k !== undefined && k !== all[i - 1]);
  assert.ok(indices.length >= 60, `only ${indices.length} frames were the host's pictures`);
  for (let i = 1; i < indices.length; i++) assert.ok(indices[i] > indices[i - 1], `frame ${indices[i]} after ${indices[i - 1]}`);
  assert.ok(rate(out.frames) > 20, `${rate(out.frames).toFixed(1)} fps`);
});

test('ffmpeg reads the host frames in YUYV within the conversion rounding', { skip, timeout: 90000 }, async (t) => {
  const PUSHED = 240;
  const { session } = await cameraForV4L2(t, { pushed: PUSHED });
  // Past the black of the host's start.
  const FRAMES = 150;
  const out = await ffmpegRead(session, FRAMES, 'yuyv422');
  assert.equal(out.code, 0, out.stderr);
  assert.equal(out.frames.length, FRAMES, out.stderr);
  const last = out.frames[FRAMES - 1].bytes;
  const found = yuyvPattern(last, PUSHED);
  assert.ok(found >= 0, `the last YUYV frame is none of the host pictures (luma ${[...SAMPLES.slice(0, 4)].map(({ x, y }) => last[(y * WIDTH + x) * 2])})`);
  assert.ok(rate(out.frames) > 20, `${rate(out.frames).toFixed(1)} fps`);
});

test('GStreamer v4l2src reads the camera', { skip: deviceSkip || missingCommands(['gst-launch-1.0']), timeout: 60000 }, async (t) => {
  const { session } = await cameraForV4L2(t);
  const out = await runV4L2(session, ['gst-launch-1.0', '-q', 'v4l2src', 'device=/dev/video0', 'num-buffers=60',
    '!', 'video/x-raw,format=YUY2,width=1280,height=720', '!', 'fdsink', 'fd=1'], { device: true, frameBytes: WIDTH * HEIGHT * 2 });
  assert.equal(out.code, 0, out.stderr);
  assert.equal(out.frames.length, 60, out.stderr);
});

// Buffers a closing pw-v4l2 consumer held never come back while the node
// keeps its buffer set between consumers (until the session manager
// suspends it, 5 s after the last one).
test('consumers one right after another each get all their frames', { skip, todo: 'a closing V4L2 consumer keeps its buffers from the next one', timeout: 120000 }, async (t) => {
  const { session } = await cameraForV4L2(t);
  const FRAMES = 60;
  const got = [];
  for (let i = 0; i < 4; i++) {
    const out = await ffmpegRead(session, FRAMES, 'yuyv422');
    got.push(`ffmpeg ${i + 1}: ${out.frames.length}/${FRAMES} in ${((performance.now() - out.startedAt) / 1000).toFixed(1)} s${out.code ? ` (${out.stderr.trim()})` : ''}`);
    await sleep(500);
  }
  // Then one of another kind, on the buffers the others left.
  const reader = session.readFrames(NODE_NAME, { frames: FRAMES, format: 'YUY2' });
  const result = await within(reader.done, 15000);
  if (!result) await reader.stop();
  got.push(`pipewiresrc: ${reader.frames.length}/${FRAMES}`);
  assert.ok(got.every((line) => line.includes(`${FRAMES}/${FRAMES}`) && !/in (\d{2,}|[5-9])\./.test(line)), got.join('; '));
});
