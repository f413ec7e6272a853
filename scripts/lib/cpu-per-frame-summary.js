#!/usr/bin/env node
// Turns the rounds of scripts/cpu-per-frame-bench.sh into one JSON line: for
// the road and for the PipeWire peer, the CPU time and the context switches
// per delivered frame of each round (frames = the reader's own rate times the
// window), each process's share, and the road-to-peer ratios of the medians.
//
//   node scripts/lib/cpu-per-frame-summary.js ROUNDS.jsonl
'use strict';
const fs = require('node:fs');

const file = process.argv[2];
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const sides = { road: [], peer: [] };
for (const line of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
  const { side, before, after, reader } = JSON.parse(line);
  const frames = Number(reader.fps) * (after.at - before.at);
  const processes = {};
  let us = 0;
  let switches = 0;
  for (const name of Object.keys(before).filter((k) => k !== 'at')) {
    const cpu = (after[name].ns - before[name].ns) / 1e3 / frames;
    const sw = (after[name].switches - before[name].switches) / frames;
    processes[name] = { us_per_frame: Math.round(cpu), switches_per_frame: Number(sw.toFixed(1)) };
    us += cpu;
    switches += sw;
  }
  sides[side].push({ frames: Math.round(frames), fps: Number(reader.fps), us_per_frame: Math.round(us),
    switches_per_frame: Number(switches.toFixed(1)), processes });
}
const summary = { benchmark: 'cpu-per-frame' };
for (const [side, rounds] of Object.entries(sides)) {
  summary[side] = {
    us_per_frame: median(rounds.map((r) => r.us_per_frame)),
    switches_per_frame: Number(median(rounds.map((r) => r.switches_per_frame)).toFixed(1)),
    rounds,
  };
}
summary.cpu_ratio = Number((summary.road.us_per_frame / summary.peer.us_per_frame).toFixed(2));
summary.switches_ratio = Number((summary.road.switches_per_frame / summary.peer.switches_per_frame).toFixed(2));
console.log(JSON.stringify(summary));
