// @ts-check
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const { run, parseOptions, CAMERA_CONFIG } = require('../src/main');
const { FRAME_BYTES } = require('../src/render');
const { ManualTime } = require('./support/manual-time');
const { createFakeBridge, foldCalls, CAMERA } = require('./support/fake-bridge');

/** @param {boolean} [isTTY] */
function capture(isTTY = false) {
  const chunks = /** @type {string[]} */ ([]);
  return {
    isTTY,
    chunks,
    write: (/** @type {string} */ text) => chunks.push(text),
    text: () => chunks.join(''),
  };
}

/**
 * Runs the host on manual time against a fake bridge until it exits.
 * @param {ReturnType<typeof createFakeBridge>} bridge
 * @param {string[]} [args]
 * @param {(host: { signals: EventEmitter, time: ManualTime }) => void} [during] called
 *   once the run has begun
 */
async function runHost(bridge, args = [], during) {
  const time = new ManualTime();
  const out = capture();
  const err = capture();
  const signals = new EventEmitter();
  const startNs = time.now;
  const running = run({
    bridge,
    options: parseOptions(args),
    clock: time,
    timers: time,
    wallClock: () => 1_700_000_000_000 + Number((time.now - startNs) / 1_000_000n),
    out,
    err,
    signals,
  });
  if (during) during({ signals, time });
  const code = await time.runUntilSettled(running);
  const jsonLines = out
    .text()
    .split('\n')
    .filter((line) => line.startsWith('{'));
  return {
    code,
    out: out.text(),
    err: err.text(),
    summary: jsonLines.length ? JSON.parse(jsonLines[jsonLines.length - 1]) : null,
    elapsedMs: Number((time.now - startNs) / 1_000_000n),
    signals,
    time,
    // The sequence without the status polls that run alongside the stream.
    sequence: foldCalls(bridge.calls.filter((call) => call !== 'getStatus')),
  };
}

test('the usual sequence: status, install if needed, prepare, start, frames, stop, cleanup', async (t) => {
  const cases = [
    { name: 'camera not installed yet', installed: false, first: ['install', 'prepare'] },
    { name: 'camera already installed', installed: true, first: ['prepare'] },
  ];
  for (const { name, installed, first } of cases) {
    await t.test(name, async () => {
      const bridge = createFakeBridge({
        installed,
        afterInstall: [
          'activation-requested',
          'awaiting-user-approval',
          'activation-completed',
          'active',
        ],
      });
      const host = await runHost(bridge, ['--seconds', '3', '--json']);
      assert.equal(host.code, 0, host.err);
      assert.deepEqual(host.sequence, [...first, 'start', 'pushFrame x90', 'stop', 'cleanup']);
      assert.equal(bridge.calls[0], 'getStatus');
      // The final figures are read after stop, while the sink is still open.
      const stopAt = bridge.calls.lastIndexOf('stop');
      assert.deepEqual(bridge.calls.slice(stopAt), ['stop', 'getStatus', 'cleanup']);
      assert.equal(bridge.open, false);
    });
  }
});

test('frames go out as one reused 1280x720 BGRA buffer with rising timestamps', async () => {
  const bridge = createFakeBridge({ installed: true });
  await runHost(bridge, ['--seconds', '1']);
  assert.equal(bridge.frames.length, 30);
  const [first] = bridge.frames;
  for (const frame of bridge.frames) {
    assert.deepEqual(
      { width: frame.width, height: frame.height, fps: frame.fps },
      { width: 1280, height: 720, fps: 30 },
    );
    assert.ok(frame.data instanceof ArrayBuffer);
    assert.equal(frame.data.byteLength, FRAME_BYTES);
    assert.equal(frame.data, first.data, 'a new buffer was made for a frame');
  }
  const stamps = bridge.frames.map((f) => f.timestampUs);
  for (let i = 1; i < stamps.length; i++) {
    const step = stamps[i] - stamps[i - 1];
    assert.ok(step >= 33_000 && step <= 34_500, `step ${step} us between frames ${i - 1} and ${i}`);
  }
  assert.deepEqual(CAMERA_CONFIG, { width: 1280, height: 720, fps: 30, pixelFormat: 'bgra' });
});

test('the JSON summary carries the host figures and the bridge counters', async () => {
  const bridge = createFakeBridge({ installed: true, dropEvery: 10 });
  const host = await runHost(bridge, ['--seconds', '2', '--json']);
  assert.deepEqual(host.summary, {
    pushed: 60,
    delivered: 54,
    dropped: 6,
    skipped: 0,
    seconds: host.summary.seconds,
    fps: host.summary.fps,
  });
  assert.ok(Math.abs(host.summary.seconds - 2) < 0.05, `seconds ${host.summary.seconds}`);
  assert.ok(Math.abs(host.summary.fps - 30) < 1, `fps ${host.summary.fps}`);
  // With --json stdout holds the summary alone; progress went to stderr.
  assert.equal(host.out, `${JSON.stringify(host.summary)}\n`);
  assert.match(host.err, /Pushed 60 frames/);
});

test('without --json there is no JSON line, and progress goes to stdout', async () => {
  const bridge = createFakeBridge({ installed: true });
  const host = await runHost(bridge, ['--seconds', '1']);
  assert.equal(host.summary, null);
  assert.match(host.out, /Streaming 1280x720 at 30 fps into Tovelin Camera for 1 s\./);
  assert.match(
    host.out,
    /Pushed 30 frames in 1 s \(30 fps\): 30 delivered, 0 dropped, 0 skipped\./,
  );
  assert.equal(host.err, '');
});

test('each activation step is shown once, as it changes', async () => {
  const bridge = createFakeBridge({
    afterInstall: [
      'activation-requested',
      'activation-requested',
      'awaiting-user-approval',
      'awaiting-user-approval',
      'awaiting-user-approval',
      'activation-completed',
      'active',
    ],
  });
  const host = await runHost(bridge, ['--seconds', '1']);
  assert.equal(host.code, 0, host.err);
  const steps = host.out.split('\n').filter((line) => line.startsWith(`${CAMERA}:`));
  assert.deepEqual(steps, [
    `${CAMERA}: unknown`,
    `${CAMERA}: activation-requested (${CAMERA} is being enabled and will connect automatically.)`,
    `${CAMERA}: awaiting-user-approval (Allow ${CAMERA} in System Settings; it will connect automatically.)`,
    `${CAMERA}: activation-completed (${CAMERA} is being enabled and will connect automatically.)`,
    `${CAMERA}: active`,
  ]);
  // Polled every 250 ms.
  const polls = bridge.calls
    .slice(0, bridge.calls.indexOf('prepare'))
    .filter((c) => c === 'getStatus');
  assert.equal(polls.length, 8);
});

test('failures end the run with exit code 1 and a clear message', async (t) => {
  const refusal = 'Tovelin must be installed in /Applications before activating Tovelin Camera.';
  /**
   * @type {Array<{ name: string, bridge: import('./support/fake-bridge').FakeOptions,
   *   args?: string[], message: RegExp, sequence: string[], elapsedMs?: [number, number] }>}
   */
  const cases = [
    {
      name: 'the status cannot be read',
      bridge: { statusFails: true },
      message: /could not read the camera status: Tovelin Camera status discovery failed\./,
      sequence: [],
    },
    {
      name: 'this Mac is not supported',
      bridge: { supported: false },
      message: /Tovelin Camera requires Apple Silicon and macOS 13 or newer\./,
      sequence: [],
    },
    {
      name: 'the extension is missing from the bundle',
      bridge: { toolAvailable: false },
      message: /Tovelin Camera Extension is missing from this app bundle\./,
      sequence: [],
    },
    {
      name: 'install is refused',
      bridge: { installResult: { ok: false, error: refusal } },
      message: new RegExp(refusal.replace(/[./]/g, '\\$&')),
      sequence: ['install'],
    },
    {
      name: 'the activation fails',
      bridge: {
        afterInstall: ['activation-requested', 'error'],
        messages: { error: 'The extension was denied.' },
      },
      message: /^host-app: The extension was denied\.\n$/,
      sequence: ['install'],
    },
    {
      name: 'the activation needs a restart',
      bridge: {
        afterInstall: ['restart-required'],
        messages: { 'restart-required': 'Restart your Mac to finish enabling Tovelin Camera.' },
      },
      message: /Restart your Mac to finish enabling Tovelin Camera\./,
      sequence: ['install'],
    },
    {
      name: 'the camera never appears',
      bridge: { afterInstall: ['awaiting-user-approval'] },
      args: ['--wait-seconds', '2'],
      message: /Tovelin Camera did not appear within 2 s; last status: awaiting-user-approval\./,
      sequence: ['install'],
      elapsedMs: [2000, 2300],
    },
    {
      name: 'the sink cannot be opened',
      bridge: { installed: true, prepareFailures: 1000 },
      args: ['--wait-seconds', '1'],
      message: /Tovelin Camera could not be opened: Tovelin Camera sink stream was not found\./,
      sequence: ['prepare x5', 'cleanup'],
    },
    {
      name: 'start fails',
      bridge: { installed: true, startError: new Error('CMIODeviceStartStream failed (-1).') },
      message: /Tovelin Camera could not start: CMIODeviceStartStream failed \(-1\)\./,
      sequence: ['prepare', 'start', 'stop', 'cleanup'],
    },
    {
      name: 'a frame cannot be pushed',
      bridge: {
        installed: true,
        pushFailure: { at: 12, error: new Error('CMSimpleQueueEnqueue failed (-50).') },
      },
      message: /Tovelin Camera stopped: CMSimpleQueueEnqueue failed \(-50\)\./,
      sequence: ['prepare', 'start', 'pushFrame x12', 'stop', 'cleanup'],
    },
    {
      name: 'stop fails, and the sink is closed anyway',
      bridge: { installed: true, stopError: new Error('CMIODeviceStopStream failed (-1).') },
      args: ['--seconds', '1'],
      message: /Tovelin Camera did not stop cleanly: CMIODeviceStopStream failed \(-1\)\./,
      sequence: ['prepare', 'start', 'pushFrame x30', 'stop', 'cleanup'],
    },
  ];
  for (const { name, bridge: options, args = [], message, sequence, elapsedMs } of cases) {
    await t.test(name, async () => {
      const bridge = createFakeBridge(options);
      const host = await runHost(bridge, args);
      assert.equal(host.code, 1);
      assert.match(host.err, message);
      assert.deepEqual(host.sequence, sequence);
      assert.equal(bridge.open, false, 'the sink was left open');
      if (elapsedMs) {
        assert.ok(
          host.elapsedMs >= elapsedMs[0] && host.elapsedMs <= elapsedMs[1],
          `${host.elapsedMs} ms`,
        );
      }
    });
  }
});

test('a sink that opens a moment after the camera appears is retried', async () => {
  const bridge = createFakeBridge({ installed: true, prepareFailures: 2 });
  const host = await runHost(bridge, ['--seconds', '1']);
  assert.equal(host.code, 0, host.err);
  assert.deepEqual(host.sequence, ['prepare x3', 'start', 'pushFrame x30', 'stop', 'cleanup']);
});

test('Ctrl-C and SIGTERM stop the stream cleanly', async (t) => {
  const cases = [
    { signal: 'SIGINT', atPush: 45 },
    { signal: 'SIGTERM', atPush: 1 },
  ];
  for (const { signal, atPush } of cases) {
    await t.test(`${signal} while streaming`, async () => {
      /** @type {EventEmitter | null} */
      let signals = null;
      const bridge = createFakeBridge({
        installed: true,
        onPush: (n) => {
          if (n === atPush && signals) signals.emit(signal);
        },
      });
      const host = await runHost(bridge, ['--json'], (h) => (signals = h.signals));
      assert.equal(host.code, 0, host.err);
      assert.deepEqual(host.sequence, [
        'prepare',
        'start',
        `pushFrame${atPush > 1 ? ` x${atPush}` : ''}`,
        'stop',
        'cleanup',
      ]);
      assert.equal(host.summary.pushed, atPush);
      assert.equal(host.time.pending, 0, 'a timer outlived the run');
      assert.equal(host.signals.listenerCount(signal), 0, 'the signal listener outlived the run');
    });
  }
  await t.test('a second signal during shutdown changes nothing', async () => {
    /** @type {EventEmitter | null} */
    let signals = null;
    const bridge = createFakeBridge({
      installed: true,
      onPush: (n) => {
        if (n === 10 && signals) {
          signals.emit('SIGINT');
          signals.emit('SIGTERM');
        }
      },
    });
    const host = await runHost(bridge, [], (h) => (signals = h.signals));
    assert.equal(host.code, 0);
    assert.deepEqual(host.sequence, ['prepare', 'start', 'pushFrame x10', 'stop', 'cleanup']);
  });
  await t.test('SIGTERM while waiting for the camera ends the wait at once', async () => {
    const bridge = createFakeBridge({ afterInstall: ['awaiting-user-approval'] });
    const host = await runHost(bridge, [], ({ signals, time }) => {
      time.setTimeout(() => signals.emit('SIGTERM'), 1100);
    });
    assert.equal(host.code, 143);
    assert.deepEqual(host.sequence, ['install']);
    assert.ok(host.elapsedMs < 1200, `${host.elapsedMs} ms`);
    assert.equal(host.time.pending, 0);
  });
});

test('options', async (t) => {
  const cases = [
    { args: [], want: { seconds: null, waitSeconds: 30, json: false, help: false } },
    {
      args: ['--seconds', '14', '--json'],
      want: { seconds: 14, waitSeconds: 30, json: true, help: false },
    },
    {
      args: ['--seconds=2.5', '--wait-seconds', '5'],
      want: { seconds: 2.5, waitSeconds: 5, json: false, help: false },
    },
    { args: ['-h'], want: { seconds: null, waitSeconds: 30, json: false, help: true } },
    { args: ['--seconds', '0'], error: /--seconds needs a positive number of seconds, not "0"/ },
    { args: ['--seconds=-3'], error: /--seconds needs a positive number/ },
    {
      args: ['--wait-seconds', 'soon'],
      error: /--wait-seconds needs a positive number of seconds, not "soon"/,
    },
    { args: ['--seconds', ''], error: /--seconds needs a positive number/ },
    { args: ['--seconds', 'Infinity'], error: /--seconds needs a positive number/ },
    { args: ['--seconds'], error: /argument missing|requires|--seconds/ },
    { args: ['--fps', '60'], error: /Unknown option '--fps'/ },
    { args: ['extra'], error: /positional/ },
  ];
  for (const { args, want, error } of cases) {
    await t.test(args.join(' ') || '(none)', () => {
      if (error) assert.throws(() => parseOptions(args), error);
      else assert.deepEqual(parseOptions(args), want);
    });
  }
});
