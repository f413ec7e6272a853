'use strict';
// Two JavaScript environments in one process (two worker threads) load the
// module at once: each gets its own functions, all share one sink, and the
// teardown of either closes it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { SimulatedMachine, BridgeHost, needs, CAMERA_UID, SINK_NAME } = require('./support/machine');

const skip = needs('bridge', 'testing', 'camerad', 'cameractl', 'fake-camera');

test('two environments share one state and each teardown closes the sink', { skip }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({ uid: CAMERA_UID, name: 'Fake Sink Camera', streams: [`${SINK_NAME}:sink`] });
  await machine.waitForDevice('Fake Sink Camera');
  const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root });

  // Both load the module at the same time.
  const exports = await host.run(`
    [state.a, state.b] = await Promise.all([spawnWorker(), spawnWorker()]);
    return Promise.all([state.a.run('return Object.keys(bridge)'), state.b.run('return Object.keys(bridge)')]);
  `);
  assert.equal(exports[0].length, 8);
  assert.deepEqual(exports[0], exports[1]);

  // What one environment does, the other and the host's own environment see.
  const seen = await host.run(`
    await state.a.run('bridge.start(config)');
    await state.b.run('bridge.pushFrame(frame())');
    await sleep(200);
    const fromB = await state.b.run('return bridge.getStatus()');
    const fromHost = await bridge.getStatus();
    return { fromB, fromHost };
  `);
  for (const status of [seen.fromB, seen.fromHost]) {
    assert.equal(status.producerRunning, true);
    assert.equal(status.framesReceived, 1);
  }

  // The environment that started the producer ends: its teardown closes the sink.
  await host.run('await state.a.end();');
  let status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCapacity, 0);
  assert.equal(status.framesReceived, 1, 'the counters survive the close');

  // The other environment still works, and its own teardown closes the sink it opened.
  await host.run("await state.b.run('bridge.start(config)');");
  assert.equal((await host.status()).producerRunning, true);
  await host.run('await state.b.end();');
  status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCapacity, 0);
});

// A worker whose prepare or start finds the main thread's sink already open
// has opened nothing, so its teardown must not close it: the main thread's
// producer goes on delivering.
test('a worker whose call found the sink open leaves it open when it ends', { skip }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({ uid: CAMERA_UID, name: 'Fake Sink Camera', streams: [`${SINK_NAME}:sink`] });
  await machine.waitForDevice('Fake Sink Camera');
  const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root });
  for (const call of ['prepare', 'start']) {
    await t.test(call, async () => {
      await host.run('bridge.start(config); bridge.pushFrame(frame()); await sleep(200);');
      const before = await host.status();
      await host.run(`
        const worker = await spawnWorker();
        await worker.run('bridge.${call}(config)');
        await worker.end();
      `);
      const after = await host.status();
      assert.deepEqual([after.producerRunning, after.sinkState, after.queueCapacity], [true, 'streaming', before.queueCapacity]);
      await host.run('bridge.pushFrame(frame()); await sleep(200);');
      assert.equal((await host.status()).framesReceived, before.framesReceived + 1);
      await host.run('bridge.cleanup();');
    });
  }
});

// The main thread's started sink loses its camera; a worker's start, once
// the camera is back, restarts it for the main thread: the counters go on,
// and the worker's teardown leaves the sink to the main thread.
test('a worker\'s start while the sink reconnects keeps the counters and the owner', { skip, timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const camera = { uid: CAMERA_UID, name: 'Fake Sink Camera', streams: [`${SINK_NAME}:sink`] };
  const first = await machine.startFakeCamera(camera);
  await machine.waitForDevice(camera.name);
  const host = await BridgeHost.start(t, { CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root });
  await host.run('bridge.start(config); bridge.pushFrame(frame()); await sleep(200);');
  await first.stop();
  await machine.waitForDevice(camera.name, { present: false });
  await machine.waitFor(async () => {
    await host.run('bridge.pushFrame(frame());');
    return (await host.status()).sinkState === 'reconnecting';
  }, { message: 'the sink to reconnect' });
  await machine.startFakeCamera(camera);
  await machine.waitForDevice(camera.name);

  const before = await host.status();
  await host.run(`
    const worker = await spawnWorker();
    await worker.run('bridge.start(config)');
    await worker.end();
  `);
  const after = await host.status();
  assert.deepEqual([after.producerRunning, after.sinkState], [true, 'streaming']);
  assert.deepEqual([after.framesReceived, after.framesDropped], [before.framesReceived, before.framesDropped]);
  await host.run('bridge.pushFrame(frame()); await sleep(200);');
  assert.equal((await host.status()).framesReceived, before.framesReceived + 1);
  await host.run('bridge.cleanup();');
});
