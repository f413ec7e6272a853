// The simulated machine as another project's CI gets it: both npm tarballs
// installed offline into an empty folder outside the checkout, then that
// project's own host script run against the machine the package's command
// starts, with the request approved by hand, the status read, and a viewer
// seeing the host's frames. Only the installed folder is on the path.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ManagedProcess, buildDir, lastJsonLine, within } = require('../support/simulated-machine.js');

const { CHECKOUT, checkoutFiles, filesGoneSince } = require('../support/checkout-files.js');
const tarball = (folder) => {
  const { name, version } = JSON.parse(fs.readFileSync(path.join(CHECKOUT, folder, 'package.json'), 'utf8'));
  return path.join(buildDir(), `${name}-${version}.tgz`);
};

// A host as a user of the package writes it: install, wait for the camera,
// then stream a grey picture until told to stop.
const HOST = `
import * as camera from 'tovelin-camera-bridge';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const result = camera.install();
if (!result.ok) throw new Error(result.error);
let status = await camera.getStatus();
for (let polls = 0; status.cameraStatus !== 'active' && polls < 300; polls++) {
  await sleep(100);
  status = await camera.getStatus();
}
if (status.cameraStatus !== 'active') throw new Error(status.reason ?? status.cameraStatus);
const config = { width: 1280, height: 720, fps: 30, pixelFormat: 'bgra' };
camera.prepare(config);
camera.start(config);
console.log('streaming');
const data = new Uint8Array(1280 * 720 * 4).fill(0x80).buffer;
let running = true;
process.on('SIGTERM', () => { running = false; });
while (running) {
  camera.pushFrame({ width: 1280, height: 720, fps: 30, timestampUs: Number(process.hrtime.bigint() / 1000n), data });
  await sleep(1000 / 30);
}
camera.stop();
camera.cleanup();
`;

test('a project installs the machine from npm offline and runs its host against it', { timeout: 180000 }, async (t) => {
  for (const folder of ['bridge', 'machine']) assert.ok(fs.existsSync(tarball(folder)), `not built: ${tarball(folder)} (make builds it)`);
  const before = checkoutFiles();
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-ci-'));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  // A clean environment: node and the system, nothing of the checkout.
  const env = {
    PATH: `${path.join(project, 'node_modules', '.bin')}:${path.dirname(process.execPath)}:/usr/bin:/bin`,
    HOME: project,
    npm_config_cache: path.join(project, '.npm'),
    npm_config_update_notifier: 'false',
  };
  const inProject = { cwd: project, env, encoding: 'utf8' };
  execFileSync('npm', ['init', '-y'], inProject);
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball('bridge'), tarball('machine')], inProject);
  fs.writeFileSync(path.join(project, 'host.mjs'), HOST);

  const machine = (...args) => spawnSync('tovelin-machine', args, inProject);
  const must = (...args) => {
    const result = machine(...args);
    assert.equal(result.status, 0, `tovelin-machine ${args.join(' ')}: ${result.stdout}${result.stderr}`);
    return result.stdout;
  };
  t.after(() => machine('stop'));

  must('start', '--approval', 'manual');
  // Started from outside the project, as a CI step may be: --dir finds the machine.
  const host = new ManagedProcess('host', path.join(project, 'node_modules', '.bin', 'tovelin-machine'),
    ['run', '--dir', path.join(project, '.tovelin-machine'), path.join(project, 'host.mjs')], env);
  t.after(async () => {
    if (host.running) {
      host.child.kill('SIGTERM');
      await within(host.exited, 10000);
    }
  });

  // The request waits for the user until approved.
  let status;
  for (let i = 0; i < 100; i++) {
    status = JSON.parse(must('status', '--json'));
    if (status.requests.length) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(status.policy, 'manual');
  assert.equal(status.requests.length, 1, `${JSON.stringify(status)}\n${host.stderr}`);
  assert.match(must('approve'), /approved 1/);
  await host.waitForLine('streaming', { stream: 'stdout', timeoutMs: 30000 });

  status = JSON.parse(must('status', '--json'));
  assert.equal(status.running, true);
  assert.deepEqual(status.requests, []);
  assert.equal(status.extensions.length, 1);
  assert.equal(status.extensions[0].running, true);

  const view = lastJsonLine(must('view', '--seconds', '2', '--json'));
  assert.ok(view.frames - view.black > 0, `the viewer saw none of the host's frames: ${JSON.stringify(view)}`);

  // Every program of the machine ran from the installed package.
  const installed = fs.realpathSync(path.join(project, 'node_modules', 'tovelin-camera-machine'));
  const pid = Number(fs.readFileSync(path.join(project, '.tovelin-machine', 'camerad.pid'), 'utf8'));
  assert.ok(fs.realpathSync(`/proc/${pid}/exe`).startsWith(`${installed}/`));
  for (const file of ['camerad', 'cameractl', 'camera-viewer']) {
    const linked = execFileSync('ldd', [path.join(installed, 'prebuilds', 'linux-x64', file)], { encoding: 'utf8' });
    assert.ok(!linked.includes('not found'), linked);
    const platform = linked.match(/libTovelinPlatform\.so => (\S+)/);
    if (platform) assert.ok(platform[1].startsWith(`${installed}/`), `${file} loads ${platform[1]}`);
    assert.ok(!execFileSync('readelf', ['-d', path.join(installed, 'prebuilds', 'linux-x64', file)], { encoding: 'utf8' }).includes(CHECKOUT));
  }

  host.child.kill('SIGTERM');
  assert.ok(await within(host.exited, 10000), 'the host did not end');
  must('stop');
  assert.equal(JSON.parse(must('status', '--json')).running, false);
  assert.deepEqual(filesGoneSince(before), [], 'the run moved or removed files of the checkout');
});
