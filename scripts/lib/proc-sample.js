#!/usr/bin/env node
// What processes have cost so far, as /proc counts it: for each NAME=PID, the
// CPU time (the scheduler's run time of every thread, in nanoseconds; where
// the kernel keeps no schedstat, utime + stime in clock ticks) and the context
// switches (voluntary and not, summed over every thread) of the process and
// its descendants, leaving out those named in their own right (camerad
// starts the extension). Threads that ended before the sample are not in it.
// Prints one JSON object keyed by NAME.
//
//   node scripts/lib/proc-sample.js NAME=PID...
'use strict';
const fs = require('node:fs');

const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return null; } };

// The fields after the command name, which may itself hold spaces and ')'.
function statFields(pid) {
  const stat = read(`/proc/${pid}/stat`);
  return stat === null ? null : stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// Parent to children over every process now running.
const children = new Map();
for (const entry of fs.readdirSync('/proc')) {
  if (!/^\d+$/.test(entry)) continue;
  const fields = statFields(entry);
  if (fields === null) continue;
  const parent = Number(fields[1]);
  if (!children.has(parent)) children.set(parent, []);
  children.get(parent).push(Number(entry));
}

const named = new Map(process.argv.slice(2).map((arg) => {
  const [name, pid] = arg.split('=');
  return [name, Number(pid)];
}));
const namedPids = new Set(named.values());
const ticksPerSecond = Number(process.env.CLK_TCK || 100);

function costOf(pid) {
  const fields = statFields(pid);
  if (fields === null) return { ns: 0, switches: 0 };
  let ns = 0;
  let switches = 0;
  let scheduled = true;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`, { throwIfNoEntry: false }) || []) {
    const schedstat = read(`/proc/${pid}/task/${tid}/schedstat`);
    if (schedstat === null) scheduled = false;
    else ns += Number(schedstat.split(' ')[0]);
    // A process's own status counts the switches of its first thread only.
    const status = read(`/proc/${pid}/task/${tid}/status`) || '';
    for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) switches += Number(m[1]);
  }
  // utime and stime, the stat file's 14th and 15th fields.
  if (!scheduled) ns = ((Number(fields[11]) + Number(fields[12])) / ticksPerSecond) * 1e9;
  for (const child of children.get(pid) || []) {
    if (namedPids.has(child)) continue;
    const c = costOf(child);
    ns += c.ns;
    switches += c.switches;
  }
  return { ns, switches };
}

const sample = {};
for (const [name, pid] of named) sample[name] = costOf(pid);
sample.at = Number(process.hrtime.bigint()) / 1e9;
console.log(JSON.stringify(sample));
