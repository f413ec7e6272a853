// @ts-check
'use strict';
// A stand-in for the bridge package with the same eight functions, for
// driving the host's call sequence without the native module. It follows the
// bridge's visible rules: frames count only while started, the counters reset
// on start and survive stop and cleanup, install never throws.

const CAMERA = 'Tovelin Camera';
const REASONS = {
  'activation-requested': `${CAMERA} is being enabled and will connect automatically.`,
  'activation-completed': `${CAMERA} is being enabled and will connect automatically.`,
  'awaiting-user-approval': `Allow ${CAMERA} in System Settings; it will connect automatically.`,
};

/**
 * @typedef {object} FakeOptions
 * @property {boolean} [installed] macOS lists the camera from the start
 * @property {boolean} [supported]
 * @property {boolean} [toolAvailable]
 * @property {import('tovelin-camera-bridge').ActivationResult} [installResult]
 * @property {string[]} [afterInstall] the status word of each query after install();
 *   "active" lists the camera; the last word stays
 * @property {Record<string, string>} [messages] a stored message for a status word
 * @property {number} [prepareFailures] how many prepare calls fail on the device first
 * @property {Error} [startError]
 * @property {Error} [stopError]
 * @property {{ at: number, error: Error }} [pushFailure] the push with this number throws
 * @property {number} [dropEvery] every n-th push is dropped (back-pressure)
 * @property {boolean} [statusFails] every getStatus rejects
 * @property {(pushNumber: number) => void} [onPush] called after each push
 */

/** @param {FakeOptions} [options] */
function createFakeBridge(options = {}) {
  const {
    supported = true,
    toolAvailable = true,
    installResult = /** @type {import('tovelin-camera-bridge').ActivationResult} */ ({ ok: true }),
    afterInstall = ['activation-requested', 'active'],
    messages = {},
    dropEvery = 0,
  } = options;
  let installed = options.installed ?? false;
  let word = 'unknown';
  let installCalled = false;
  let step = 0;
  let prepareFailures = options.prepareFailures ?? 0;
  let open = false;
  let started = false;
  let received = 0;
  let dropped = 0;
  let pushes = 0;
  /** @type {string[]} */
  const calls = [];
  /** @type {import('tovelin-camera-bridge').CameraFrame[]} */
  const frames = [];

  /** @param {unknown} config */
  function checkConfig(config) {
    const { width, height, fps, pixelFormat } = /** @type {any} */ (config);
    if (
      width !== 1280 ||
      height !== 720 ||
      fps !== 30 ||
      String(pixelFormat).toLowerCase() !== 'bgra'
    ) {
      throw new RangeError(`${CAMERA} requires 1280x720 BGRA at 30 fps.`);
    }
  }

  const bridge = {
    calls,
    frames,
    get open() {
      return open;
    },
    get started() {
      return started;
    },
    async getStatus() {
      calls.push('getStatus');
      if (options.statusFails) throw new Error(`${CAMERA} status discovery failed.`);
      if (installCalled) {
        word = afterInstall[Math.min(step, afterInstall.length - 1)];
        step++;
        if (word === 'active') installed = true;
      }
      const cameraStatus = installed ? 'active' : word;
      const message = messages[word] ?? '';
      /** @type {Record<string, unknown>} */
      const status = {
        supported,
        toolAvailable,
        installed,
        sourceRegistered: installed,
        producerRunning: started,
        streaming: started,
        extensionResponsive: true,
        queueCount: 0,
        queueCapacity: open ? 1 : 0,
        deviceName: CAMERA,
        cameraStatus,
        framesReceived: received,
        framesDropped: dropped,
        width: 1280,
        height: 720,
        fps: 30,
        sinkState: started ? 'streaming' : 'stopped',
      };
      const reason =
        message ||
        (!supported ? `${CAMERA} requires Apple Silicon and macOS 13 or newer.` : '') ||
        (!toolAvailable ? `${CAMERA} Extension is missing from this app bundle.` : '') ||
        /** @type {Record<string, string>} */ (REASONS)[cameraStatus];
      if (reason) status.reason = reason;
      return /** @type {any} */ (status);
    },
    install() {
      calls.push('install');
      if (installResult.ok) installCalled = true;
      return installResult;
    },
    /** @returns {import('tovelin-camera-bridge').ActivationResult} */
    uninstall() {
      calls.push('uninstall');
      open = false;
      started = false;
      return { ok: true };
    },
    /** @param {unknown} config */
    prepare(config) {
      calls.push('prepare');
      checkConfig(config);
      if (prepareFailures > 0) {
        prepareFailures--;
        throw new Error(`${CAMERA} sink stream was not found.`);
      }
      open = true;
    },
    /** @param {unknown} config */
    start(config) {
      calls.push('start');
      checkConfig(config);
      if (options.startError) throw options.startError;
      open = true;
      if (!started) {
        started = true;
        received = 0;
        dropped = 0;
      }
    },
    /** @param {any} frame */
    pushFrame(frame) {
      calls.push('pushFrame');
      pushes++;
      if (options.pushFailure && options.pushFailure.at === pushes) throw options.pushFailure.error;
      frames.push({ ...frame });
      if (!started || (dropEvery > 0 && pushes % dropEvery === 0)) dropped++;
      else received++;
      if (options.onPush) options.onPush(pushes);
    },
    stop() {
      calls.push('stop');
      if (started && options.stopError) throw options.stopError;
      started = false;
    },
    cleanup() {
      calls.push('cleanup');
      started = false;
      open = false;
    },
  };
  return bridge;
}

/**
 * The calls with each run of repeats folded into one entry, e.g.
 * ['getStatus', 'install', 'getStatus x3', ...].
 * @param {string[]} calls
 */
function foldCalls(calls) {
  /** @type {Array<[string, number]>} */
  const runs = [];
  for (const call of calls) {
    const last = runs[runs.length - 1];
    if (last && last[0] === call) last[1]++;
    else runs.push([call, 1]);
  }
  return runs.map(([call, count]) => (count === 1 ? call : `${call} x${count}`));
}

module.exports = { createFakeBridge, foldCalls, CAMERA };
