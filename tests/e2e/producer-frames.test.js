// Frames from a producer process reach a viewer process through the
// extension, on the links camerad opens for each, byte for byte; black frames fill in before and after.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const path = require('node:path');

const { SimulatedMachine, SINK_NAME, sleep } = require('../support/simulated-machine.js');
const { patternChecksum, patternFrame } = require('../support/frame-pattern.js');
const { readPng } = require('../support/png.js');
const { scheduledOutputs, streamStatus, kinds } = require('../support/camera-status.js');

test('producer frames arrive exactly, black stops while they flow and returns 2 s after the last', { timeout: 90000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const snapshot = path.join(machine.folder, 'last-content.png');
  const viewer = machine.spawn('camera-viewer', ['--seconds', '9', '--json', '--checksums', '--timeline', '--snapshot', snapshot]);
  await viewer.waitForLine('streaming', { stream: 'stderr' });

  // 60 frames at 30 fps, then the sink stays started (but silent) for 4 s.
  const producer = machine.spawn(machine.hostApplicationProgram('test-producer'), ['--frames', '60', '--fps', '30', '--linger', '4']);
  await producer.waitForLine('started', { stream: 'stderr' });

  // The extension reports each sink buffer it took as scheduled output.
  const reports = [];
  while (producer.running) {
    const outputs = await scheduledOutputs(machine);
    if (outputs && outputs.reports > 0) reports.push(outputs);
    await sleep(150);
  }

  const produced = await producer.result();
  assert.equal(produced.code, 0, produced.stderr);
  const pushed = produced.json;
  assert.equal(pushed.pushed, 60);
  assert.equal(pushed.delivered + pushed.dropped, 60);
  assert.equal(pushed.taken, pushed.taken_indices.length);
  // One in flight at 30 fps leaves the device ample time: nearly every frame goes.
  assert.ok(pushed.taken >= 50, `only ${pushed.taken} of 60 frames were taken`);

  const viewed = await viewer.result({ timeoutMs: 20000 });
  assert.equal(viewed.code, 0, viewed.stderr);
  const seen = viewed.json;
  assert.deepEqual(seen.checksums, pushed.taken_indices.map(patternChecksum), 'the viewer saw other bytes than the producer sent');
  assert.equal(seen.malformed, 0);

  // Black until the producer starts, its frames without a black one among
  // them, then black again once the sink has been silent for 2 s.
  assert.deepEqual(kinds(seen.timeline), ['black', 'content', 'black']);
  const [, content, blackAgain] = seen.timeline;
  assert.equal(content.frames, pushed.taken);
  const silenceUs = blackAgain.first_us - content.last_us;
  assert.ok(silenceUs >= 2.0e6 && silenceUs <= 2.6e6, `black returned after ${silenceUs} us`);

  // The snapshot is the last content frame, though black frames came after it.
  const png = readPng(snapshot);
  const bgra = patternFrame(pushed.taken_indices[pushed.taken_indices.length - 1]);
  for (let p = 0, q = 0; p < bgra.length; p += 4, q += png.channels) {
    const rgb = [png.pixels[q + 2], png.pixels[q + 1], png.pixels[q]];
    if (rgb[0] !== bgra[p] || rgb[1] !== bgra[p + 1] || rgb[2] !== bgra[p + 2]) {
      assert.fail(`snapshot pixel ${p / 4} differs from the last frame sent`);
    }
  }

  assert.ok(reports.length >= 2, `saw ${reports.length} scheduled-output reports`);
  for (let i = 1; i < reports.length; i++) {
    assert.ok(reports[i].reports >= reports[i - 1].reports, JSON.stringify(reports));
    assert.ok(reports[i].sequenceNumber >= reports[i - 1].sequenceNumber, JSON.stringify(reports));
  }
  const first = reports[0];
  const last = reports[reports.length - 1];
  assert.ok(last.sequenceNumber > first.sequenceNumber, JSON.stringify(reports));
  assert.equal(last.reports, pushed.taken, 'one report per buffer the extension took');
});

test('killing the producer stops the sink at once and black frames return without the 2 s wait', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const viewer = machine.spawn('camera-viewer', ['--seconds', '6', '--json', '--timeline']);
  await viewer.waitForLine('streaming', { stream: 'stderr' });
  const producer = machine.spawn(machine.hostApplicationProgram('test-producer'), ['--fps', '30']);
  await producer.waitForLine('started', { stream: 'stderr' });
  await sleep(1500);
  producer.kill('SIGKILL');
  await producer.exited;
  // camerad stops every stream a dead client had started.
  await machine.waitFor(async () => (await streamStatus(machine, SINK_NAME)).startedBy === 0, {
    timeoutMs: 2000,
    message: 'the sink to stop',
  });

  const viewed = await viewer.result({ timeoutMs: 20000 });
  assert.equal(viewed.code, 0, viewed.stderr);
  assert.deepEqual(kinds(viewed.json.timeline), ['black', 'content', 'black']);
  const [, content, blackAgain] = viewed.json.timeline;
  assert.ok(content.frames >= 20, `only ${content.frames} content frames`);
  const silenceUs = blackAgain.first_us - content.last_us;
  assert.ok(silenceUs < 1.0e6, `black returned only after ${silenceUs} us: the sink was not stopped`);
});
