#!/usr/bin/env node
// make bench: runs every benchmark of the project against one Release build
// and prints one table. Every figure is a ratio to a floor measured in the
// same run, or a distribution; absolute times appear only beside their floor.
//
//   node scripts/bench-table.js BUILD_DIR     (scripts/bench.sh passes build/bench)
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const build = path.resolve(process.argv[2] || 'build/bench');
const repo = path.resolve(__dirname, '..');
const rows = [];
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const add = (figure, value, target = '', verdict = '') => rows.push({ figure, value, target, verdict });

function run(what, command, args, env = {}) {
  process.stderr.write(`bench: ${what}...\n`);
  const result = spawnSync(command, args, {
    cwd: repo, encoding: 'utf8', maxBuffer: 64 << 20, env: { ...process.env, ...env },
  });
  if (result.status !== 0) {
    process.stderr.write(result.stdout + result.stderr);
    add(what, 'failed to run', '', 'FAILED');
    return null;
  }
  return result;
}

// Google Benchmark binaries built on the shared ratio support: JSON on stdout
// (medians and counters), the ratio table on stderr.
function googleBenchmark(what, binary, counters) {
  const result = run(what, path.join(build, binary), ['--benchmark_format=json']);
  if (!result) return;
  const ratio = /^\s+(.+): (\S+) ([\d.]+) us \/ (\S+) ([\d.]+) us = ([\d.]+) \(target <= ([\d.]+)\) (.+)$/;
  for (const line of result.stderr.split('\n')) {
    const m = ratio.exec(line);
    if (m) add(`${m[1]} / ${m[4].replace(/^BM_/, '')}`, `${m[6]}x`, `<= ${m[7]}x`, m[8].trim());
  }
  // stddev/cv aggregates of constant counters come out as NaN, which JSON lacks.
  const medians = JSON.parse(result.stdout.replace(/\bnan\b|\bNaN\b|-?\binf\b/gi, "null")).benchmarks.filter((b) => b.aggregate_name === 'median');
  for (const [name, counter, label] of counters) {
    const b = medians.find((x) => x.run_name === name);
    if (b && counter in b) add(label, String(b[counter]), '0', b[counter] === 0 ? 'PASS' : '');
  }
}

googleBenchmark('platform media benchmarks', 'bench/media/platform_bench', [
  ['BM_BlackFrame', 'allocs/iter', 'allocations per black frame (pool path)'],
  ['BM_ProducerFrame', 'surfaces/iter', 'new surfaces per produced frame'],
  ['BM_EncodeRoadMessages', 'allocs/message', 'allocations per encoded message of a frame\'s road'],
]);
googleBenchmark('black-frame tick of the extension', 'bench/extension/extension_bench', [
  ['BM_BlackFrameTickAllocations', 'allocations_per_tick', 'allocations per black-frame tick'],
]);

if (fs.existsSync(path.join(build, 'bench/camera-pipewire/camera_pipewire_bench'))) {
  googleBenchmark('a frame into a PipeWire buffer', 'bench/camera-pipewire/camera_pipewire_bench', []);
}

// Each road's latencies, one file per road, for the plot at the end.
const latencies = path.join(build, 'latencies');
fs.rmSync(latencies, { recursive: true, force: true });
fs.mkdirSync(latencies, { recursive: true });
const transport = run('frames between processes', path.join(build, 'bench/transport/transport_bench'), [],
  { TRANSPORT_BENCH_LATENCIES: latencies });
if (transport) {
  const line = /^\s{2}(.+?)\s{2,}(-?[\d.]+) (.+?)\s+target (.+?)\s+(met|MISSED)$/;
  for (const l of transport.stdout.split('\n')) {
    const m = line.exec(l);
    if (m) add(m[1], `${m[2]} ${m[3]}`, m[4].trim() === '-' ? '' : m[4].trim(), m[5] === 'met' ? (m[4].trim() === '-' ? '' : 'PASS') : 'MISSED');
  }
}

const push = run('pushFrame through the bridge', 'node', ['bench/bridge/pushframe.bench.js'], { TOVELIN_BUILD_DIR: build });
if (push) {
  const json = push.stdout.split('\n').filter((l) => l.startsWith('{"benchmark":"pushframe"')).pop();
  if (json) {
    const r = JSON.parse(json);
    add('pushFrame at 30 fps / ArrayBuffer copy of one frame', `${r.pacedRatio.toFixed(2)}x`, `<= ${r.target}x`, r.pacedRatio <= r.target ? 'PASS' : 'MISSED');
    add('pushFrame flat out / ArrayBuffer copy of one frame', `${r.flatRatio.toFixed(2)}x`, '', '');
  }
}

const summaryFile = path.join(repo, 'build/demo/summary.json');
fs.rmSync(summaryFile, { force: true });
const demo = run('10 s of streaming on a simulated machine', 'scripts/demo.sh', [build], { DEMO_SECONDS: '10', DEMO_SUMMARY_JSON: summaryFile });
if (demo && fs.existsSync(summaryFile)) {
  const s = JSON.parse(fs.readFileSync(summaryFile, 'utf8'));
  add('host pushFrame to viewer latency p50 / p99 at 30 fps', `${s.latencyP50Us} / ${s.latencyP99Us} us`);
  add('frames: pushed / delivered / dropped / viewer content', `${s.pushed} / ${s.delivered} / ${s.dropped} / ${s.content}`);
  for (const [who, pct] of Object.entries(s.cpuPercent)) add(`CPU of ${who} while streaming`, `${pct}% of one core`);
}
// The side-by-side peer: the same frames through a PipeWire video stream
// between two processes, when PipeWire can be installed here.
process.stderr.write('bench: the PipeWire peer...\n');
const pw = spawnSync('scripts/pipewire-bench.sh', [build, '10'], {
  cwd: repo, encoding: 'utf8', maxBuffer: 16 << 20,
  env: { ...process.env, PIPEWIRE_BENCH_LATENCIES: path.join(latencies, 'pipewire-peer.txt') },
});
const pwJson = pw.status === 0 && pw.stdout.split('\n').filter((l) => l.startsWith('{')).pop();
if (pwJson) {
  const r = JSON.parse(pwJson);
  add('PipeWire peer: queue to consumer latency p50 / p99 at 30 fps', `${Math.round(r.latency_p50_us)} / ${Math.round(r.latency_p99_us)} us`);
  add('PipeWire peer: CPU of producer / consumer / daemons', `${r.producer_cpu_percent}% / ${r.consumer_cpu_percent}% / ${r.daemon_cpu_percent}%`);
} else {
  add('PipeWire peer', pw.status === 3 ? 'PipeWire not available here' : 'failed to run', '', pw.status === 3 ? '' : 'FAILED');
  if (pw.status !== 3) process.stderr.write((pw.stdout || '') + (pw.stderr || ''));
}

// What a delivered frame costs the whole machine, ours and the PipeWire
// peer's taking turns in one run: every process of each road, per frame its
// reader receives.
process.stderr.write('bench: CPU per delivered frame, the road and the PipeWire peer in turn...\n');
const cpf = spawnSync('scripts/cpu-per-frame-bench.sh', [build, '10', '3'], { cwd: repo, encoding: 'utf8', maxBuffer: 16 << 20 });
const cpfJson = cpf.status === 0 && cpf.stdout.split('\n').filter((l) => l.startsWith('{')).pop();
if (cpfJson) {
  const r = JSON.parse(cpfJson);
  const each = (side) => Object.entries(side.rounds[0].processes).map(([name]) =>
    `${name} ${Math.round(median(side.rounds.map((x) => x.processes[name].us_per_frame)))}`).join(', ');
  add('CPU per delivered frame, all processes: road / PipeWire peer (median of 3 turns)',
    `${r.road.us_per_frame} / ${r.peer.us_per_frame} us`);
  add('CPU per delivered frame, road / PipeWire peer', `${r.cpu_ratio.toFixed(2)}x`, '<= 1.2x', r.cpu_ratio <= 1.2 ? 'PASS' : 'MISSED');
  add('  road by process, us per frame', each(r.road));
  add('  PipeWire peer by process, us per frame', each(r.peer));
  add('context switches per delivered frame: road / PipeWire peer', `${r.road.switches_per_frame} / ${r.peer.switches_per_frame}`,
    '<= peer', r.road.switches_per_frame <= r.peer.switches_per_frame ? 'PASS' : 'MISSED');
} else {
  add('CPU per delivered frame', cpf.status === 3 ? 'PipeWire not available here' : 'failed to run', '', cpf.status === 3 ? '' : 'FAILED');
  if (cpf.status !== 3) process.stderr.write((cpf.stdout || '') + (cpf.stderr || ''));
}

// The floor under every hop: one message to a reader in another process
// that slept a frame's interval, against one that spins.
const probe = run('the wake-up probe', path.join(build, 'bench/wakeup/wakeup_probe'), []);
if (probe) {
  for (const match of probe.stdout.matchAll(/one way to a (\w+) reader: p50 ([\d.]+) us, p99 ([\d.]+) us/g)) {
    add(`one message to another process's ${match[1]} reader, p50 / p99`, `${match[2]} / ${match[3]} us`);
  }
}

// The tails side by side: ours beside the PipeWire peer's.
const roads = [
  ['one hop (extension to receiver, on its link)', 'one-hop'],
  ['whole road (sink, extension, output)', 'whole-road'],
  ['whole road, slowest of 16 viewers', 'whole-road-16-viewers'],
  ['PipeWire peer (queued buffer to consumer)', 'pipewire-peer'],
].map(([title, name]) => [title, path.join(latencies, `${name}.txt`)]).filter(([, file]) => fs.existsSync(file));
const plotFile = path.join(build, 'latency.png');
fs.rmSync(plotFile, { force: true });
if (roads.length > 0) {
  process.stderr.write('bench: the latency plot...\n');
  const plot = spawnSync('scripts/plot-latencies.sh', [plotFile, ...roads.map(([title, file]) => `${title}=${file}`)],
    { cwd: repo, encoding: 'utf8' });
  if (plot.status === 0) add('latency plot (share of frames at least this slow)', path.relative(repo, plotFile));
  else {
    add('latency plot', plot.status === 3 ? 'gnuplot not available here' : 'failed to draw', '', plot.status === 3 ? '' : 'FAILED');
    process.stderr.write(plot.stderr || '');
  }
}

// camera-pipewire on its own machine and PipeWire session: the latency from
// the host's pushFrame through the exporter, what the exporter adds over the
// direct road (set against the peer's queue-to-consumer latency on the same
// session in the same phase), and its CPU over 20 s reads of pipewiresrc.
process.stderr.write('bench: camera-pipewire...\n');
const cp = spawnSync('scripts/camera-pipewire-bench.sh', [build, '20'], { cwd: repo, encoding: 'utf8', maxBuffer: 16 << 20 });
const cpJson = cp.status === 0 && cp.stdout.split('\n').filter((l) => l.startsWith('{')).pop();
if (cpJson) {
  const r = JSON.parse(cpJson);
  add('camera-pipewire: host pushFrame to PipeWire consumer latency p50 / p99', `${r.push_to_consumer_p50_us} / ${r.push_to_consumer_p99_us} us`);
  add('camera-pipewire: added over the direct road, p50 / p99', `${r.added_p50_us} / ${r.added_p99_us} us`);
  // The peer ran on the same session straight after the latency read.
  const ratio = r.added_p50_us / r.peer_latency_p50_us;
  add('camera-pipewire added latency / PipeWire peer queue to consumer (same session), p50',
    `${ratio.toFixed(2)}x`, '<= 1.2x', ratio <= 1.2 ? 'PASS' : 'MISSED');
  for (const [layout, pct, limit] of [['BGRx', r.exporter_cpu_bgrx_percent, 2], ['YUY2', r.exporter_cpu_yuy2_percent, 5]]) {
    add(`camera-pipewire CPU at 30 fps, ${layout} to pipewiresrc (${r.seconds} s)`, `${pct}% of one core`, `< ${limit}%`, pct < limit ? 'PASS' : 'MISSED');
  }
} else {
  add('camera-pipewire', cp.status === 3 ? 'PipeWire not available here' : 'failed to run', '', cp.status === 3 ? '' : 'FAILED');
  if (cp.status !== 3) process.stderr.write((cp.stdout || '') + (cp.stderr || ''));
}

const machine = `${os.cpus()[0].model}, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}, ${os.type()} ${os.release()}`;
const width = (k) => Math.max(...rows.map((r) => r[k].length), k.length);
const w = { figure: width('figure'), value: width('value'), target: width('target') };
console.log(`\nTovelin Camera benchmarks (${new Date().toISOString().slice(0, 10)}; ${machine})`);
console.log(`  ${'figure'.padEnd(w.figure)}  ${'value'.padStart(w.value)}  ${'target'.padEnd(w.target)}  verdict`);
for (const r of rows) console.log(`  ${r.figure.padEnd(w.figure)}  ${r.value.padStart(w.value)}  ${r.target.padEnd(w.target)}  ${r.verdict}`);
process.exitCode = rows.some((r) => r.verdict === 'FAILED') ? 1 : 0;
