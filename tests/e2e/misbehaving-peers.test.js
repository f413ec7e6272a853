// No client can take the camera from the others. Each row runs the camera
// with the stock host pushing frames and one healthy camera-viewer, lets
// one misbehaving client (processes of the same user, speaking the protocol
// library) do its worst for about eight seconds, and checks that the
// healthy viewer kept its pace in every second after its first, that the
// camera is still there and that a new client can still open it. Every row
// prints one line of the table: the healthy viewer's lowest frames per
// second, the host's status and drop counters, the extension's drops, and
// the memory and descriptors of each process at the end of the misbehaviour.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { appMachine, startPushing, needs } = require('../../bridge/test/support/machine');
const { CAMERA_NAME, CAMERA_UID, SINK_NAME, sleep } = require('../support/simulated-machine.js');
const { usage, steadyState, recoveryTime, MB } = require('../support/process-usage.js');

const skip = needs('bridge', 'camerad', 'cameractl', 'camera-viewer', 'extension');

const MISBEHAVING_MS = 8000;
const LOWEST_FPS = 25;

function peer(machine, mode, stream, extra = []) {
  return machine.spawn('test-peer', [mode, '--uid', CAMERA_UID, '--stream', stream, ...extra], { stdin: 'pipe' });
}

// Each row's misbehaviour: started by `start`, it goes on until `end` (or by
// itself), and names the processes it runs in.
const ROWS = [
  {
    name: 'two viewers keep 8 frames each, started 3 s apart',
    async start(machine) {
      const first = machine.spawn('test-peer', ['viewer', '--uid', CAMERA_UID, '--stream', CAMERA_NAME, '--hold'], { stdin: 'pipe' });
      await first.waitForLine('started 0', { stream: 'stdout' });
      await sleep(3000);
      const second = machine.spawn('test-peer', ['viewer', '--uid', CAMERA_UID, '--stream', CAMERA_NAME, '--hold'], { stdin: 'pipe' });
      await second.waitForLine('started 0', { stream: 'stdout' });
      return { processes: { hoarder1: first, hoarder2: second }, end: async () => { first.child.stdin.end(); second.child.stdin.end(); } };
    },
  },
  {
    name: 'two viewers keep 8 frames each while the host pushes nothing (black frames)',
    hostIdle: true,
    start: (machine) => ROWS[0].start(machine),
  },
  {
    name: 'two camera-viewer processes stopped (SIGSTOP) 3 s apart',
    async start(machine) {
      const first = machine.spawn('camera-viewer', []);
      const second = machine.spawn('camera-viewer', []);
      await first.waitForLine('streaming', { stream: 'stderr' });
      await second.waitForLine('streaming', { stream: 'stderr' });
      first.kill('SIGSTOP');
      await sleep(3000);
      second.kill('SIGSTOP');
      const end = async () => {
        for (const stopped of [first, second]) {
          stopped.kill('SIGKILL');
          stopped.kill('SIGCONT');
        }
      };
      return { processes: { stopped1: first, stopped2: second }, end };
    },
  },
  {
    name: 'a viewer never reads its link and returns the delivery ids it guesses',
    // Its socket fills after about nine seconds of frames.
    misbehavingMs: 13000,
    async start(machine) {
      const deaf = peer(machine, 'deaf-viewer', CAMERA_NAME, ['--viewers', '2']);
      await deaf.waitForLine(/^ready/, { stream: 'stdout' });
      return { processes: { deaf }, end: async () => deaf.child.stdin.end() };
    },
  },
  {
    name: 'a sink client never reads its link and keeps sending buffers',
    // Once its link is full, the host starts its sink again and a new viewer opens the camera.
    lateStarts: true,
    async start(machine) {
      // Only the host application may start the sink, so the client that
      // stops reading is one that runs as the host application.
      const deaf = machine.spawn(machine.hostApplicationProgram('test-peer'),
        ['deaf-sink', '--uid', CAMERA_UID, '--stream', SINK_NAME], { stdin: 'pipe' });
      await deaf.waitForLine(/^ready/, { stream: 'stdout' });
      return { processes: { deaf }, end: async () => deaf.child.stdin.end() };
    },
  },
  {
    name: 'one client pipelines 1,000 start/stop pairs',
    async start(machine) {
      const pipeline = peer(machine, 'pipeline', CAMERA_NAME, ['--count', '1000']);
      return { processes: { pipeline }, end: async () => pipeline.child.stdin.end() };
    },
  },
  {
    name: '5,000 connections each start the camera and close',
    async start(machine) {
      const burst = peer(machine, 'start-close', CAMERA_NAME, ['--count', '5000']);
      return { processes: { burst }, end: async () => burst.child.stdin.end() };
    },
  },
];

function describeUsage(processes) {
  return Object.entries(processes)
    .map(([name, pid]) => {
      const now = usage(pid);
      return now ? `${name} ${(now.rss / MB).toFixed(0)} MB/${now.fds} fds` : `${name} gone`;
    })
    .join(', ');
}

// The lowest count over the whole seconds after the first; the last,
// cut short by the end of the run, is left out.
function lowestFps(eachSecond) {
  const whole = eachSecond.slice(1, -1);
  return whole.length === 0 ? 0 : Math.min(...whole);
}

for (const row of ROWS) {
  test(`misbehaving peer: ${row.name}`, { skip, timeout: 90000 }, async (t) => {
    const { machine, host } = await appMachine(t);
    const extension = await machine.startExtension();
    if (!row.hostIdle) await startPushing(host);
    const misbehavingMs = row.misbehavingMs ?? MISBEHAVING_MS;
    // Long enough to outlast the misbehaviour, however long it takes to set up.
    const viewerSeconds = Math.ceil(misbehavingMs / 1000) + 7;
    const healthy = machine.spawn('camera-viewer', ['--seconds', String(viewerSeconds), '--json']);
    await healthy.waitForLine('streaming', { stream: 'stderr' });
    await sleep(500);
    const before = await host.run('return await bridge.getStatus()');
    const steady = await steadyState({ extension: extension.pid });

    const misbehaving = await row.start(machine);
    await sleep(misbehavingMs);
    const pids = { camerad: machine.camerad.pid, extension: extension.pid, host: host.child.pid, viewer: healthy.pid };
    for (const [name, proc] of Object.entries(misbehaving.processes)) pids[name] = proc.pid;
    const processes = describeUsage(pids);
    const status = await host.run('return await bridge.getStatus()');
    const daemon = await machine.cameractl('status');

    let lateStarts = null;
    if (row.lateStarts) {
      let started = Date.now();
      const restarted = await host.outcome('bridge.stop(); bridge.start(config);');
      const sinkMs = restarted.threw ? null : Date.now() - started;
      started = Date.now();
      const late = await machine.run('camera-viewer', ['--frames', '3', '--seconds', '8'], { timeoutMs: 20000 });
      lateStarts = { sinkMs, viewerMs: late.code === 0 ? Date.now() - started : null };
    }
    await misbehaving.end();
    // Whatever the misbehaviour cost the extension in descriptors comes back
    // once it is over (its memory may keep what its allocator grew to).
    const fdsBackMs = await recoveryTime(extension.pid, steady.extension,
      { rssSlack: 1024 * MB, fdSlack: 8, timeoutMs: 10000 });
    const { json } = await healthy.result({ timeoutMs: 20000 });
    const present = (await machine.devices()).some((d) => d.name === CAMERA_NAME);
    if (!row.hostIdle) await host.run('state.pushing = false; await state.pushed;');

    const lowest = lowestFps(json.frames_each_second);
    // What the misbehaving peers said they did, where they say it.
    const said = Object.values(misbehaving.processes)
      .map((proc) => proc.stdout.split('\n').find((line) => line.startsWith('ready')))
      .filter(Boolean);
    console.log(
      `misbehaving peers | ${row.name} | healthy viewer lowest ${lowest} fps (${json.frames_each_second.join(' ')}) | ` +
      `host ${status.cameraStatus}, received +${status.framesReceived - before.framesReceived}, dropped +${status.framesDropped - before.framesDropped} | ` +
      `extension dropped ${daemon.totals?.framesDropped ?? '-'}, descriptors back in ${fdsBackMs ?? 'never'} ms | camera ${present ? 'present' : 'gone'}` +
      `${lateStarts ? ` | host's sink restarted in ${lateStarts.sinkMs ?? 'failed'} ms, new viewer in ${lateStarts.viewerMs ?? 'failed'} ms` : ''}` +
      `${said.length > 0 ? ` | peer: ${said.join('; ')}` : ''} | ${processes}`);

    assert.ok(present, 'the camera vanished');
    assert.notEqual(fdsBackMs, null, 'the extension kept the descriptors the misbehaviour cost it');
    assert.ok(lowest >= LOWEST_FPS, `the healthy viewer saw ${lowest} fps in its worst second: ${json.frames_each_second}`);
    if (lateStarts) {
      assert.notEqual(lateStarts.sinkMs, null, 'the host could not start its sink again');
      assert.notEqual(lateStarts.viewerMs, null, 'a new viewer could not open the camera');
    }
  });
}
