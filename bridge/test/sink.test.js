'use strict';
// Finding the camera's sink stream among the machine's devices, and the
// state every failure leaves behind (closed). The cameras here are fake:
// each publishes the identifier and the streams a case needs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { SimulatedMachine, BridgeHost, needs, CAMERA_NAME, CAMERA_UID, SINK_NAME } = require('./support/machine');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'fake-camera');

const NOT_AVAILABLE = `${CAMERA_NAME} is not available. Enable its Camera Extension first.`;
const NO_NAMED_STREAM = `${CAMERA_NAME} does not expose its named host input stream.`;
const INVALID_LIST = 'CoreMediaIO returned an invalid object list.';
const MALFORMED_LIST = 'CoreMediaIO returned malformed object-list data.';
const NO_STREAMS = `${CAMERA_NAME} exposes no CoreMediaIO streams.`;
const OTHER_UID = '11111111-2222-4333-8444-555555555555';

let machine;
let host;
test.before(async () => {
  if (skip) return;
  machine = await SimulatedMachine.start(null);
  host = await BridgeHost.start(null, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root });
});
test.after(async () => {
  if (host) await host.stop();
  if (machine) await machine.stop();
});
test.afterEach(async () => {
  if (!host) return;
  await host.run('bridge.cleanup(); testing.clearFaults();');
});

let cameraCount = 0;
// Publishes a fake camera for the length of `body`.
async function withCamera(options, body) {
  const name = `Fake ${++cameraCount}`;
  const camera = await machine.startFakeCamera({ uid: CAMERA_UID, name, ...options });
  try {
    await machine.waitForDevice(name);
    await body();
  } finally {
    await camera.stop();
    await machine.waitForDevice(name, { present: false });
  }
}

async function assertClosed() {
  const status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCount, 0);
  assert.equal(status.queueCapacity, 0);
}

async function assertOpen() {
  const status = await host.status();
  assert.ok(status.queueCapacity >= 1, `an open sink has a queue, got ${JSON.stringify(status)}`);
}

const calls = (name) => host.value(`testing.callCount(${JSON.stringify(name)})`);

test('with no devices at all the device list itself is refused', { skip }, async () => {
  await host.throws('bridge.prepare(config)', 'Error', INVALID_LIST);
  await assertClosed();
});

test('the sink opens wherever the device lists it', { skip }, async (t) => {
  const cases = [
    ['the device identifier in lower case', { uid: CAMERA_UID.toLowerCase(), streams: [`${SINK_NAME}:sink`] }],
    ['only in the input scope, the output list being empty', { streams: [`${SINK_NAME}:sink:input`] }],
    ['in both scopes', { streams: [`${SINK_NAME}:sink:both`] }],
    ['after another stream', { streams: [`${CAMERA_NAME}:source`, `${SINK_NAME}:sink`] }],
  ];
  for (const [label, options] of cases) {
    await t.test(label, () =>
      withCamera(options, async () => {
        await host.returnsUndefined('bridge.prepare(config)');
        await assertOpen();
      }),
    );
  }
});

test('a sink that cannot be found leaves the sink closed', { skip }, async (t) => {
  const cases = [
    ['only another camera', { uid: OTHER_UID, streams: [`${SINK_NAME}:sink`] }, NOT_AVAILABLE],
    ['the sink named with other capitals', { streams: [`${SINK_NAME.toLowerCase()}:sink`] }, NO_NAMED_STREAM],
    ['the sink named with an extra blank', { streams: [`${SINK_NAME} :sink`] }, NO_NAMED_STREAM],
    // Both stream lists are empty, which is a failed list; the output scope's error is reported.
    ['a device without streams', { noStreams: true }, INVALID_LIST],
    // Both lists are read, but each comes back with nothing in it (the fault
    // reports 0 bytes written for the next two stream-list reads).
    ['both stream lists read back empty', { streams: [`${SINK_NAME}:sink:both`] }, NO_STREAMS, "'CMIOObjectGetPropertyData:stm#', 0, 2, 'no-object'"],
  ];
  for (const [label, options, message, fault] of cases) {
    await t.test(label, () =>
      withCamera(options, async () => {
        for (const call of ['prepare', 'start']) {
          if (fault) await host.run(`testing.injectFault(${fault});`);
          await host.throws(`bridge.${call}(config)`, 'Error', message);
          await assertClosed();
        }
      }),
    );
  }
});

test('a stream listed in both scopes is named once', { skip }, async () => {
  // Both layouts give two non-empty stream lists; only the name reads can differ.
  const propertyReads = async (streams) => {
    let reads;
    await withCamera({ streams }, async () => {
      const before = await calls('CMIOObjectGetPropertyData');
      await host.throws('bridge.prepare(config)', 'Error', NO_NAMED_STREAM);
      reads = (await calls('CMIOObjectGetPropertyData')) - before;
    });
    return reads;
  };
  const listedOnce = await propertyReads(['A:source:output', 'B:source:input']);
  const listedTwice = await propertyReads(['A:source:both', 'B:source:both']);
  assert.equal(listedTwice, listedOnce);
});

test('the first stream with the sink name wins, output scope first', { skip }, async () => {
  // A source stream carries the same name in the input scope; frames only
  // keep flowing when the bridge chose the sink, whose device takes them.
  await withCamera({ streams: [`${SINK_NAME}:source:input`, `${SINK_NAME}:sink:output`] }, async () => {
    await host.run('bridge.start(config);');
    for (let k = 0; k < 3; k++) {
      await host.run('bridge.pushFrame(frame()); await sleep(300);');
    }
    const status = await host.status();
    assert.equal(status.framesReceived, 3, JSON.stringify(status));
    assert.equal(status.framesDropped, 0);
  });
});

// Only whether its device is still there is asked (one read of its
// identifier): a sink whose camera went away must not open "successfully".
test('an open sink opens again asking only whether its device is still there', { skip }, async () => {
  await withCamera({ streams: [`${SINK_NAME}:sink`] }, async () => {
    await host.run('bridge.prepare(config);');
    const before = await host.value(
      "['CMIOObjectGetPropertyDataSize', 'CMIOObjectGetPropertyData', 'CMIOStreamCopyBufferQueue'].map((n) => testing.callCount(n))",
    );
    await host.run('bridge.prepare(config); bridge.prepare(config);');
    const after = await host.value(
      "['CMIOObjectGetPropertyDataSize', 'CMIOObjectGetPropertyData', 'CMIOStreamCopyBufferQueue'].map((n) => testing.callCount(n))",
    );
    assert.deepEqual(after, [before[0], before[1] + 2, before[2]]);
  });
});

test('an open sink whose camera went away is looked for again', { skip }, async () => {
  await withCamera({ streams: [`${SINK_NAME}:sink`] }, async () => {
    await host.run('bridge.prepare(config);');
  });
  // No camera is left at all, so the device list itself is refused.
  await host.throws('bridge.prepare(config)', 'Error', INVALID_LIST);
  await assertClosed();
});

test('a failing CoreMediaIO call is reported by name and status and leaves the sink closed', { skip }, async (t) => {
  const cases = [
    // A status whose four bytes are printable is quoted as its code.
    ['the device-list size', "'CMIOObjectGetPropertyDataSize', 0x77686f3f", 'CMIOObjectGetPropertyDataSize failed (OSStatus 2003332927, \'who?\').', 0],
    ['the device-list read', "'CMIOObjectGetPropertyData', -50", 'CMIOObjectGetPropertyData failed (OSStatus -50).', 0],
    // The read succeeds but reports a byte count that is no whole list, or more than it had room for.
    ['a device-list read of a ragged length', "'CMIOObjectGetPropertyData', 6, 1, 'no-object'", MALFORMED_LIST, 0],
    ['a device-list read longer than its room', "'CMIOObjectGetPropertyData', 4096, 1, 'no-object'", MALFORMED_LIST, 0],
    // Once the stream id is known, the close removes the callback with a second, null-callback copy.
    ['the buffer-queue copy', "'CMIOStreamCopyBufferQueue', -50", 'CMIOStreamCopyBufferQueue failed (OSStatus -50).', 2],
    ['a buffer-queue copy without a queue', "'CMIOStreamCopyBufferQueue', 0, 1, 'no-object'", `${CAMERA_NAME} returned no host input queue.`, 2],
  ];
  await withCamera({ streams: [`${SINK_NAME}:sink`] }, async () => {
    for (const [label, fault, message, queueCopies] of cases) {
      await t.test(label, async () => {
        const before = await calls('CMIOStreamCopyBufferQueue');
        await host.run(`testing.injectFault(${fault});`);
        await host.throws('bridge.prepare(config)', 'Error', message);
        assert.equal((await calls('CMIOStreamCopyBufferQueue')) - before, queueCopies);
        await assertClosed();
        // The fault is spent: the next attempt finds the sink.
        await host.returnsUndefined('bridge.prepare(config)');
        await assertOpen();
        await host.run('bridge.cleanup();');
      });
    }
  });
});

// Last: the host leaves as a process should. Under the AddressSanitizer
// build, LeakSanitizer turns anything leaked above into a failing exit code.
test('the bridge host ends cleanly, leaking nothing', { skip }, async () => {
  const status = await host.stop();
  host = null;
  assert.deepEqual(status, { code: 0, signal: null });
});
