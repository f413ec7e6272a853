// What a process costs, read from /proc: resident memory, its peak, open
// descriptors and CPU time; and a watch that samples several processes
// while something happens to them.
'use strict';

const fs = require('node:fs');

const CLOCK_TICKS_PER_SECOND = 100;
const MB = 1024 * 1024;

function statusField(text, name) {
  const match = text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'));
  return match ? Number(match[1]) * 1024 : 0;
}

// { rss, peakRss, fds } in bytes and descriptors; null once the process is gone.
function usage(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return {
      rss: statusField(status, 'VmRSS'),
      peakRss: statusField(status, 'VmHWM'),
      fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    };
  } catch {
    return null;
  }
}

// Starts the process's peak resident memory (VmHWM) again from its current size.
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// CPU seconds (user + system) the process has used.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS_PER_SECOND;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The median of a few samples: the steady state of each process.
async function steadyState(pids, { samples = 5, intervalMs = 100 } = {}) {
  const readings = Object.fromEntries(Object.keys(pids).map((name) => [name, []]));
  for (let i = 0; i < samples; i++) {
    for (const [name, pid] of Object.entries(pids)) readings[name].push(usage(pid));
    await sleep(intervalMs);
  }
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  return Object.fromEntries(
    Object.entries(readings).map(([name, list]) => [name, {
      rss: median(list.map((u) => u.rss)),
      fds: median(list.map((u) => u.fds)),
    }]),
  );
}

// Samples every process until stop(): the peak resident memory (VmHWM, reset
// at the start, so nothing between samples is missed) and the most
// descriptors seen.
class UsageWatch {
  constructor(pids, { intervalMs = 50 } = {}) {
    this.pids = pids;
    this.peaks = Object.fromEntries(Object.keys(pids).map((name) => [name, { rss: 0, fds: 0 }]));
    for (const pid of Object.values(pids)) resetPeak(pid);
    this.timer = setInterval(() => this.sample(), intervalMs);
  }

  sample() {
    for (const [name, pid] of Object.entries(this.pids)) {
      const now = usage(pid);
      if (!now) continue;
      const peak = this.peaks[name];
      peak.rss = Math.max(peak.rss, now.peakRss, now.rss);
      peak.fds = Math.max(peak.fds, now.fds);
    }
  }

  stop() {
    clearInterval(this.timer);
    this.sample();
    return this.peaks;
  }
}

// Milliseconds until the process is back within `slack` of its steady
// state (memory and descriptors), or null when it is not within `timeoutMs`.
async function recoveryTime(pid, steady, { rssSlack, fdSlack = 2, timeoutMs = 8000 } = {}) {
  const start = Date.now();
  while (Date.now() - start < timeoutMs) {
    const now = usage(pid);
    if (now && now.rss <= steady.rss + rssSlack && now.fds <= steady.fds + fdSlack) return Date.now() - start;
    await sleep(50);
  }
  return null;
}

module.exports = { usage, resetPeak, cpuSeconds, steadyState, UsageWatch, recoveryTime, MB };
