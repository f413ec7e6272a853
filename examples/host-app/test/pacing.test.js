// @ts-check
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPacer } = require('../src/pacing');
const { ManualTime } = require('./support/manual-time');

/**
 * A pacer on manual time that records each frame's slot and when it came.
 * @param {{ lateMs?: number, slots?: number, workMs?: (index: number) => number }} [options]
 */
function pacedRun({ lateMs = 0, slots = Infinity, workMs = () => 0 } = {}) {
  const time = new ManualTime({ lateMs });
  const startNs = time.now;
  /** @type {Array<{ index: number, dueNs: bigint, atNs: bigint }>} */
  const frames = [];
  const pacer = createPacer({
    slots,
    clock: time,
    timers: time,
    onFrame: ({ index, dueNs, nowNs }) => {
      frames.push({ index, dueNs, atNs: nowNs });
      time.spend(workMs(index));
    },
  });
  const done = pacer.run();
  /** @param {number} slot */
  const dueOf = (slot) => startNs + (BigInt(slot) * 1_000_000_000n) / 30n;
  return { time, pacer, frames, done, startNs, dueOf };
}

test('frame n is due at start + n * 1000/30 ms', () => {
  const { time, frames, dueOf } = pacedRun();
  time.advance(1000);
  assert.deepEqual(
    frames.map((f) => f.index),
    Array.from({ length: 31 }, (_, i) => i),
  );
  for (const frame of frames) assert.equal(frame.dueNs, dueOf(frame.index));
  assert.equal(frames[30].dueNs - frames[0].dueNs, 1_000_000_000n);
});

test('timer lateness and work never add up: no drift over 300 frames', async (t) => {
  const cases = [
    { name: 'punctual timers, no work', lateMs: 0, work: 0 },
    { name: 'timers 0.9 ms late', lateMs: 0.9, work: 0 },
    { name: 'timers 2 ms late and 12 ms of work a frame', lateMs: 2, work: 12 },
    { name: 'work of 30 ms, just under a period', lateMs: 0, work: 30 },
  ];
  for (const { name, lateMs, work } of cases) {
    await t.test(name, () => {
      const { time, frames, dueOf } = pacedRun({ lateMs, slots: 300, workMs: () => work });
      time.advance(11_000);
      assert.equal(frames.length, 300);
      assert.deepEqual(
        frames.map((f) => f.index),
        Array.from({ length: 300 }, (_, i) => i),
      );
      // Each frame comes at or after its due time, and never later than the
      // timer's own lateness plus the millisecond rounding of the wait.
      const boundNs = BigInt(Math.round((lateMs + 1) * 1e6));
      for (const { index, atNs } of frames) {
        assert.ok(atNs >= dueOf(index), `frame ${index} came early`);
        assert.ok(
          atNs - dueOf(index) <= boundNs,
          `frame ${index} is ${atNs - dueOf(index)} ns late`,
        );
      }
    });
  }
});

test('falling behind by more than a frame skips to the current slot, never bursts', async (t) => {
  // Frame 10 is due at 333.3 ms; its work decides where the next frame lands.
  const cases = [
    { name: 'late by less than a frame', stallMs: 40, next: 11, skipped: 0 },
    { name: 'late by two slots', stallMs: 100, next: 13, skipped: 2 },
    { name: 'late by a second', stallMs: 1000, next: 40, skipped: 29 },
  ];
  for (const { name, stallMs, next, skipped } of cases) {
    await t.test(name, () => {
      const { time, pacer, frames, dueOf } = pacedRun({
        workMs: (index) => (index === 10 ? stallMs : 0),
      });
      time.advance(3000);
      const indices = frames.map((f) => f.index);
      const at = indices.indexOf(10);
      assert.equal(indices[at + 1], next);
      assert.equal(pacer.skipped, skipped);
      // After the stall the frames are one per slot again, each in its slot.
      const after = frames.slice(at + 1);
      for (let i = 1; i < after.length; i++) {
        assert.equal(after[i].index, after[i - 1].index + 1);
        assert.ok(after[i].atNs >= dueOf(after[i].index));
        assert.ok(after[i].atNs < dueOf(after[i].index + 1), `frame ${after[i].index} is a burst`);
      }
      assert.equal(pacer.produced, frames.length);
    });
  }
});

test('a run of a fixed number of slots lasts exactly those slots', async () => {
  const { time, frames, done } = pacedRun({ slots: 90 });
  time.advance(5000);
  const summary = await done;
  assert.equal(frames.length, 90);
  assert.equal(frames[frames.length - 1].index, 89);
  assert.equal(summary.produced, 90);
  assert.equal(summary.skipped, 0);
  // Three seconds, give or take the millisecond rounding of the last wait.
  assert.ok(summary.elapsedNs >= 3_000_000_000n && summary.elapsedNs < 3_001_000_000n);
  assert.equal(time.pending, 0, 'a timer was left behind');
});

test('slots skipped at the end of a fixed run are counted, and nothing runs past it', async () => {
  const { time, frames, done } = pacedRun({ slots: 90, workMs: (i) => (i === 85 ? 1000 : 0) });
  time.advance(5000);
  const summary = await done;
  assert.equal(frames[frames.length - 1].index, 85);
  assert.equal(summary.produced + summary.skipped, 90);
});

test('stop ends the run at once and leaves no timer', async (t) => {
  await t.test('between frames', async () => {
    const { time, pacer, frames, done } = pacedRun();
    time.advance(500);
    const before = frames.length;
    pacer.stop();
    time.advance(500);
    assert.equal(frames.length, before);
    assert.equal((await done).produced, before);
    assert.equal(time.pending, 0);
  });
  await t.test('from inside a frame, which still counts', async () => {
    const time = new ManualTime();
    let frames = 0;
    const pacer = createPacer({
      clock: time,
      timers: time,
      onFrame: ({ index }) => {
        frames++;
        if (index === 5) pacer.stop();
      },
    });
    const done = pacer.run();
    time.advance(1000);
    assert.equal(frames, 6);
    assert.equal((await done).produced, 6);
    assert.equal(time.pending, 0);
  });
});

test('a frame that throws ends the run with its error', async () => {
  const time = new ManualTime();
  const pacer = createPacer({
    clock: time,
    timers: time,
    onFrame: ({ index }) => {
      if (index === 3) throw new Error('frame 3 failed');
    },
  });
  const done = pacer.run();
  time.advance(1000);
  await assert.rejects(done, /frame 3 failed/);
  assert.equal(pacer.produced, 3);
  assert.equal(time.pending, 0);
});

test('the wait is computed from the next due time, rounded up to whole milliseconds', () => {
  const time = new ManualTime();
  /** @type {number[]} */
  const delays = [];
  const timers = {
    setTimeout: (/** @type {() => void} */ callback, /** @type {number} */ delayMs) => {
      delays.push(delayMs);
      return time.setTimeout(callback, delayMs);
    },
    clearTimeout: time.clearTimeout,
  };
  createPacer({ clock: time, timers, onFrame: () => time.spend(5) }).run();
  time.advance(100);
  // Slots at 0, 33.3, 66.7 and 100 ms, 5 ms of work after each wake-up:
  // 28.3 ms to the first, then 27.7 ms twice (each woke 0.7 ms late).
  assert.deepEqual(delays.slice(0, 3), [29, 28, 28]);
});
