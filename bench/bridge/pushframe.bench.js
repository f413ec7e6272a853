#!/usr/bin/env node
'use strict';
// pushFrame's cost per call against a running simulated machine (camerad,
// the camera extension and camera-viewer as a client), at 30 fps and flat
// out, as a ratio to copying one 3,686,400-byte ArrayBuffer in the same
// process and run. Target: at most 1.2x at 30 fps.
//
//   node bench/bridge/pushframe.bench.js      (TOVELIN_BUILD_DIR picks the build)
//
// The parent starts the machine; a child with the machine's environment
// loads the bridge and measures, so both figures come from one process.
const { fork } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { frame: FRAME } = require('../../tests/support/identity');

const FRAME_BYTES = FRAME.bytes;
const TARGET_RATIO = 1.2;

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summarise(samplesUs) {
  const sorted = [...samplesUs].sort((a, b) => a - b);
  return { median: quantile(sorted, 0.5), p90: quantile(sorted, 0.9), n: sorted.length };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function measure() {
  const bridge = require('../../bridge/index.js');
  const config = { width: FRAME.width, height: FRAME.height, fps: FRAME.fps, pixelFormat: 'bgra' };
  const source = new ArrayBuffer(FRAME_BYTES);
  new Uint8Array(source).fill(0x5a);
  const frame = { width: FRAME.width, height: FRAME.height, fps: FRAME.fps, timestampUs: 0, data: source };
  const timed = (fn) => {
    const start = process.hrtime.bigint();
    fn();
    return Number(process.hrtime.bigint() - start) / 1000;
  };
  // The baseline: one ArrayBuffer copied into another, already touched.
  const target = new Uint8Array(new ArrayBuffer(FRAME_BYTES));
  const sourceView = new Uint8Array(source);
  const copyOnce = () => target.set(sourceView);

  bridge.prepare(config);
  bridge.start(config);
  // Warm-up: the surfaces recycle once every process has let go of them.
  for (let i = 0; i < 30; i++) {
    bridge.pushFrame(frame);
    copyOnce();
    await sleep(33);
  }

  // At 30 fps the caches and the processor cool down between ticks, which
  // costs a copy as much as anything pushFrame does; so the baseline copy
  // runs on the same schedule, on alternate ticks.
  bridge.stop();
  bridge.start(config);
  const paced = [];
  const pacedCopy = [];
  const begin = performance.now();
  for (let k = 0; k < 600; k++) {
    const wait = begin + (k * 1000) / FRAME.fps - performance.now();
    if (wait > 0) await sleep(wait);
    if (k % 2 === 0) {
      pacedCopy.push(timed(copyOnce));
    } else {
      frame.timestampUs = k;
      paced.push(timed(() => bridge.pushFrame(frame)));
    }
  }
  const pacedStatus = await bridge.getStatus();

  // Flat out: back to back. Most calls find a frame in flight and return at
  // once; the delivered ones are the slowest, so their figures are those of
  // the slowest `delivered` calls. The baseline is the copy in a tight loop.
  const hotCopy = [];
  for (let i = 0; i < 300; i++) hotCopy.push(timed(copyOnce));
  // Flat out, several surfaces are in use along the road (queued, being
  // forwarded, being shown), so each frame lands in a destination that is
  // cold in the cache; this copy into four rotating buffers shows that cost.
  const rotating = Array.from({ length: 4 }, () => new Uint8Array(new ArrayBuffer(FRAME_BYTES)).fill(1));
  const rotatingCopy = [];
  for (let i = 0; i < 300; i++) rotatingCopy.push(timed(() => rotating[i % 4].set(sourceView)));
  bridge.stop();
  bridge.start(config);
  const flat = [];
  const flatBegin = performance.now();
  while (performance.now() - flatBegin < 3000) {
    flat.push(timed(() => bridge.pushFrame(frame)));
    // Yield now and then so the status and the device's callbacks keep up.
    if (flat.length % 64 === 0) await new Promise(setImmediate);
  }
  const flatSeconds = (performance.now() - flatBegin) / 1000;
  const flatStatus = await bridge.getStatus();
  bridge.cleanup();
  const deliveredCalls = [...flat].sort((a, b) => b - a).slice(0, flatStatus.framesReceived);

  return {
    pacedCopy: summarise(pacedCopy),
    paced: { ...summarise(paced), delivered: pacedStatus.framesReceived, dropped: pacedStatus.framesDropped },
    hotCopy: summarise(hotCopy),
    rotatingCopy: summarise(rotatingCopy),
    flatDelivered: summarise(deliveredCalls),
    flat: {
      ...summarise(flat),
      delivered: flatStatus.framesReceived,
      dropped: flatStatus.framesDropped,
      deliveredPerSecond: flatStatus.framesReceived / flatSeconds,
    },
  };
}

function printTable(result) {
  const us = (v) => `${v.toFixed(1)} us`;
  const ratio = (v, base) => `${(v / base.median).toFixed(2)}x`;
  const { pacedCopy, paced, hotCopy, rotatingCopy, flatDelivered, flat } = result;
  const rows = [
    ['', 'median', 'p90', 'vs copy', 'calls'],
    ['copy 3,686,400 bytes, 30 fps ticks', us(pacedCopy.median), us(pacedCopy.p90), '1.00x', String(pacedCopy.n)],
    ['pushFrame, 30 fps ticks', us(paced.median), us(paced.p90), ratio(paced.median, pacedCopy), `${paced.n} (${paced.delivered} delivered, ${paced.dropped} dropped)`],
    ['copy 3,686,400 bytes, back to back', us(hotCopy.median), us(hotCopy.p90), '1.00x', String(hotCopy.n)],
    ['pushFrame flat out, delivered calls', us(flatDelivered.median), us(flatDelivered.p90), ratio(flatDelivered.median, hotCopy), `${flat.delivered} (${flat.deliveredPerSecond.toFixed(0)}/s)`],
    ['  same, against a copy into 4 rotating buffers', us(rotatingCopy.median), us(rotatingCopy.p90), ratio(flatDelivered.median, rotatingCopy), String(rotatingCopy.n)],
    ['pushFrame flat out, every call', us(flat.median), us(flat.p90), ratio(flat.median, hotCopy), `${flat.n} (${flat.dropped} dropped: one in flight)`],
  ];
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  console.log('\npushFrame against a simulated machine (camerad, extension, camera-viewer)');
  for (const row of rows) console.log('  ' + row.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  '));
  const pacedRatio = paced.median / pacedCopy.median;
  const flatRatio = flatDelivered.median / hotCopy.median;
  const verdict = (r) => `${r.toFixed(2)}x ${r <= TARGET_RATIO ? 'met' : 'MISSED'}`;
  console.log(`  target at most ${TARGET_RATIO}x: at 30 fps ${verdict(pacedRatio)}; flat out ${verdict(flatRatio)}`);
  console.log(JSON.stringify({ benchmark: 'pushframe', ...result, pacedRatio, flatRatio, target: TARGET_RATIO }));
}

async function main() {
  const { SimulatedMachine } = require('../../tests/support/simulated-machine');
  const { installApp } = require('../../bridge/test/support/machine');
  const identity = require('../../tests/support/identity');
  const machine = await SimulatedMachine.start(null);
  try {
    // Only the host application may start the sink: the measuring process
    // runs in the installed bundle's runtime, as that application.
    const bundle = installApp(machine);
    const runtime = path.join(machine.root, bundle, 'Contents', 'MacOS', identity.hostApplicationExecutable ?? '');
    await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '60']);
    await viewer.waitForLine('camera-viewer: streaming', { stream: 'stderr', timeoutMs: 15000 });
    const child = fork(__filename, ['--measure'], {
      env: { ...process.env, CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, TOVELIN_MAIN_BUNDLE: bundle },
      execPath: fs.existsSync(runtime) ? runtime : process.execPath,
      serialization: 'advanced',
    });
    const result = await new Promise((resolve, reject) => {
      child.once('message', resolve);
      child.once('exit', (code) => reject(new Error(`the measuring process ended (${code}) without a result`)));
    });
    printTable(result);
  } finally {
    await machine.stop();
  }
}

if (process.argv.includes('--measure')) {
  measure().then(
    (result) => {
      process.send(result);
      process.disconnect();
    },
    (error) => {
      console.error(error);
      process.exit(1);
    },
  );
} else {
  main().catch((error) => {
    console.error(`pushframe bench: ${error.message}`);
    process.exit(1);
  });
}
