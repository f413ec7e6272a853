// What the tools tell a person: with camerad unreachable, the socket they
// tried and how to start camerad there; under cameractl --json, one JSON
// object for every answer and every error; on a terminal, camera-viewer's
// one live line, and nothing of it in JSON or in a pipe.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { SimulatedMachine, programPath, buildDir, lastJsonLine } = require('../support/simulated-machine.js');

// Built only where libpipewire and libyuv are installed.
const EXPORTER = 'tools/camera-pipewire/camera-pipewire';
const exporterBuilt = () => fs.existsSync(path.join(buildDir(), EXPORTER));

// A folder of the test's own, gone when the test ends.
function scratchFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-tools-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Runs a tool to its end with `env` in place of camerad's variables.
function runTool(name, args, env) {
  const base = { ...process.env };
  delete base.CAMERAD_SOCKET;
  return spawnSync(programPath(name), args, { env: { ...base, ...env }, encoding: 'utf8', timeout: 20000 });
}

test('with camerad unreachable, each tool names the socket it tried and how to start camerad', { timeout: 30000 }, async (t) => {
  const folder = scratchFolder(t);
  const socket = path.join(folder, 'camerad.sock');
  const other = path.join(folder, 'with space', 'camerad.sock');
  const runtime = path.join(folder, 'runtime');
  fs.mkdirSync(runtime);
  // A socket nobody listens on any more, as a camerad that was killed leaves it.
  const killed = await SimulatedMachine.start(t);
  killed.camerad.kill('SIGKILL');
  await killed.camerad.exited;
  assert.ok(fs.existsSync(killed.socket), 'the killed camerad left no socket behind');

  const cases = [
    { name: 'cameractl, CAMERAD_SOCKET', tool: 'cameractl', args: ['devices'], env: { CAMERAD_SOCKET: socket }, tried: socket },
    { name: 'cameractl, --socket over CAMERAD_SOCKET', tool: 'cameractl', args: ['--socket', other, 'streams'], env: { CAMERAD_SOCKET: socket }, tried: other, quoted: `'${other}'` },
    { name: 'cameractl, the runtime folder by default', tool: 'cameractl', args: ['devices', '--json'], env: { XDG_RUNTIME_DIR: runtime }, tried: path.join(runtime, 'tovelin', 'camerad.sock') },
    { name: 'camera-viewer, CAMERAD_SOCKET', tool: 'camera-viewer', args: ['--seconds', '1'], env: { CAMERAD_SOCKET: socket }, tried: socket },
    { name: 'camera-viewer, a stale socket', tool: 'camera-viewer', args: ['--seconds', '1'], env: { CAMERAD_SOCKET: killed.socket }, tried: killed.socket, reason: /Connection refused/ },
  ];
  if (exporterBuilt()) {
    // At once, rather than waiting for the camera for ever.
    cases.push(
      { name: 'camera-pipewire, CAMERAD_SOCKET', tool: EXPORTER, args: [], env: { CAMERAD_SOCKET: socket }, tried: socket },
      { name: 'camera-pipewire, a stale socket', tool: EXPORTER, args: ['--poll-ms', '50'], env: { CAMERAD_SOCKET: killed.socket }, tried: killed.socket, reason: /Connection refused/ },
    );
  }
  for (const c of cases) {
    const { status, stdout, stderr } = runTool(c.tool, c.args, c.env);
    assert.equal(status, 1, `${c.name}: ${stderr}`);
    if (c.args.includes('--json')) {
      assert.deepEqual(JSON.parse(stdout), { error: `camerad is not reachable at ${c.tried} (No such file or directory)` }, c.name);
    } else {
      assert.equal(stdout, '', `${c.name}: nothing on stdout`);
    }
    assert.ok(stderr.includes(`camerad is not reachable at ${c.tried} (`), `${c.name}: ${stderr}`);
    assert.ok(stderr.includes(`camerad --root DIR --socket ${c.quoted ?? c.tried} &`), `${c.name}: ${stderr}`);
    assert.match(stderr, /CAMERAD_SOCKET/, c.name);
    if (c.reason) assert.match(stderr, c.reason, c.name);
  }
});

test('cameractl --json answers every command with one JSON object, its errors too', { timeout: 30000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  const cases = [
    { args: ['devices'], keys: ['devices'] },
    { args: ['streams'], keys: ['streams'] },
    { args: ['clients'], keys: ['clients'] },
    { args: ['outputs'], keys: ['outputs'] },
    { args: ['status'], keys: ['pid', 'devices', 'streams', 'clients', 'outputs', 'totals'] },
    { args: ['requests'], keys: ['requests'] },
    { args: ['extensions'], keys: ['extensions'] },
    { args: ['policy'], keys: ['policy'] },
    { args: ['approve', '99'], keys: ['error'], status: 1 },
  ];
  for (const c of cases) {
    const result = await machine.run('cameractl', ['--json', ...c.args]);
    assert.equal(result.code, c.status ?? 0, `${c.args.join(' ')}: ${result.stderr}`);
    const lines = result.stdout.trim().split('\n');
    assert.equal(lines.length, 1, `${c.args.join(' ')}: one line, ${result.stdout}`);
    const answer = JSON.parse(lines[0]);
    assert.equal(typeof answer, 'object', c.args.join(' '));
    assert.ok(!Array.isArray(answer), `${c.args.join(' ')}: an object, not an array`);
    assert.deepEqual(Object.keys(answer), c.keys, c.args.join(' '));
  }
});

// camera-viewer with a terminal as its stdout (through script(1)); what the terminal got.
function viewerOnATerminal(machine, args) {
  const command = [programPath('camera-viewer'), ...args].map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
  return new Promise((resolve, reject) => {
    const child = spawn('script', ['-qfec', command, '/dev/null'], { env: machine.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, output }));
  });
}

const LIVE_LINE = /\r *\d+\.\d fps {2}\d+ frames {2}\d+ black {2}latency \d+\.\d ms/g;

test('camera-viewer keeps one live line on a terminal, and none in JSON or a pipe', { timeout: 60000 }, async (t) => {
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  const terminal = await viewerOnATerminal(machine, ['--seconds', '3.5']);
  assert.equal(terminal.code, 0, terminal.output);
  const updates = terminal.output.match(LIVE_LINE) ?? [];
  // About once a second: three in 3.5 s, give or take a slow start.
  assert.ok(updates.length >= 2 && updates.length <= 4, `${updates.length} updates:\n${JSON.stringify(terminal.output)}`);
  const lastRate = Number(/([\d.]+) fps/.exec(updates.at(-1))[1]);
  assert.ok(lastRate > 15 && lastRate < 45, `the last second's rate was ${lastRate}`);
  assert.match(terminal.output, /\r?\ncamera-viewer: \d+ frames in/, 'the summary starts on a line of its own');

  const json = await viewerOnATerminal(machine, ['--seconds', '2', '--json']);
  assert.equal(json.code, 0, json.output);
  assert.deepEqual(json.output.match(LIVE_LINE), null, JSON.stringify(json.output));
  assert.ok(lastJsonLine(json.output.replace(/\r/g, '')), json.output);

  const piped = await machine.run('camera-viewer', ['--seconds', '2']);
  assert.equal(piped.code, 0, piped.stderr);
  assert.deepEqual(piped.stdout.match(LIVE_LINE), null, JSON.stringify(piped.stdout));
});
