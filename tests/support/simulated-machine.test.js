// The machine library's own promises, checked against stand-in programs
// (small node scripts in a throw-away build folder) so that they hold before
// any real program is built: teardown ends everything, also programs that
// ignore SIGTERM and what they started; waits fail with the program's output.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { SimulatedMachine, lastJsonLine, processAlive, sleep } = require('./simulated-machine.js');

// A build folder whose programs are node scripts.
function fakeBuild(t, programs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-build-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [relative, body] of Object.entries(programs)) {
    const file = path.join(dir, relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `#!${process.execPath}\n'use strict';\n${body}\n`, { mode: 0o755 });
  }
  const previous = process.env.TOVELIN_BUILD_DIR;
  process.env.TOVELIN_BUILD_DIR = dir;
  t.after(() => {
    if (previous === undefined) delete process.env.TOVELIN_BUILD_DIR;
    else process.env.TOVELIN_BUILD_DIR = previous;
  });
  return dir;
}

const fakeCamerad = `
const fs = require('node:fs');
const args = process.argv.slice(2);
const socket = args[args.indexOf('--socket') + 1];
fs.writeFileSync(socket + '.args', JSON.stringify({ args, env: process.env.CAMERAD_SOCKET }));
console.log('camerad ready ' + socket);
setInterval(() => {}, 1000);
`;

// Ignores SIGTERM and starts a grandchild that does too; prints both pids.
const stubborn = `
const { spawn } = require('node:child_process');
process.on('SIGTERM', () => {});
const child = spawn(process.execPath, ['-e', "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000)"], { stdio: 'ignore' });
console.log(JSON.stringify({ pid: process.pid, grandchild: child.pid }));
setInterval(() => {}, 1000);
`;

test('camerad gets the machine root, socket and manual publishing, and its socket is in the environment', async (t) => {
  fakeBuild(t, { 'platform/camerad/camerad': fakeCamerad });
  const machine = await SimulatedMachine.start(t, { cameradArgs: ['--approval', 'auto'] });
  const seen = JSON.parse(fs.readFileSync(`${machine.socket}.args`, 'utf8'));
  assert.deepEqual(seen.args, [
    '--root', machine.root, '--socket', machine.socket, '--allow-manual-publish', '--approval', 'auto',
  ]);
  assert.equal(seen.env, machine.socket);
  assert.ok(fs.statSync(path.join(machine.root, 'Applications')).isDirectory());
  assert.equal(fs.statSync(machine.folder).mode & 0o777, 0o700);
});

test('stop ends programs that ignore SIGTERM, what they started, and camerad, then removes the folder', async (t) => {
  fakeBuild(t, { 'platform/camerad/camerad': fakeCamerad, 'tools/stubborn': stubborn });
  const machine = await SimulatedMachine.start(t);
  const proc = machine.spawn('tools/stubborn');
  await proc.waitForLine('grandchild', { stream: 'stdout' });
  const { pid, grandchild } = lastJsonLine(proc.stdout);
  assert.ok(processAlive(pid) && processAlive(grandchild));

  const started = Date.now();
  await machine.stop();
  assert.ok(Date.now() - started < 10000);
  assert.equal(proc.exitStatus.signal, 'SIGKILL');
  assert.equal(machine.camerad.running, false);
  await sleep(100);
  assert.equal(processAlive(grandchild), false, 'the grandchild outlived teardown');
  assert.equal(fs.existsSync(machine.folder), false);
  await machine.stop(); // a second stop is harmless
});

test('waits fail with the program output when it ends first or takes too long', async (t) => {
  fakeBuild(t, {
    'platform/camerad/camerad': fakeCamerad,
    'tools/quitter': "console.error('quitter: giving up'); process.exit(3);",
    'tools/sleeper': 'setInterval(() => {}, 1000);',
  });
  const machine = await SimulatedMachine.start(t);

  const quitter = machine.spawn('tools/quitter');
  await assert.rejects(quitter.waitForLine('never printed'), /quitter ended before printing never printed[\s\S]*giving up/);
  const { code, stderr } = await quitter.result();
  assert.equal(code, 3);
  assert.match(stderr, /giving up/);

  const sleeper = machine.spawn('tools/sleeper');
  await assert.rejects(sleeper.waitForLine('ready', { timeoutMs: 200 }), /did not print ready within 200 ms/);
  await assert.rejects(sleeper.result({ timeoutMs: 200 }), /did not end within 200 ms/);
  assert.equal(sleeper.running, false, 'a program that overran its time is ended');
});

test('a missing program is named with its expected path', async (t) => {
  fakeBuild(t, { 'platform/camerad/camerad': fakeCamerad });
  const machine = await SimulatedMachine.start(t);
  assert.throws(() => machine.spawn('camera-viewer'), /camera-viewer is not built: .*tools\/camera-viewer\/camera-viewer does not exist/);
});

test('the summary is the last JSON line of the output', () => {
  assert.deepEqual(lastJsonLine('camera-viewer: streaming\n{"frames":1}\n{"frames":2}\nbye\n'), { frames: 2 });
  assert.equal(lastJsonLine('no json here\n{broken\n'), undefined);
});
