// @ts-check
'use strict';
// Drift-free frame pacing. Frame slot n is due at start + n * 1000/fps ms on
// a monotonic clock; every wait is computed from the next slot's due time,
// never from "now plus one period", so timer lateness and the time spent
// rendering never add up over a long run.
//
// When the host falls more than one period behind (a garbage-collection pause,
// a stalled machine), the slots that have gone by are skipped and counted, and
// the latest slot that has come due is produced at once: the camera gets one
// current frame, never a burst of stale ones.
//
// Runs on the JavaScript thread; produces at most one frame per timer turn so
// signals and status polls get their turn between frames.

const NANOSECONDS_PER_SECOND = 1_000_000_000n;
const NANOSECONDS_PER_MILLISECOND = 1_000_000n;

/**
 * @typedef {object} Clock
 * @property {() => bigint} nowNs monotonic time in nanoseconds
 */

/**
 * @typedef {object} Timers
 * @property {(callback: () => void, delayMs: number) => unknown} setTimeout
 * @property {(handle: any) => void} clearTimeout
 */

/**
 * @typedef {object} FrameSlot
 * @property {number} index the slot number; frame n belongs to slot n
 * @property {bigint} dueNs when the slot was due on the monotonic clock
 * @property {bigint} nowNs when the frame is being produced
 */

/**
 * @typedef {object} PacingSummary
 * @property {number} produced frames handed to onFrame
 * @property {number} skipped slots passed over because the host fell behind
 * @property {bigint} elapsedNs time from the start to the end of the run
 */

/** @type {Clock} */
const monotonicClock = { nowNs: () => process.hrtime.bigint() };

/** @type {Timers} */
const nodeTimers = {
  setTimeout: (callback, delayMs) => setTimeout(callback, delayMs),
  clearTimeout: (handle) => clearTimeout(handle),
};

/**
 * @param {object} options
 * @param {(slot: FrameSlot) => void} options.onFrame produces one frame; a throw ends the run
 * @param {number} [options.fps] frames per second (default 30)
 * @param {number} [options.slots] the run ends when this many slots have gone by, produced
 *   or skipped (default: until stop())
 * @param {Clock} [options.clock]
 * @param {Timers} [options.timers]
 */
function createPacer({
  onFrame,
  fps = 30,
  slots = Infinity,
  clock = monotonicClock,
  timers = nodeTimers,
}) {
  if (!Number.isInteger(fps) || fps <= 0) throw new RangeError(`fps must be a positive integer`);
  const rate = BigInt(fps);
  let startNs = 0n;
  let next = 0;
  let produced = 0;
  let skipped = 0;
  /** @type {unknown} */
  let timer = null;
  let running = false;
  let producing = false;
  /** @type {(summary: PacingSummary) => void} */
  let resolveRun = () => {};
  /** @type {(error: unknown) => void} */
  let rejectRun = () => {};

  /** @param {number} slot */
  const dueNs = (slot) => startNs + (BigInt(slot) * NANOSECONDS_PER_SECOND) / rate;
  // The latest slot whose due time is not after `nowNs`.
  /** @param {bigint} nowNs */
  const slotAt = (nowNs) => Number(((nowNs - startNs) * rate) / NANOSECONDS_PER_SECOND);

  function summary() {
    return { produced, skipped, elapsedNs: clock.nowNs() - startNs };
  }

  function finish() {
    running = false;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    resolveRun(summary());
  }

  function schedule() {
    const waitNs = dueNs(next) - clock.nowNs();
    // Round up: waking a little late is harmless, waking early costs a turn.
    const delayMs =
      waitNs > 0n
        ? Number((waitNs + NANOSECONDS_PER_MILLISECOND - 1n) / NANOSECONDS_PER_MILLISECOND)
        : 0;
    timer = timers.setTimeout(tick, delayMs);
  }

  function tick() {
    timer = null;
    if (!running) return;
    const nowNs = clock.nowNs();
    if (nowNs < dueNs(next)) {
      schedule();
      return;
    }
    // A fixed run ends when the slot after its last one comes due, so it
    // lasts exactly its number of slots.
    if (next >= slots) {
      finish();
      return;
    }
    if (nowNs >= dueNs(next + 1)) {
      const latest = Math.min(slotAt(nowNs), slots);
      skipped += latest - next;
      next = latest;
      if (next >= slots) {
        finish();
        return;
      }
    }
    producing = true;
    try {
      onFrame({ index: next, dueNs: dueNs(next), nowNs });
    } catch (error) {
      running = false;
      rejectRun(error);
      return;
    } finally {
      producing = false;
    }
    produced++;
    next++;
    // stop() from inside onFrame leaves the finishing to us, so the frame it
    // interrupted is still counted.
    if (!running) finish();
    else schedule();
  }

  return {
    /**
     * Starts producing frames; slot 0 is due now.
     * @returns {Promise<PacingSummary>} settles when the run ends: after the
     *   last slot, on stop(), or rejected with what onFrame threw
     */
    run() {
      if (running) throw new Error('the pacer is already running');
      startNs = clock.nowNs();
      next = 0;
      produced = 0;
      skipped = 0;
      running = true;
      return new Promise((resolve, reject) => {
        resolveRun = resolve;
        rejectRun = reject;
        if (slots <= 0) finish();
        else tick();
      });
    },
    /** Ends the run; no frame is produced after this returns. */
    stop() {
      if (!running) return;
      running = false;
      if (!producing) finish();
    },
    /** Figures so far, for a live display. */
    get produced() {
      return produced;
    },
    get skipped() {
      return skipped;
    },
  };
}

/** @typedef {ReturnType<typeof createPacer>} Pacer */

module.exports = { createPacer, monotonicClock, nodeTimers };
