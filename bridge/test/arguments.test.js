'use strict';
// Argument checks of prepare, start and pushFrame. They refuse before they
// touch any state, so the module runs on a machine without a camerad, which
// has no devices at all.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { missing } = require('./support/build');
const { BridgeHost } = require('./support/bridge-host');
const { cameraName: CAMERA_NAME } = require('../../tests/support/identity');

const skip = missing('bridge/TovelinCameraBridge.node');

const NOT_ONE_OBJECT = 'Expected one configuration object.';
const INCOMPLETE = 'Camera configuration is incomplete.';
const UNSUPPORTED = `${CAMERA_NAME} requires 1280x720 BGRA at 30 fps.`;
// What a configuration that passes every check meets on a machine without devices.
const NO_DEVICES = 'CoreMediaIO returned an invalid object list.';
const FRAME_INCOMPLETE = 'Frame is missing width, height, fps, timestampUs, or data.';
const NOT_ARRAY_BUFFER = 'Frame data must be an ArrayBuffer.';

let host;
test.before(async () => {
  if (skip) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-no-machine-'));
  host = await BridgeHost.start(null, { CAMERAD_SOCKET: path.join(dir, 'absent.sock'), TOVELIN_MACHINE_ROOT: dir });
  host.exited.then(() => fs.rmSync(dir, { recursive: true, force: true }));
});
test.after(() => host && host.stop());

const framesDropped = async () => (await host.status()).framesDropped;

test('prepare, start and pushFrame refuse anything but exactly one object', { skip }, async (t) => {
  const refused = [
    ['no argument', ''],
    ['two arguments, the first an object', '{ ...config }, { ...config }'],
    ['null', 'null'],
    ['a number', '42'],
    ['a function', '() => config'],
    ['a string', "'bgra'"],
  ];
  for (const name of ['prepare', 'start', 'pushFrame']) {
    for (const [label, args] of refused) {
      await t.test(`${name}: ${label}`, () => host.throws(`bridge.${name}(${args})`, 'TypeError', NOT_ONE_OBJECT));
    }
  }
  await t.test('an array is an object and goes on to the property checks', async () => {
    await host.throws('bridge.prepare([])', 'TypeError', INCOMPLETE);
    await host.throws('bridge.start([])', 'TypeError', INCOMPLETE);
    await host.throws('bridge.pushFrame([])', 'TypeError', FRAME_INCOMPLETE);
  });
});

test('prepare and start check the configuration before they look for the camera', { skip }, async (t) => {
  const cases = [
    ['bgra', "{ ...config, pixelFormat: 'bgra' }", 'Error', NO_DEVICES],
    ['bgra8', "{ ...config, pixelFormat: 'bgra8' }", 'Error', NO_DEVICES],
    ['capitals', "{ ...config, pixelFormat: 'BGRA' }", 'Error', NO_DEVICES],
    ['mixed case', "{ ...config, pixelFormat: 'Bgra8' }", 'Error', NO_DEVICES],
    ['an fps that converts to 30', '{ ...config, fps: 30.6 }', 'Error', NO_DEVICES],
    ['other properties are ignored', "{ ...config, colour: 'red' }", 'Error', NO_DEVICES],
    ['a trailing blank', "{ ...config, pixelFormat: 'bgra ' }", 'RangeError', UNSUPPORTED],
    ['rgba', "{ ...config, pixelFormat: 'rgba' }", 'RangeError', UNSUPPORTED],
    ['32BGRA', "{ ...config, pixelFormat: '32BGRA' }", 'RangeError', UNSUPPORTED],
    ['fps 29.97', '{ ...config, fps: 29.97 }', 'RangeError', UNSUPPORTED],
    ['another size', '{ ...config, width: 1920, height: 1080 }', 'RangeError', UNSUPPORTED],
    ['no pixelFormat', '{ width: 1280, height: 720, fps: 30 }', 'TypeError', INCOMPLETE],
    ['no width', "{ height: 720, fps: 30, pixelFormat: 'bgra' }", 'TypeError', INCOMPLETE],
    ['width as a string', "{ ...config, width: '1280' }", 'TypeError', INCOMPLETE],
    ['fps present but undefined', '{ ...config, fps: undefined }', 'TypeError', INCOMPLETE],
    ['pixelFormat as a number', '{ ...config, pixelFormat: 42 }', 'TypeError', INCOMPLETE],
  ];
  for (const [label, configuration, className, message] of cases) {
    for (const name of ['prepare', 'start']) {
      await t.test(`${name}: ${label}`, () => host.throws(`bridge.${name}(${configuration})`, className, message));
    }
  }
});

test('pushFrame names the first frame property that is missing or not a number, and counts nothing', { skip }, async (t) => {
  const cases = [
    ['width missing', 'const f = frame(); delete f.width;'],
    ['height not a number', "const f = frame({ height: '720' });"],
    ['fps present but undefined', 'const f = frame({ fps: undefined });'],
    ['timestampUs missing', 'const f = frame(); delete f.timestampUs;'],
    ['timestampUs not a number', "const f = frame({ timestampUs: '0' });"],
    ['data missing', 'const f = frame(); delete f.data;'],
    ['width missing while data is a Buffer', 'const f = frame({ data: Buffer.alloc(FRAME_BYTES) }); delete f.width;'],
  ];
  const before = await framesDropped();
  for (const [label, make] of cases) {
    await t.test(label, () => host.throws(`${make} bridge.pushFrame(f)`, 'TypeError', FRAME_INCOMPLETE));
  }
  assert.equal(await framesDropped(), before);
});

test('pushFrame takes only a plain ArrayBuffer as data, and counts nothing otherwise', { skip }, async (t) => {
  const views = [
    ['a Buffer', 'Buffer.alloc(FRAME_BYTES)'],
    ['a Uint8Array', 'new Uint8Array(FRAME_BYTES)'],
    ['a DataView', 'new DataView(new ArrayBuffer(FRAME_BYTES))'],
    ['a SharedArrayBuffer', 'new SharedArrayBuffer(FRAME_BYTES)'],
    ['null', 'null'],
    ['an object with a byteLength', '{ byteLength: FRAME_BYTES }'],
  ];
  const before = await framesDropped();
  for (const [label, data] of views) {
    await t.test(label, () => host.throws(`bridge.pushFrame(frame({ data: ${data} }))`, 'TypeError', NOT_ARRAY_BUFFER));
  }
  assert.equal(await framesDropped(), before);
});

test('before start a frame is dropped silently and counted, even when its size is wrong', { skip }, async () => {
  const before = await framesDropped();
  await host.returnsUndefined('bridge.pushFrame(frame())');
  await host.returnsUndefined('bridge.pushFrame(frame({ width: 640, data: new ArrayBuffer(16) }))');
  await host.returnsUndefined('bridge.pushFrame(frame({ timestampUs: -1e15 }))');
  assert.equal(await framesDropped(), before + 3);
});

test('stop and cleanup on a closed sink return undefined and ignore their arguments', { skip }, async () => {
  await host.returnsUndefined('bridge.stop()');
  await host.returnsUndefined('bridge.stop({ width: 1 }, 2)');
  await host.returnsUndefined('bridge.cleanup()');
  await host.returnsUndefined("bridge.cleanup('x')");
  const status = await host.status();
  assert.equal(status.producerRunning, false);
  assert.equal(status.queueCapacity, 0);
});
