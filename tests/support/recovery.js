// Pieces of the recovery suite: an activated camera with a feeding host,
// viewers that tell when the host's frames are back, and the descriptors and
// surfaces each process holds.
'use strict';

const fs = require('node:fs');

const { SimulatedMachine, sleep } = require('./simulated-machine.js');
const { installApp, BridgeHost, waitForStatus } = require('../../bridge/test/support/machine.js');
const { patternChecksum } = require('./frame-pattern.js');

// Frames the host pushes carry pattern indices from here on, so a viewer can
// tell them from any other producer's.
const HOST_PATTERN_BASE = 5000;
const HOST_PATTERNS = 30;
const hostChecksums = new Set(Array.from({ length: HOST_PATTERNS }, (_, i) => patternChecksum(HOST_PATTERN_BASE + i)));

// The host process's monotonic clock in microseconds: the same clock as the
// host times in a viewer's timeline.
const nowUs = () => Number(process.hrtime.bigint() / 1000n);

// A machine whose camerad activates extensions at once, the application
// installed, and a bridge host running as that application with the camera
// activated and visible.
async function activatedCamera(t, { cameradArgs = [] } = {}) {
  const machine = await SimulatedMachine.start(t, { allowManualPublish: false, cameradArgs });
  const bundlePath = installApp(machine);
  const hostEnv = { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, TOVELIN_MAIN_BUNDLE: bundlePath };
  const host = await BridgeHost.start(t, hostEnv);
  const installed = await host.value('bridge.install()');
  if (!installed.ok) throw new Error(`install refused: ${installed.error}`);
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active' });
  return { machine, host, hostEnv, bundlePath };
}

// Starts the host's producer and pushes its pattern frames at 30 fps until
// stopFeeding; pauseFeeding holds the pushes back without stopping the sink.
// The feed keeps the longest a single pushFrame call took (slowestMs).
async function startFeeding(host) {
  await host.run(`
    bridge.start(config);
    const buffers = Array.from({ length: ${HOST_PATTERNS} }, (_, i) => patternBuffer(${HOST_PATTERN_BASE} + i));
    state.feed = { pushed: 0, threw: [], stop: false, paused: false, slowestMs: 0 };
    state.feeding = (async () => {
      const begin = performance.now();
      for (let k = 0; !state.feed.stop; k++) {
        const wait = begin + (k * 1000) / 30 - performance.now();
        if (wait > 0) await sleep(wait);
        if (state.feed.paused) continue;
        const pushedAt = performance.now();
        try {
          bridge.pushFrame(frame({ data: buffers[k % buffers.length] }));
        } catch (error) {
          state.feed.threw.push(error.message);
        }
        state.feed.slowestMs = Math.max(state.feed.slowestMs, performance.now() - pushedAt);
        state.feed.pushed++;
      }
    })();
  `);
}

async function stopFeeding(host) {
  return host.run('state.feed.stop = true; await state.feeding; return state.feed;');
}

const setPaused = (host, paused) => host.run(`state.feed.paused = ${paused};`);

// Runs short viewers until one sees a frame of the host's, and returns the
// host time of that frame (us), or null when `deadlineUs` passes first.
// With anyContent, any content frame counts (a host that draws its own picture).
async function hostFramesBackAt(machine, deadlineUs, { camera = 'Tovelin Camera', anyContent = false } = {}) {
  while (nowUs() < deadlineUs) {
    const devices = await machine.devices().catch(() => []);
    if (!devices.some((d) => d.name === camera)) {
      await sleep(50);
      continue;
    }
    const viewed = await machine.run('camera-viewer', ['--camera', camera, '--seconds', '0.6', '--json', '--checksums', '--timeline'], { timeoutMs: 10000 });
    const seen = viewed.json;
    if (seen && seen.checksums) {
      const at = anyContent ? firstContentUs(seen) : firstHostFrameUs(seen);
      if (at !== null) return at;
    }
  }
  return null;
}

// The host time of the first host frame in a viewer's report, or null.
function firstHostFrameUs(seen) {
  let index = 0;
  for (const segment of seen.timeline) {
    if (segment.kind !== 'content') continue;
    const checksums = seen.checksums.slice(index, index + segment.frames);
    index += segment.frames;
    const offset = checksums.findIndex((c) => hostChecksums.has(c));
    if (offset === 0) return segment.first_us;
    // Inside a segment only its first and last times are known: the last is a safe bound.
    if (offset > 0) return segment.last_us;
  }
  return null;
}

function firstContentUs(seen) {
  const segment = seen.timeline.find((s) => s.kind === 'content');
  return segment ? segment.first_us : null;
}

// How many of a viewer report's content frames are the host's.
const hostFramesIn = (seen) => (seen.checksums || []).filter((c) => hostChecksums.has(c)).length;

// Polls the host's status every 100 ms while `body` runs; returns what body
// returned and the distinct statuses seen, each with the time it was first seen.
async function watchStatus(host, body) {
  const seen = [];
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      const status = await host.status().catch(() => null);
      if (status) {
        const view = {
          cameraStatus: status.cameraStatus,
          sourceRegistered: status.sourceRegistered,
          producerRunning: status.producerRunning,
          streaming: status.streaming,
          extensionResponsive: status.extensionResponsive,
          sinkState: status.sinkState,
          reason: status.reason,
        };
        const last = seen[seen.length - 1];
        if (!last || JSON.stringify(last.view) !== JSON.stringify(view)) seen.push({ atUs: nowUs(), view });
      }
      await sleep(100);
    }
  })();
  try {
    return { value: await body(), seen };
  } finally {
    watching = false;
    await watcher;
  }
}

// The status says all is well: what the host saw while the camera was down
// before these mends.
const allWell = (view) =>
  view.cameraStatus === 'active' &&
  view.streaming &&
  view.extensionResponsive &&
  view.sinkState === 'streaming' &&
  view.reason === undefined;

// The statuses seen from `fromUs` until `untilUs`.
const statusesBetween = (seen, fromUs, untilUs) => {
  const inWindow = [];
  for (let i = 0; i < seen.length; i++) {
    const endUs = i + 1 < seen.length ? seen[i + 1].atUs : Infinity;
    if (endUs > fromUs && seen[i].atUs < untilUs) inWindow.push(seen[i].view);
  }
  return inWindow;
};

// Descriptors of `pid` that are memfds (surfaces and their kin).
function memfdCount(pid) {
  let count = 0;
  let entries;
  try {
    entries = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return null;
  }
  for (const entry of entries) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${entry}`).startsWith('/memfd:')) count++;
    } catch {
      // Closed meanwhile.
    }
  }
  return count;
}

// The extension's process id as camerad reports it, or null.
async function extensionPid(machine) {
  const camera = (await machine.devices().catch(() => [])).find((d) => d.name === 'Tovelin Camera');
  return camera ? camera.extensionPid : null;
}

// One line for the lead: the figures of a case.
function report(t, name, figures) {
  const text = `${name}: ${JSON.stringify(figures)}`;
  t.diagnostic(text);
  process.stdout.write(`# recovery ${text}\n`);
}

module.exports = {
  HOST_PATTERN_BASE,
  activatedCamera,
  startFeeding,
  stopFeeding,
  setPaused,
  hostFramesBackAt,
  firstHostFrameUs,
  hostFramesIn,
  watchStatus,
  allWell,
  statusesBetween,
  memfdCount,
  extensionPid,
  report,
  nowUs,
};
