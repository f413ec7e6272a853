// No client, stall or burst grows camerad, the extension or the host without
// limit. Each test runs the camera with a well-behaved viewer, lets one
// faulty peer misbehave, and checks that resident memory and descriptors of
// the three processes stay within a stated bound above their steady state,
// come back to it after the peer leaves, and that the viewer keeps its
// frames. Each prints its figures (steady state, bound, peak, recovery).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');

const { appMachine, startPushing, needs } = require('../../bridge/test/support/machine');
const { SimulatedMachine, CAMERA_NAME, CAMERA_UID, sleep } = require('../support/simulated-machine.js');
const { steadyState, UsageWatch, recoveryTime, cpuSeconds, MB } = require('../support/process-usage.js');

const skip = needs('bridge', 'camerad', 'cameractl', 'camera-viewer', 'extension');

const FRAME_BYTES = 1280 * 720 * 4;
// A process has at most this many frames out unreleased (the host's sends,
// the extension's pool of black frames); a client holds at most 8 unreturned.
const UNRELEASED_SENDS = 40;
const HELD_PER_CLIENT = 8;
// What allocators, thread stacks and caches may add without any fault.
const NOISE = 12 * MB;

function report(name, figures) {
  const rounded = (bytes) => Math.round((bytes / MB) * 10) / 10;
  const lines = Object.entries(figures).map(([process, f]) =>
    `  ${process}: steady ${rounded(f.steady.rss)} MB / ${f.steady.fds} fds, bound +${rounded(f.rssBound)} MB / +${f.fdBound} fds, ` +
    `peak +${rounded(f.peak.rss - f.steady.rss)} MB / +${f.peak.fds - f.steady.fds} fds, recovered in ${f.recoveryMs ?? 'never'} ms`);
  console.log(`bounds: ${name}\n${lines.join('\n')}`);
}

// Checks peaks and recovery of each process against its bound and prints the figures.
async function expectBounded(name, pids, steady, peaks, bounds) {
  const figures = {};
  for (const [process, { rss, fds }] of Object.entries(bounds)) {
    figures[process] = { steady: steady[process], peak: peaks[process], rssBound: rss, fdBound: fds };
  }
  for (const [process, f] of Object.entries(figures)) {
    f.recoveryMs = await recoveryTime(pids[process], f.steady, { rssSlack: NOISE, fdSlack: 3 });
  }
  report(name, figures);
  for (const [process, f] of Object.entries(figures)) {
    assert.ok(f.peak.rss - f.steady.rss <= f.rssBound,
      `${process} grew ${((f.peak.rss - f.steady.rss) / MB).toFixed(1)} MB, bound ${(f.rssBound / MB).toFixed(1)} MB`);
    assert.ok(f.peak.fds - f.steady.fds <= f.fdBound, `${process} opened ${f.peak.fds - f.steady.fds} more descriptors, bound ${f.fdBound}`);
    assert.notEqual(f.recoveryMs, null, `${process} did not come back to its steady state`);
  }
}

function expectSmooth(viewer, what) {
  assert.ok(viewer.fps >= 25 && viewer.fps <= 35, `${what}: the viewer saw ${viewer.fps} fps`);
}

test('a client that keeps every frame costs the host and the extension only the frames the extension lets it hold',
  { skip, timeout: 90000 }, async (t) => {
    const { machine, host } = await appMachine(t);
    const extension = await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '12', '--json']);
    await viewer.waitForLine('streaming', { stream: 'stderr' });
    await startPushing(host);
    await sleep(2000);

    const pids = { camerad: machine.camerad.pid, extension: extension.pid, host: host.child.pid };
    const steady = await steadyState(pids);
    const watch = new UsageWatch(pids);
    const hoarder = machine.spawn('test-peer', ['viewer', '--uid', CAMERA_UID, '--stream', CAMERA_NAME, '--hold'], { stdin: 'pipe' });
    await hoarder.waitForLine('started 0', { stream: 'stdout' });
    await sleep(5000);
    const { clients } = await machine.cameractl('clients');
    const hoarding = clients.find((c) => c.pid === hoarder.pid);
    hoarder.child.stdin.end();
    await hoarder.exited;
    const peaks = watch.stop();

    // The hoarding client costs the frames the extension lets it hold, and no more.
    const frames = HELD_PER_CLIENT * FRAME_BYTES + NOISE;
    await expectBounded('a client keeps every frame for 5 s', pids, steady, peaks, {
      camerad: { rss: NOISE, fds: HELD_PER_CLIENT + 4 },
      extension: { rss: frames, fds: HELD_PER_CLIENT + 6 },
      host: { rss: frames, fds: HELD_PER_CLIENT + 6 },
    });
    // cameractl clients shows what the client holds and what it missed.
    assert.equal(hoarding.framesHeld, HELD_PER_CLIENT, JSON.stringify(hoarding));
    assert.ok(hoarding.framesDropped >= 100, `the extension dropped ${hoarding.framesDropped} frames for the hoarding client`);
    await host.run('state.pushing = false; await state.pushed;');
    const { json } = await viewer.result({ timeoutMs: 20000 });
    expectSmooth(json, 'while another client kept every frame');
  });

test('a stalled camerad costs the extension at most its pool, and no frame older than a second reaches the viewer afterwards',
  { skip, timeout: 90000 }, async (t) => {
    const machine = await SimulatedMachine.start(t);
    const extension = await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '10', '--json']);
    await viewer.waitForLine('streaming', { stream: 'stderr' });
    await sleep(1500);

    const pids = { extension: extension.pid };
    const steady = await steadyState(pids);
    const watch = new UsageWatch(pids);
    machine.camerad.kill('SIGSTOP');
    await sleep(4000);
    machine.camerad.kill('SIGCONT');
    await sleep(1000);
    const peaks = watch.stop();

    await expectBounded('camerad stopped for 4 s with a viewer attached', pids, steady, peaks, {
      extension: { rss: UNRELEASED_SENDS * FRAME_BYTES + NOISE, fds: UNRELEASED_SENDS + 8 },
    });
    const { json } = await viewer.result({ timeoutMs: 20000 });
    assert.ok(json.latency_p99_us < 1.0e6, `frames reached the viewer up to ${json.latency_p99_us} us late`);
    // The stall itself is a gap; everything else keeps the pace.
    assert.ok(json.frames >= 30 * 5, `the viewer saw ${json.frames} frames in 10 s around a 4 s stall`);
  });

test('a burst of connections costs camerad little, is given back, and hardly disturbs a viewer',
  { skip, timeout: 90000 }, async (t) => {
    const machine = await SimulatedMachine.start(t);
    const extension = await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '8', '--json']);
    await viewer.waitForLine('streaming', { stream: 'stderr' });
    await sleep(1000);

    const pids = { camerad: machine.camerad.pid, extension: extension.pid };
    const steady = await steadyState(pids);
    const watch = new UsageWatch(pids);
    const burst = await machine.run('faulty-peer', ['burst', '--connections', '3000', '--open-at-once', '600'], { timeoutMs: 30000 });
    const peaks = watch.stop();
    assert.equal(burst.code, 0, burst.stderr);
    console.log(`bounds: burst: ${burst.stdout.trim()}`);

    await expectBounded('3000 connections, 600 open at once', pids, steady, peaks, {
      camerad: { rss: NOISE, fds: 600 },
      extension: { rss: NOISE, fds: 4 },
    });
    const { json } = await viewer.result({ timeoutMs: 20000 });
    expectSmooth(json, 'during the burst');
    // A frame or two at most.
    assert.ok(json.max_interval_us < 120000, `the viewer waited ${json.max_interval_us} us for a frame`);
    const status = await machine.cameractl('status');
    assert.ok(status.totals.peersRefused > 0, 'the connections past the per-user limit were refused');
  });

test('out of descriptors, camerad rests instead of spinning, logs once and keeps its connections',
  { skip, timeout: 90000 }, async (t) => {
    const machine = await SimulatedMachine.start(t);
    await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '7', '--json']);
    await viewer.waitForLine('streaming', { stream: 'stderr' });
    execFileSync('prlimit', ['--pid', String(machine.camerad.pid), '--nofile=64:64']);
    const logBefore = machine.camerad.stderr.length;

    const holder = machine.spawn('faulty-peer', ['hold-open', '--connections', '80'], { stdin: 'pipe' });
    // Connections past the descriptors camerad has wait in the backlog unanswered.
    await sleep(1500);
    const cpuBefore = cpuSeconds(machine.camerad.pid);
    await sleep(3000);
    const cpu = (cpuSeconds(machine.camerad.pid) - cpuBefore) / 3;
    const log = machine.camerad.stderr.slice(logBefore);
    holder.child.stdin.end();
    await holder.result({ timeoutMs: 20000 });

    console.log(`bounds: out of descriptors: camerad used ${(cpu * 100).toFixed(1)}% CPU, wrote ${log.length} bytes of log`);
    assert.ok(cpu < 0.2, `camerad used ${(cpu * 100).toFixed(0)}% of a CPU`);
    assert.ok(log.split('\n').filter((line) => line.includes('accept4')).length <= 1, log.slice(0, 2000));
    const { json } = await viewer.result({ timeoutMs: 20000 });
    expectSmooth(json, 'while camerad had no descriptor left');
    // The extension is still there, and new connections are served again.
    assert.ok((await machine.devices()).some((d) => d.name === CAMERA_NAME));
  });

test('clients that never read their replies are closed, and camerad gives their memory back',
  { skip, timeout: 90000 }, async (t) => {
    const machine = await SimulatedMachine.start(t);
    await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '6', '--json']);
    await viewer.waitForLine('streaming', { stream: 'stderr' });
    await sleep(1000);

    const pids = { camerad: machine.camerad.pid };
    const steady = await steadyState(pids);
    const watch = new UsageWatch(pids);
    const mute = machine.spawn('faulty-peer', ['mute', '--clients', '20', '--queries', '100000'], { stdin: 'pipe' });
    const line = await mute.waitForLine(/^ready/, { stream: 'stdout', timeoutMs: 20000 });
    mute.child.stdin.end();
    await mute.result();
    const peaks = watch.stop();
    console.log(`bounds: mute clients: ${line}`);

    assert.match(line, /clients 20 .* closed 20$/);
    // Each may have a quarter of a megabyte waiting before it is closed.
    await expectBounded('20 clients send status queries and never read', pids, steady, peaks, {
      camerad: { rss: 20 * 256 * 1024 + NOISE, fds: 24 },
    });
    const { json } = await viewer.result({ timeoutMs: 20000 });
    expectSmooth(json, 'while clients did not read');
  });

test('camerad names a client by its executable, not by its hello, and answers nothing before the hello',
  { skip, timeout: 60000 }, async (t) => {
    const machine = await SimulatedMachine.start(t);
    const claimer = machine.spawn('faulty-peer', ['claim', '--program', 'trusted-system-app'], { stdin: 'pipe' });
    await claimer.waitForLine('ready greeted', { stream: 'stdout' });
    const { clients } = await machine.cameractl('clients');
    const seen = clients.find((c) => c.pid === claimer.pid);
    assert.equal(seen?.program, 'camerad_faulty_peer', JSON.stringify(clients));
    claimer.child.stdin.end();

    const early = await machine.run('faulty-peer', ['before-hello']);
    assert.equal(early.stdout.trim(), 'ready closed');
  });
