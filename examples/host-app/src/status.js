// @ts-check
'use strict';
// The live status of a streaming host: one line with the camera's status
// word, how the host's frames fare (the sink's state: stopped, streaming,
// reconnecting or stalled), the frames pushed, the bridge's delivered and
// dropped counts and the measured push rate.
//
// On a terminal the line is rewritten in place after every poll; anywhere
// else (a log file, a pipe) a plain line is written every few seconds so the
// log stays readable, and at once when the camera's state changes (it lost
// its extension and is reconnecting, say, or is back), so the log shows
// when. The bridge's figures come from getStatus, polled once a second with
// at most one query in flight.
//
// Runs on the JavaScript thread.

/** @typedef {import('./pacing').Clock} Clock */
/** @typedef {import('./pacing').Timers} Timers */
/** @typedef {typeof import('tovelin-camera-bridge')} Bridge */
/** @typedef {import('tovelin-camera-bridge').CameraStatus} CameraStatus */

/**
 * @typedef {object} StatusFigures
 * @property {string} state the camera's status word, as getStatus reports it
 * @property {string} sink how the host's frames fare, as getStatus reports it in sinkState
 * @property {number} pushed frames handed to pushFrame
 * @property {number} delivered frames the bridge put into the camera (framesReceived)
 * @property {number} dropped frames the bridge dropped (framesDropped)
 * @property {number} skipped frame slots the pacer passed over
 * @property {number | null} fps pushes per second over the last poll, null before one is known
 * @property {string} [reason] the bridge's sentence for the user, when it gives one
 */

/**
 * @param {StatusFigures} figures
 * @returns {string}
 */
function formatStatusLine({ state, sink, pushed, delivered, dropped, skipped, fps, reason }) {
  const parts = [
    state,
    sink,
    `pushed ${pushed}`,
    `delivered ${delivered}`,
    `dropped ${dropped}`,
  ];
  if (skipped > 0) parts.push(`skipped ${skipped}`);
  parts.push(fps === null ? '-- fps' : `${fps.toFixed(1)} fps`);
  if (reason) parts.push(reason);
  return parts.join(' | ');
}

const NANOSECONDS_PER_SECOND = 1e9;

/**
 * @param {object} options
 * @param {() => Promise<CameraStatus>} options.getStatus
 * @param {() => { pushed: number, skipped: number }} options.counters the host's own figures
 * @param {{ write(text: string): unknown, isTTY?: boolean }} options.stream
 * @param {Clock} options.clock
 * @param {Timers} options.timers
 * @param {number} [options.pollMs] how often getStatus is asked (default 1000)
 * @param {number} [options.lineEveryMs] how often a non-terminal gets a line (default 5000)
 */
function createStatusReporter({
  getStatus,
  counters,
  stream,
  clock,
  timers,
  pollMs = 1000,
  lineEveryMs = 5000,
}) {
  const terminal = Boolean(stream.isTTY);
  /** @type {CameraStatus | null} */
  let lastStatus = null;
  /** @type {number | null} */
  let fps = null;
  let rateFromNs = 0n;
  let rateFromPushed = 0;
  /** @type {bigint | null} */
  let lastLineNs = null;
  let lineOpen = false;
  /** @type {string | null} what the last line said about the camera's state */
  let lastState = null;
  let querying = false;
  let running = false;
  /** @type {unknown} */
  let timer = null;

  function figures() {
    const { pushed, skipped } = counters();
    return {
      state: lastStatus ? lastStatus.cameraStatus : 'unknown',
      sink: lastStatus ? lastStatus.sinkState : 'stopped',
      pushed,
      delivered: lastStatus ? lastStatus.framesReceived : 0,
      dropped: lastStatus ? lastStatus.framesDropped : 0,
      skipped,
      fps,
      reason: lastStatus ? lastStatus.reason : undefined,
    };
  }

  function measureRate() {
    const nowNs = clock.nowNs();
    const { pushed } = counters();
    const elapsedNs = Number(nowNs - rateFromNs);
    if (elapsedNs > 0) fps = ((pushed - rateFromPushed) * NANOSECONDS_PER_SECOND) / elapsedNs;
    rateFromNs = nowNs;
    rateFromPushed = pushed;
  }

  function show() {
    const line = formatStatusLine(figures());
    if (terminal) {
      // Back to the line's start, write it, and clear what a longer line left.
      stream.write(`\r${line}\x1b[K`);
      lineOpen = true;
      return;
    }
    const nowNs = clock.nowNs();
    const { state, sink, reason } = figures();
    const stateNow = `${state}|${sink}|${reason ?? ''}`;
    const changed = lastState !== null && stateNow !== lastState;
    if (changed || lastLineNs === null || Number(nowNs - lastLineNs) >= lineEveryMs * 1e6) {
      stream.write(`${line}\n`);
      lastLineNs = nowNs;
    }
    lastState = stateNow;
  }

  function poll() {
    timer = timers.setTimeout(poll, pollMs);
    measureRate();
    // A slow query is not stacked behind another; the next poll asks again.
    if (querying) return;
    querying = true;
    // A query that cannot even be queued throws at once; treat it as a failed one.
    new Promise((resolve) => resolve(getStatus())).then(
      (status) => {
        querying = false;
        if (!running) return;
        lastStatus = /** @type {CameraStatus} */ (status);
        show();
      },
      () => {
        // The figures shown stay those of the last answer; streaming goes on.
        querying = false;
        if (running) show();
      },
    );
  }

  return {
    start() {
      if (running) return;
      running = true;
      rateFromNs = clock.nowNs();
      rateFromPushed = counters().pushed;
      timer = timers.setTimeout(poll, pollMs);
    },
    /** Stops polling and ends the terminal line so later output starts clean. */
    stop() {
      running = false;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      if (lineOpen) stream.write('\n');
      lineOpen = false;
    },
    /** The last status the bridge reported, or null before the first answer. */
    get lastStatus() {
      return lastStatus;
    },
  };
}

module.exports = { formatStatusLine, createStatusReporter };
