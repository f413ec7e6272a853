#!/usr/bin/env node
// @ts-check
'use strict';
// The host application: makes sure the camera is installed, waits for macOS
// to show it, then feeds it a rendered test picture at 30 frames per second
// until the time is up or the user stops it, and always leaves the camera's
// sink stopped and closed on the way out.
//
//   node src/main.js [--seconds N] [--wait-seconds N] [--json]
//
// Runs on the JavaScript thread; everything that waits does so on timers, so
// Ctrl-C and SIGTERM are handled at any point.

const { parseArgs } = require('node:util');
const { createRenderer, WIDTH, HEIGHT } = require('./render');
const { createPacer, monotonicClock, nodeTimers } = require('./pacing');
const { createStatusReporter } = require('./status');

/** @typedef {typeof import('tovelin-camera-bridge')} Bridge */
/** @typedef {import('tovelin-camera-bridge').CameraStatus} CameraStatus */
/** @typedef {import('./pacing').Clock} Clock */
/** @typedef {import('./pacing').Timers} Timers */
/** @typedef {{ write(text: string): unknown, isTTY?: boolean }} Output */
/**
 * @typedef {object} Signals
 * @property {(name: 'SIGINT' | 'SIGTERM', listener: () => void) => unknown} on
 * @property {(name: 'SIGINT' | 'SIGTERM', listener: () => void) => unknown} off
 */

const FPS = 30;
const CAMERA_CONFIG = Object.freeze({
  width: WIDTH,
  height: HEIGHT,
  fps: FPS,
  pixelFormat: 'bgra',
});
const STATUS_POLL_MS = 250;
// Activation words that end a request for good: waiting longer cannot help.
const FINAL_FAILURE_WORDS = new Set(['error', 'restart-required']);
const SIGNAL_EXIT_CODES = { SIGINT: 130, SIGTERM: 143 };

const USAGE = `usage: host-app [--seconds N] [--wait-seconds N] [--json]

Installs the camera when needed, waits for it to appear, and streams a test
picture into it at ${FPS} fps.

  --seconds N        stream for N seconds (default: until Ctrl-C)
  --wait-seconds N   give up when the camera has not appeared after N seconds (default 30)
  --json             print a one-line JSON summary on stdout at the end;
                     progress then goes to stderr
  --help             show this text
`;

class UsageError extends Error {}

/**
 * @typedef {object} Options
 * @property {number | null} seconds how long to stream; null streams until a signal
 * @property {number} waitSeconds how long to wait for the camera to appear
 * @property {boolean} json
 * @property {boolean} help
 */

/**
 * @param {string[]} argv the arguments after the script's name
 * @returns {Options}
 */
function parseOptions(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: {
        seconds: { type: 'string' },
        'wait-seconds': { type: 'string' },
        json: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
      },
      strict: true,
      allowPositionals: false,
    }).values;
  } catch (error) {
    throw new UsageError(error instanceof Error ? error.message : String(error));
  }
  /** @param {string} name @param {string | undefined} text @param {number | null} fallback */
  const seconds = (name, text, fallback) => {
    if (text === undefined) return fallback;
    const value = Number(text);
    if (text.trim() === '' || !Number.isFinite(value) || value <= 0) {
      throw new UsageError(`--${name} needs a positive number of seconds, not "${text}"`);
    }
    return value;
  };
  return {
    seconds: seconds('seconds', parsed.seconds, null),
    waitSeconds: seconds('wait-seconds', parsed['wait-seconds'], 30) ?? 30,
    json: parsed.json ?? false,
    help: parsed.help ?? false,
  };
}

/** @param {unknown} error */
const messageOf = (error) => (error instanceof Error ? error.message : String(error));

/**
 * @param {CameraStatus} status
 * @returns {string}
 */
function describeCamera(status) {
  return status.reason
    ? `${status.deviceName}: ${status.cameraStatus} (${status.reason})`
    : `${status.deviceName}: ${status.cameraStatus}`;
}

/**
 * Ctrl-C and SIGTERM for one run: the first one wins, wakes whatever waits
 * and stops the pacer; later ones change nothing.
 */
class Interruption {
  /** @param {Signals} signals */
  constructor(signals) {
    this.signals = signals;
    /** @type {'SIGINT' | 'SIGTERM' | null} */
    this.signal = null;
    /** @type {Set<() => void>} */
    this.listeners = new Set();
    this.onSigint = () => this.raise('SIGINT');
    this.onSigterm = () => this.raise('SIGTERM');
    signals.on('SIGINT', this.onSigint);
    signals.on('SIGTERM', this.onSigterm);
  }

  /** @param {'SIGINT' | 'SIGTERM'} signal */
  raise(signal) {
    if (this.signal) return;
    this.signal = signal;
    for (const listener of this.listeners) listener();
  }

  /** @param {() => void} listener called once, when the first signal arrives */
  whenRaised(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The exit code of a run that was interrupted before it could stream. */
  get exitCode() {
    return this.signal ? SIGNAL_EXIT_CODES[this.signal] : 0;
  }

  dispose() {
    this.signals.off('SIGINT', this.onSigint);
    this.signals.off('SIGTERM', this.onSigterm);
  }
}

/** A failure that ends the run with a message and exit code 1. */
class HostFailure extends Error {}

/**
 * @typedef {object} RunContext
 * @property {Bridge} bridge
 * @property {Options} options
 * @property {Clock} clock
 * @property {Timers} timers
 * @property {() => number} wallClock
 * @property {Output} out
 * @property {Output} log where progress goes: stdout, or stderr under --json
 * @property {Interruption} interruption
 */

/**
 * Waits `ms` on the timers, or less when a signal arrives.
 * @param {RunContext} context @param {number} ms
 */
function sleep({ timers, interruption }, ms) {
  return new Promise((resolve) => {
    const done = () => {
      timers.clearTimeout(timer);
      forget();
      resolve(undefined);
    };
    const timer = timers.setTimeout(done, ms);
    const forget = interruption.whenRaised(done);
  });
}

/** @param {Clock} clock */
const nowMs = (clock) => Number(clock.nowNs() / 1_000_000n);

/**
 * @param {Bridge} bridge
 * @returns {Promise<CameraStatus>}
 */
async function queryStatus(bridge) {
  try {
    return await bridge.getStatus();
  } catch (error) {
    throw new HostFailure(`could not read the camera status: ${messageOf(error)}`);
  }
}

/**
 * Installs the camera when macOS does not list it yet and waits until it
 * does, showing each step of the activation once, as the user sees it.
 * Resolves to the status that lists the camera, or null when interrupted.
 *
 * @param {RunContext} context
 * @param {CameraStatus} status the status read before anything was done
 * @param {number} deadlineMs when waiting gives up, on the monotonic clock
 * @returns {Promise<CameraStatus | null>}
 */
async function ensureInstalled(context, status, deadlineMs) {
  const { bridge, options, clock, log, interruption } = context;
  if (status.installed) {
    log.write(`${describeCamera(status)}\n`);
    return status;
  }
  if (interruption.signal) return null;
  if (!status.toolAvailable) {
    throw new HostFailure(status.reason ?? `${status.deviceName} is missing from this app bundle.`);
  }
  log.write(`${status.deviceName} is not installed; asking macOS to activate it.\n`);
  const result = bridge.install();
  if (!result.ok) {
    throw new HostFailure(result.error ?? `${status.deviceName} could not be installed.`);
  }
  let shown = '';
  for (let polls = 0; ; polls++) {
    const line = describeCamera(status);
    if (line !== shown) log.write(`${line}\n`);
    shown = line;
    if (status.installed) return status;
    // The status read before install() still shows the word from before it.
    if (polls > 0 && FINAL_FAILURE_WORDS.has(status.cameraStatus)) {
      throw new HostFailure(status.reason || `${status.deviceName}: ${status.cameraStatus}.`);
    }
    if (nowMs(clock) >= deadlineMs) {
      throw new HostFailure(
        `${status.deviceName} did not appear within ${options.waitSeconds} s; ` +
          `last status: ${status.cameraStatus}.`,
      );
    }
    await sleep(context, STATUS_POLL_MS);
    if (interruption.signal) return null;
    status = await queryStatus(bridge);
  }
}

/**
 * Opens the camera's sink. The camera can be listed a moment before its sink
 * stream can be opened, so an open that fails on the device is tried again
 * until the wait runs out; a refused configuration is not.
 * Resolves to false when interrupted.
 *
 * @param {RunContext} context @param {number} deadlineMs
 */
async function prepareCamera(context, deadlineMs) {
  const { bridge, clock, interruption } = context;
  for (;;) {
    try {
      bridge.prepare(CAMERA_CONFIG);
      return true;
    } catch (error) {
      if (error instanceof TypeError || error instanceof RangeError) throw error;
      if (nowMs(clock) >= deadlineMs) throw error;
    }
    await sleep(context, STATUS_POLL_MS);
    if (interruption.signal) return false;
  }
}

/**
 * @typedef {object} StreamSummary
 * @property {number} pushed frames handed to pushFrame
 * @property {number} delivered the bridge's framesReceived at the end
 * @property {number} dropped the bridge's framesDropped at the end
 * @property {number} skipped frame slots the pacer passed over
 * @property {number} seconds how long the stream ran
 * @property {number} fps pushed frames per second over the run
 */

/**
 * Starts the sink and pushes frames until the run ends. Whatever happens,
 * the sink is stopped and closed before this returns.
 *
 * @param {RunContext} context @param {string} cameraName
 * @returns {Promise<{ summary: StreamSummary | null, failure: string | null }>}
 */
async function streamFrames(context, cameraName) {
  const { bridge, options, clock, timers, wallClock, log, interruption } = context;
  let pushed = 0;
  /** @type {string | null} */
  let failure = null;
  /** @type {import('./pacing').Pacer | null} */
  let pacer = null;
  /** @type {ReturnType<typeof createStatusReporter> | null} */
  let reporter = null;
  let startNs = 0n;
  let endNs = 0n;
  /** @type {CameraStatus | null} */
  let finalStatus = null;
  try {
    try {
      bridge.start(CAMERA_CONFIG);
    } catch (error) {
      throw new HostFailure(`${cameraName} could not start: ${messageOf(error)}`);
    }
    const renderer = createRenderer();
    // One frame object and one buffer for the whole run: pushFrame copies the
    // pixels before it returns.
    const frame = { width: WIDTH, height: HEIGHT, fps: FPS, timestampUs: 0, data: renderer.data };
    const activePacer = createPacer({
      fps: FPS,
      slots: options.seconds === null ? Infinity : Math.round(options.seconds * FPS),
      clock,
      timers,
      onFrame: (slot) => {
        renderer.render(slot.index, wallClock());
        frame.timestampUs = Number(slot.nowNs / 1000n);
        bridge.pushFrame(frame);
        pushed++;
      },
    });
    pacer = activePacer;
    reporter = createStatusReporter({
      getStatus: () => bridge.getStatus(),
      counters: () => ({ pushed, skipped: activePacer.skipped }),
      stream: log,
      clock,
      timers,
    });
    if (!interruption.signal) {
      log.write(
        `Streaming ${WIDTH}x${HEIGHT} at ${FPS} fps into ${cameraName} ` +
          (options.seconds === null ? 'until Ctrl-C.\n' : `for ${options.seconds} s.\n`),
      );
      const forget = interruption.whenRaised(() => activePacer.stop());
      reporter.start();
      startNs = clock.nowNs();
      try {
        await activePacer.run();
      } finally {
        endNs = clock.nowNs();
        forget();
      }
    }
  } catch (error) {
    failure =
      error instanceof HostFailure ? error.message : `${cameraName} stopped: ${messageOf(error)}`;
  } finally {
    if (reporter) reporter.stop();
    // A failing stop must not keep the sink open: cleanup runs regardless.
    try {
      bridge.stop();
    } catch (error) {
      failure = failure ?? `${cameraName} did not stop cleanly: ${messageOf(error)}`;
    }
    if (startNs !== 0n) {
      const lastPolled = reporter ? reporter.lastStatus : null;
      finalStatus = await queryStatus(bridge).catch(() => lastPolled);
    }
    bridge.cleanup();
  }
  if (!pacer || startNs === 0n) return { summary: null, failure };
  const seconds = Number(endNs - startNs) / 1e9;
  return {
    failure,
    summary: {
      pushed,
      delivered: finalStatus ? finalStatus.framesReceived : 0,
      dropped: finalStatus ? finalStatus.framesDropped : 0,
      skipped: pacer.skipped,
      seconds: Math.round(seconds * 1000) / 1000,
      fps: seconds > 0 ? Math.round((pushed / seconds) * 100) / 100 : 0,
    },
  };
}

/**
 * One run of the host: the usual call sequence from the first getStatus to
 * the final cleanup. Resolves to the process's exit code: 0 when the stream
 * ended by time or by a signal, 1 on a failure, 130 or 143 when a signal
 * came before streaming began.
 *
 * @param {object} deps
 * @param {Bridge} deps.bridge
 * @param {Options} deps.options
 * @param {Clock} deps.clock monotonic time for pacing, waiting and rates
 * @param {Timers} deps.timers
 * @param {() => number} deps.wallClock milliseconds since the epoch, for the picture's clock
 * @param {Output} deps.out standard output
 * @param {Output} deps.err standard error
 * @param {Signals} deps.signals where SIGINT and SIGTERM arrive
 * @returns {Promise<number>}
 */
async function run({ bridge, options, clock, timers, wallClock, out, err, signals }) {
  const interruption = new Interruption(signals);
  /** @type {RunContext} */
  const context = {
    bridge,
    options,
    clock,
    timers,
    wallClock,
    out,
    log: options.json ? err : out,
    interruption,
  };
  /** @param {string} text */
  const fail = (text) => {
    err.write(`host-app: ${text}\n`);
    return 1;
  };
  try {
    const initial = await queryStatus(bridge);
    if (!initial.supported) {
      return fail(initial.reason ?? `${initial.deviceName} is not supported on this Mac.`);
    }
    const deadlineMs = nowMs(clock) + options.waitSeconds * 1000;
    const status = await ensureInstalled(context, initial, deadlineMs);
    if (!status || interruption.signal) return interruption.exitCode;
    let prepared;
    try {
      prepared = await prepareCamera(context, deadlineMs);
    } catch (error) {
      bridge.cleanup();
      return fail(`${status.deviceName} could not be opened: ${messageOf(error)}`);
    }
    if (!prepared) {
      bridge.cleanup();
      return interruption.exitCode;
    }

    const { summary, failure } = await streamFrames(context, status.deviceName);
    if (summary) {
      context.log.write(
        `Pushed ${summary.pushed} frames in ${summary.seconds} s (${summary.fps} fps): ` +
          `${summary.delivered} delivered, ${summary.dropped} dropped, ` +
          `${summary.skipped} skipped.\n`,
      );
      if (options.json) out.write(`${JSON.stringify(summary)}\n`);
    }
    if (failure) return fail(failure);
    return summary ? 0 : interruption.exitCode;
  } catch (error) {
    if (error instanceof HostFailure) return fail(error.message);
    throw error;
  } finally {
    interruption.dispose();
  }
}

/**
 * The command line: parses the options, loads the bridge and runs.
 * @param {string[]} argv
 * @returns {Promise<number>}
 */
async function main(argv) {
  let options;
  try {
    options = parseOptions(argv);
  } catch (error) {
    process.stderr.write(`host-app: ${messageOf(error)}\n\n${USAGE}`);
    return 2;
  }
  if (options.help) {
    process.stdout.write(USAGE);
    return 0;
  }
  /** @type {Bridge} */
  let bridge;
  try {
    bridge = require('tovelin-camera-bridge');
  } catch (error) {
    process.stderr.write(`host-app: the camera bridge could not be loaded: ${messageOf(error)}\n`);
    return 1;
  }
  return run({
    bridge,
    options,
    clock: monotonicClock,
    timers: nodeTimers,
    wallClock: Date.now,
    out: process.stdout,
    err: process.stderr,
    signals: process,
  });
}

module.exports = { run, parseOptions, UsageError, CAMERA_CONFIG, USAGE };

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (error) => {
      process.stderr.write(`host-app: ${error instanceof Error ? error.stack : error}\n`);
      process.exit(1);
    },
  );
}
