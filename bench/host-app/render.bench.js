#!/usr/bin/env node
// @ts-check
'use strict';
// How long one frame of the test picture takes to draw, against the 33.3 ms
// a frame may take at 30 fps.
//
//   node bench/host-app/render.bench.js [frames]     (default 1800, one minute of video)
//
// Prints a human line and, last, a JSON line with the figures in microseconds.

const { createRenderer } = require('../../examples/host-app/src/render');

const frames = Number(process.argv[2] ?? 1800);
if (!Number.isInteger(frames) || frames <= 0) {
  process.stderr.write('usage: render.bench.js [frames]\n');
  process.exit(2);
}

const renderer = createRenderer();
const epochMs = Date.now();
// Warm up so the optimising compiler has settled before anything is timed.
for (let i = 0; i < 120; i++) renderer.render(i, epochMs + i * 33);

const samples = new Float64Array(frames);
for (let i = 0; i < frames; i++) {
  const started = process.hrtime.bigint();
  renderer.render(i, epochMs + i * 33);
  samples[i] = Number(process.hrtime.bigint() - started) / 1000;
}
samples.sort();
/** @param {number} q */
const quantile = (q) => samples[Math.min(frames - 1, Math.floor(q * frames))];
const mean = samples.reduce((sum, value) => sum + value, 0) / frames;
const budgetUs = 1e6 / 30;
const result = {
  frames,
  mean_us: Math.round(mean),
  p50_us: Math.round(quantile(0.5)),
  p99_us: Math.round(quantile(0.99)),
  max_us: Math.round(samples[frames - 1]),
  budget_share_p99: Math.round((quantile(0.99) / budgetUs) * 1000) / 1000,
};
process.stdout.write(
  `render: ${frames} frames, mean ${result.mean_us} us, p50 ${result.p50_us} us, ` +
    `p99 ${result.p99_us} us, max ${result.max_us} us ` +
    `(p99 is ${(result.budget_share_p99 * 100).toFixed(1)}% of a 30 fps frame)\n`,
);
process.stdout.write(`${JSON.stringify(result)}\n`);
