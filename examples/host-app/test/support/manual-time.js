// @ts-check
'use strict';
// A monotonic clock and timers that move only when a test says so. Timers
// fire in due order, each at its own due time, so a test sees exactly the
// wake-ups real time would give. `lateMs` makes every timer fire that much
// after its due time, as a busy event loop does.

class ManualTime {
  /** @param {{ startNs?: bigint, lateMs?: number }} [options] */
  constructor({ startNs = 5_000_000_000n, lateMs = 0 } = {}) {
    this.now = startNs;
    this.lateNs = BigInt(Math.round(lateMs * 1e6));
    /** @type {Array<{ dueNs: bigint, order: number, callback: () => void }>} */
    this.timers = [];
    this.order = 0;
    this.nowNs = () => this.now;
    /** @type {(callback: () => void, delayMs: number) => unknown} */
    this.setTimeout = (callback, delayMs) => {
      const timer = {
        dueNs: this.now + BigInt(Math.round(Math.max(0, delayMs) * 1e6)) + this.lateNs,
        order: this.order++,
        callback,
      };
      this.timers.push(timer);
      return timer;
    };
    /** @type {(handle: any) => void} */
    this.clearTimeout = (handle) => {
      this.timers = this.timers.filter((timer) => timer !== handle);
    };
  }

  get pending() {
    return this.timers.length;
  }

  /** Time passing inside a callback (work being done): no timer fires. */
  /** @param {number} ms */
  spend(ms) {
    this.now += BigInt(Math.round(ms * 1e6));
  }

  /** Fires the earliest timer, moving the clock to its due time; false when none is left. */
  fireNext() {
    if (this.timers.length === 0) return false;
    this.timers.sort((a, b) =>
      a.dueNs === b.dueNs ? a.order - b.order : a.dueNs < b.dueNs ? -1 : 1,
    );
    const timer = /** @type {NonNullable<ManualTime['timers'][number]>} */ (this.timers.shift());
    if (timer.dueNs > this.now) this.now = timer.dueNs;
    timer.callback();
    return true;
  }

  /** Fires every timer due within the next `ms`, then moves the clock to that point. */
  /** @param {number} ms */
  advance(ms) {
    const targetNs = this.now + BigInt(Math.round(ms * 1e6));
    for (;;) {
      const earliest = this.timers.reduce(
        (due, timer) => (timer.dueNs < due ? timer.dueNs : due),
        targetNs + 1n,
      );
      if (earliest > targetNs) break;
      this.fireNext();
    }
    if (this.now < targetNs) this.now = targetNs;
  }

  /**
   * Drives an asynchronous run to its end: lets promise callbacks settle,
   * then fires the next timer, until `promise` settles.
   * @template T
   * @param {Promise<T>} promise
   * @param {{ maxTimers?: number }} [options]
   * @returns {Promise<T>}
   */
  async runUntilSettled(promise, { maxTimers = 1_000_000 } = {}) {
    let settled = false;
    promise.then(
      () => (settled = true),
      () => (settled = true),
    );
    for (let fired = 0; ; fired++) {
      await new Promise((resolve) => setImmediate(resolve));
      if (settled) return promise;
      if (fired >= maxTimers) throw new Error(`still running after ${maxTimers} timers`);
      if (!this.fireNext()) throw new Error('the run waits, but no timer is pending');
    }
  }
}

module.exports = { ManualTime };
