#!/usr/bin/env node
// Prints the demo's summary from what the host application and the viewer
// reported, and fails when the camera did not deliver the host's frames.
'use strict';
const fs = require('node:fs');

const [hostFile, viewerFile, cpuCamerad, cpuExtension, cpuHost, snapshot] = process.argv.slice(2);
const lastJsonLine = (file) => {
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n').filter((l) => l.startsWith('{'));
  if (lines.length === 0) throw new Error(`${file} holds no JSON summary`);
  return JSON.parse(lines[lines.length - 1]);
};
const host = lastJsonLine(hostFile);
const viewer = lastJsonLine(viewerFile);

const rows = [
  ['frames pushed by the host', host.pushed],
  ['  delivered into the sink', host.delivered],
  ['  dropped (one in flight)', host.dropped],
  ['frames received by the viewer', viewer.frames],
  ['  with the host\'s pictures', viewer.content],
  ['  black', viewer.black],
  ['viewer frame rate', `${Number(viewer.fps).toFixed(1)} fps`],
  ['latency p50 / p99', `${viewer.latency_p50_us} us / ${viewer.latency_p99_us} us`],
  ['CPU camerad / extension / host', `${cpuCamerad}% / ${cpuExtension}% / ${cpuHost}% of one core`],
  ['snapshot', snapshot],
];
const width = Math.max(...rows.map(([k]) => k.length));
console.log('\nTovelin Camera demo');
for (const [k, v] of rows) console.log(`  ${k.padEnd(width)}  ${v}`);

if (process.env.DEMO_SUMMARY_JSON) {
  const summary = {
    pushed: host.pushed, delivered: host.delivered, dropped: host.dropped,
    viewerFrames: viewer.frames, content: viewer.content, black: viewer.black, fps: viewer.fps,
    latencyP50Us: viewer.latency_p50_us, latencyP99Us: viewer.latency_p99_us,
    cpuPercent: { camerad: Number(cpuCamerad), extension: Number(cpuExtension), host: Number(cpuHost) },
  };
  fs.writeFileSync(process.env.DEMO_SUMMARY_JSON, JSON.stringify(summary) + '\n');
}

if (!(viewer.content > 0)) {
  console.error('demo: the viewer saw none of the host\'s frames');
  process.exit(1);
}
