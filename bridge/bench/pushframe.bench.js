#!/usr/bin/env node
'use strict';
// pushFrame's cost per call against a running simulated machine (camerad,
// the camera extension and camera-viewer as a client), at 30 fps and flat
// out, as a ratio to copying one 3,686,400-byte ArrayBuffer in the same
// process and run. Target: at most 1.3x at 30 fps.
//
//   node bridge/bench/pushframe.bench.js      (TOVELIN_BUILD_DIR picks the build)
//
// The parent starts the machine; a child with the machine's environment
// loads the bridge and measures, so both figures come from one process.
const { fork } = require('node:child_process');

const FRAME_BYTES = 1280 * 720 * 4;
const TARGET_RATIO = 1.3;

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summarise(samplesUs) {
  const sorted = [...samplesUs].sort((a, b) => a - b);
  return { median: quantile(sorted, 0.5), p90: quantile(sorted, 0.9), n: sorted.length };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function measure() {
  const bridge = require('../index.js');
  const config = { width: 1280, height: 720, fps: 30, pixelFormat: 'bgra' };
  const source = new ArrayBuffer(FRAME_BYTES);
  new Uint8Array(source).fill(0x5a);
  const frame = { width: 1280, height: 720, fps: 30, timestampUs: 0, data: source };
  const timed = (fn) => {
    const start = process.hrtime.bigint();
    fn();
    return Number(process.hrtime.bigint() - start) / 1000;
  };

  // The baseline: one ArrayBuffer copied into another, already touched.
  const target = new Uint8Array(new ArrayBuffer(FRAME_BYTES));
  const sourceView = new Uint8Array(source);
  for (let i = 0; i < 20; i++) target.set(sourceView);
  const copy = [];
  for (let i = 0; i < 300; i++) copy.push(timed(() => target.set(sourceView)));

  bridge.prepare(config);
  bridge.start(config);
  // Warm-up: the surfaces recycle once every process has let go of them.
  for (let i = 0; i < 30; i++) {
    bridge.pushFrame(frame);
    await sleep(33);
  }

  bridge.stop();
  bridge.start(config);
  const paced = [];
  const begin = performance.now();
  for (let k = 0; k < 300; k++) {
    const wait = begin + (k * 1000) / 30 - performance.now();
    if (wait > 0) await sleep(wait);
    frame.timestampUs = k;
    paced.push(timed(() => bridge.pushFrame(frame)));
  }
  const pacedStatus = await bridge.getStatus();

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

  return {
    copy: summarise(copy),
    paced: { ...summarise(paced), delivered: pacedStatus.framesReceived, dropped: pacedStatus.framesDropped },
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
  const ratio = (v) => `${(v / result.copy.median).toFixed(2)}x`;
  const rows = [
    ['', 'median', 'p90', 'vs copy', 'calls'],
    ['copy one 3,686,400-byte ArrayBuffer', us(result.copy.median), us(result.copy.p90), '1.00x', String(result.copy.n)],
    ['pushFrame at 30 fps', us(result.paced.median), us(result.paced.p90), ratio(result.paced.median), `${result.paced.n} (${result.paced.delivered} delivered, ${result.paced.dropped} dropped)`],
    ['pushFrame flat out', us(result.flat.median), us(result.flat.p90), ratio(result.flat.median), `${result.flat.n} (${result.flat.delivered} delivered, ${result.flat.deliveredPerSecond.toFixed(0)}/s)`],
  ];
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  console.log('\npushFrame against a simulated machine (camerad, extension, camera-viewer)');
  for (const row of rows) console.log('  ' + row.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  '));
  const pacedRatio = result.paced.median / result.copy.median;
  console.log(`  target at 30 fps: at most ${TARGET_RATIO}x: ${pacedRatio <= TARGET_RATIO ? 'met' : 'MISSED'} (${pacedRatio.toFixed(2)}x)`);
  console.log(JSON.stringify({ benchmark: 'pushframe', ...result, pacedRatio, target: TARGET_RATIO }));
}

async function main() {
  const { SimulatedMachine } = require('../../tests/support/simulated-machine');
  const machine = await SimulatedMachine.start(null);
  try {
    await machine.startExtension();
    const viewer = machine.spawn('camera-viewer', ['--seconds', '60']);
    await viewer.waitForLine('camera-viewer: streaming', { stream: 'stderr', timeoutMs: 15000 });
    const child = fork(__filename, ['--measure'], {
      env: { ...process.env, CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root },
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
