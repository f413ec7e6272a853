// @ts-check
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { formatStatusLine, createStatusReporter } = require('../src/status');
const { ManualTime } = require('./support/manual-time');

test('the status line', async (t) => {
  const base = {
    state: 'active',
    sink: 'streaming',
    pushed: 300,
    delivered: 297,
    dropped: 3,
    skipped: 0,
    fps: 29.97,
  };
  const cases = [
    {
      name: 'while streaming',
      figures: base,
      want: 'active | streaming | pushed 300 | delivered 297 | dropped 3 | 30.0 fps',
    },
    {
      name: 'skipped slots are shown once there are any',
      figures: { ...base, skipped: 4, fps: 28.44 },
      want: 'active | streaming | pushed 300 | delivered 297 | dropped 3 | skipped 4 | 28.4 fps',
    },
    {
      name: 'before the rate is known',
      figures: { ...base, pushed: 0, delivered: 0, dropped: 0, fps: null },
      want: 'active | streaming | pushed 0 | delivered 0 | dropped 0 | -- fps',
    },
    {
      name: 'the sentence for the user comes last',
      figures: { ...base, state: 'activation-completed', sink: 'reconnecting', reason: 'Tovelin Camera is reconnecting.' },
      want: 'activation-completed | reconnecting | pushed 300 | delivered 297 | dropped 3 | 30.0 fps | Tovelin Camera is reconnecting.',
    },
    {
      name: 'a stopped producer and another status word',
      figures: { ...base, state: 'deactivation-requested', sink: 'stopped', fps: 0 },
      want: 'deactivation-requested | stopped | pushed 300 | delivered 297 | dropped 3 | 0.0 fps',
    },
  ];
  for (const { name, figures, want } of cases) {
    await t.test(name, () => assert.equal(formatStatusLine(figures), want));
  }
});

/**
 * A reporter on manual time whose host pushes 30 frames a second and whose
 * bridge answers with the figures the test sets.
 * @param {{ isTTY: boolean, answer?: (call: number) => Promise<any> }} options
 */
function reporterRun({ isTTY, answer }) {
  const time = new ManualTime();
  /** @type {string[]} */
  const written = [];
  const host = { pushed: 0, skipped: 0, received: 0, dropped: 0 };
  let calls = 0;
  const reporter = createStatusReporter({
    getStatus: () => {
      calls++;
      if (answer) return answer(calls);
      return Promise.resolve(
        /** @type {any} */ ({
          cameraStatus: 'active',
          sinkState: 'streaming',
          framesReceived: host.received,
          framesDropped: host.dropped,
        }),
      );
    },
    counters: () => host,
    stream: { isTTY, write: (text) => written.push(text) },
    clock: time,
    timers: time,
  });
  // The host's own pushing, one frame every 1/30 s.
  const pushEvery = () => {
    host.pushed++;
    host.received++;
    time.setTimeout(pushEvery, 1000 / 30);
  };
  time.setTimeout(pushEvery, 1000 / 30);
  /** @param {number} ms */
  const advance = async (ms) => {
    for (let i = 0; i < ms / 100; i++) {
      time.advance(100);
      await new Promise((resolve) => setImmediate(resolve));
    }
  };
  return { time, reporter, written, host, advance, calls: () => calls };
}

test('on a terminal the line is rewritten in place after every poll', async () => {
  const { reporter, written, advance } = reporterRun({ isTTY: true });
  reporter.start();
  await advance(3000);
  assert.equal(written.length, 3);
  for (const text of written) {
    assert.match(text, /^\r.*\x1b\[K$/);
    assert.ok(!text.includes('\n'));
  }
  assert.match(
    written[2],
    /^\ractive \| streaming \| pushed 90 \| delivered 90 \| dropped 0 \| 30\.0 fps/,
  );
  reporter.stop();
  assert.equal(written[written.length - 1], '\n', 'the terminal line is ended on stop');
});

test('elsewhere a plain line comes every five seconds, not every poll', async () => {
  const { reporter, written, advance, calls } = reporterRun({ isTTY: false });
  reporter.start();
  await advance(12_000);
  assert.equal(calls(), 12);
  assert.equal(written.length, 3, written.join(''));
  for (const text of written) assert.match(text, /^active \| streaming \| pushed \d+ .*fps\n$/);
  assert.match(written[0], /pushed 30 /);
  assert.match(written[1], /pushed 180 /);
  reporter.stop();
  assert.equal(written.length, 3, 'no stray newline on a non-terminal');
});

test('elsewhere a change of the camera\'s state is written at once', async () => {
  let sink = 'streaming';
  const { reporter, written, advance } = reporterRun({
    isTTY: false,
    answer: () =>
      Promise.resolve(
        sink === 'streaming'
          ? { cameraStatus: 'active', sinkState: sink, framesReceived: 0, framesDropped: 0 }
          : { cameraStatus: 'active', sinkState: sink, framesReceived: 0, framesDropped: 0, reason: 'Back soon.' },
      ),
  });
  reporter.start();
  await advance(2000);
  sink = 'stalled';
  await advance(1000);
  sink = 'streaming';
  await advance(1000);
  reporter.stop();
  assert.equal(written.length, 3, written.join(''));
  assert.match(written[0], /^active \| streaming /);
  assert.match(written[1], /^active \| stalled .*\| Back soon\.\n$/);
  assert.match(written[2], /^active \| streaming /);
});

test('a slow status query is not stacked behind another', async () => {
  /** @type {Array<(value: any) => void>} */
  const pending = [];
  const { reporter, advance, calls, written } = reporterRun({
    isTTY: true,
    answer: () => new Promise((resolve) => pending.push(resolve)),
  });
  reporter.start();
  await advance(3500);
  assert.equal(calls(), 1, 'one query in flight at a time');
  pending[0]({ cameraStatus: 'active', sinkState: 'streaming', framesReceived: 5, framesDropped: 1 });
  await advance(1000);
  assert.equal(calls(), 2);
  assert.match(written[0], /delivered 5 \| dropped 1/);
  reporter.stop();
});

test('a failed status query keeps the last figures and the line going', async (t) => {
  const cases = [
    {
      name: 'the promise rejects',
      fail: () => Promise.reject(new Error('Tovelin Camera status discovery failed.')),
    },
    {
      name: 'the query throws before it is queued',
      fail: () => {
        throw new Error('Tovelin Camera status discovery could not be queued.');
      },
    },
  ];
  for (const { name, fail } of cases) {
    await t.test(name, async () => {
      const { reporter, advance, written } = reporterRun({
        isTTY: true,
        answer: (call) =>
          call === 1
            ? Promise.resolve({
                cameraStatus: 'active',
                sinkState: 'streaming',
                framesReceived: 7,
                framesDropped: 2,
              })
            : fail(),
      });
      reporter.start();
      await advance(3000);
      assert.equal(written.length, 3);
      assert.match(written[2], /delivered 7 \| dropped 2/);
      assert.match(written[2], /pushed 90 /);
      assert.equal(reporter.lastStatus?.framesReceived, 7);
      reporter.stop();
    });
  }
});

test('stop ends polling and leaves no timer', async () => {
  const { time, reporter, advance, calls } = reporterRun({ isTTY: false });
  reporter.start();
  await advance(2000);
  reporter.stop();
  const before = calls();
  // Only the host's own push timer is left.
  assert.equal(time.pending, 1);
  await advance(3000);
  assert.equal(calls(), before);
});
