// fake-camera, the made-up device the bridge's suites run against: it
// publishes the identifier, name and stream layout it is given, and a
// producer can feed its sink.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { SimulatedMachine, sleep } = require('../support/simulated-machine.js');
const { streamStatus, scheduledOutputs } = require('../support/camera-status.js');

const UID = '5D0C8E2A-4B7F-4A19-8E3C-1F6A2B9D7C40';
const OUTPUT = 'outp';
const INPUT = 'inpt';

test('the device carries its name, identifier and streams in the scopes asked for', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({
    uid: UID,
    name: 'Layout Camera',
    streams: ['Plain Sink:sink', 'Plain Source:source', 'Input Sink:sink:input', 'Everywhere:sink:both'],
  });
  const device = (await machine.devices()).find((d) => d.name === 'Layout Camera');
  assert.ok(device, 'the fake device is not listed');
  assert.equal(device.uid.toUpperCase(), UID);

  const expectations = [
    ['Plain Sink', [OUTPUT]],
    ['Plain Source', [INPUT]],
    ['Input Sink', [INPUT]],
    ['Everywhere', [OUTPUT, INPUT]],
  ];
  for (const [name, scopes] of expectations) {
    const stream = await streamStatus(machine, name);
    assert.ok(stream, `stream ${name} is not listed`);
    assert.deepEqual([...stream.scopes].sort(), [...scopes].sort(), name);
  }
});

test('a producer runs against a sink listed only in the input scope, found by a lower-case identifier', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({ uid: UID, name: 'Sink Camera', streams: ['Sink Camera Sink:sink:input'] });
  const { code, json, stderr } = await machine.run('test-producer', [
    '--uid', UID.toLowerCase(), '--stream', 'Sink Camera Sink', '--frames', '30', '--fps', '30',
  ]);
  assert.equal(code, 0, stderr);
  assert.equal(json.pushed, 30);
  // The fake lets every buffer go at once, so almost none wait.
  assert.ok(json.taken >= 25, `only ${json.taken} of 30 taken`);
  const reports = await scheduledOutputs(machine, 'Sink Camera Sink');
  assert.equal(reports.reports, json.taken);
  assert.equal(reports.sequenceNumber, json.taken);
});

test('without streams the device is listed and a producer finds no sink', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({ uid: UID, name: 'Empty Camera', noStreams: true });
  assert.ok((await machine.devices()).some((d) => d.name === 'Empty Camera'));
  const { code, stderr } = await machine.run('test-producer', ['--uid', UID, '--stream', 'Anything', '--frames', '1']);
  assert.equal(code, 1);
  assert.match(stderr, /test-producer: the device has no stream named "Anything"/);
});

test('SIGTERM ends a producer cleanly: its summary is printed and the sink is stopped', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startFakeCamera({ uid: UID, name: 'Sink Camera', streams: ['Sink Camera Sink:sink'] });
  const producer = machine.spawn('test-producer', ['--uid', UID, '--stream', 'Sink Camera Sink']);
  await producer.waitForLine('started', { stream: 'stderr' });
  await machine.waitFor(async () => (await streamStatus(machine, 'Sink Camera Sink')).startedBy === 1, { message: 'the sink to start' });
  await sleep(700);
  producer.kill('SIGTERM');
  const { code, json, stderr } = await producer.result({ timeoutMs: 10000 });
  assert.equal(code, 0, stderr);
  assert.ok(json.pushed >= 10, `only ${json.pushed} pushed`);
  assert.equal(json.delivered + json.dropped, json.pushed);
  assert.equal((await streamStatus(machine, 'Sink Camera Sink')).startedBy, 0);
});
