// The README's shell lines, as a reader copies them: every ```sh block of
// README.md, in order, in one clean shell (an empty environment but PATH, a
// home and a temporary folder of the test's own) started in the checkout.
// The text is read from README.md itself, so the test cannot drift from it;
// only the build folder is swapped for the one under test. The ```sh pipewire
// blocks need a desktop's PipeWire and a running machine in $m: they run
// where PipeWire is installed, in a private session, against a machine whose
// camera is published.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { SimulatedMachine, buildDir, within } = require('../support/simulated-machine.js');
const { PipeWireSession, sessionMissing } = require('../support/pipewire-session.js');
const identity = require('../support/identity.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');

// The ```sh blocks of a Markdown text (```sh TAG with a tag), in order.
function shellBlocks(markdown, tag = '') {
  const fence = tag ? `sh ${tag}` : 'sh';
  return [...markdown.matchAll(new RegExp(`^\`\`\`${fence}\n([\\s\\S]*?)^\`\`\`$`, 'gm'))].map((m) => m[1]);
}

test('the README\'s shell lines work, in order, in a clean shell', { timeout: 120000 }, async (t) => {
  const blocks = shellBlocks(fs.readFileSync(path.join(REPO_ROOT, 'README.md'), 'utf8'));
  assert.ok(blocks.length >= 2, 'README.md has no ```sh blocks to run');
  const build = path.relative(REPO_ROOT, buildDir());
  const script = blocks.join('\n').replaceAll('build/default', build);

  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-readme-'));
  const home = path.join(scratch, 'home');
  const tmp = path.join(scratch, 'tmp');
  fs.mkdirSync(home);
  fs.mkdirSync(tmp);
  const shell = spawn('bash', ['--noprofile', '--norc', '-e', '-o', 'pipefail', '-c', script], {
    cwd: REPO_ROOT,
    env: { PATH: process.env.PATH, HOME: home, TMPDIR: tmp, LANG: 'C.UTF-8' },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  shell.stdout.on('data', (chunk) => { output += chunk; });
  shell.stderr.on('data', (chunk) => { output += chunk; });
  const ended = new Promise((resolve) => shell.on('close', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    // Whatever the lines left running (a camerad after a failure) ends with the test.
    try { process.kill(-shell.pid, 'SIGKILL'); } catch { /* the group is empty */ }
    for (const pidfile of findFiles(tmp, 'camerad.pid')) {
      try { process.kill(Number(fs.readFileSync(pidfile, 'utf8')), 'SIGKILL'); } catch { /* gone */ }
    }
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  const result = await within(ended, 100000);
  assert.ok(result, `the README's lines did not finish:\n${output}`);
  assert.deepEqual(result, { code: 0, signal: null }, output);
  // What the lines are there to show.
  const taken = new RegExp(`${identity.cameraName}: (\\d+) frames taken, (\\d+) dropped`).exec(output);
  assert.ok(taken, output);
  // 150 pushed; a frame pushed while the one before is still in flight is dropped.
  assert.ok(Number(taken[1]) >= 75 && Number(taken[1]) + Number(taken[2]) === 150, taken[0]);
  assert.match(output, /camera-viewer: \d+ frames in/, output);
  assert.doesNotMatch(output, /not reachable|not private/, output);
  // The lines clean up after themselves: no machine folder is left.
  assert.deepEqual(fs.readdirSync(tmp), [], 'the README\'s lines left folders behind');
});

function findFiles(folder, name) {
  const found = [];
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(full);
      else if (entry.name === name) found.push(full);
    }
  };
  try { visit(folder); } catch { /* already gone */ }
  return found;
}

const EXPORTER = 'tools/camera-pipewire/camera-pipewire';
const pipewireSkip =
  (fs.existsSync(path.join(buildDir(), EXPORTER)) ? false : `not built: ${EXPORTER}`) || sessionMissing() || false;

test('the README\'s PipeWire lines offer the machine\'s camera on PipeWire', { skip: pipewireSkip, timeout: 60000 }, async (t) => {
  const blocks = shellBlocks(fs.readFileSync(path.join(REPO_ROOT, 'README.md'), 'utf8'), 'pipewire');
  assert.ok(blocks.length >= 1, 'README.md has no ```sh pipewire block');
  const build = path.relative(REPO_ROOT, buildDir());
  const session = await PipeWireSession.start(t);
  const machine = await SimulatedMachine.start(t);
  await machine.startExtension();

  // The reader's shell: $m is the machine's folder, the desktop's PipeWire
  // is the private session; nothing of camerad's in the environment.
  const env = { PATH: process.env.PATH, HOME: process.env.HOME, LANG: 'C.UTF-8', m: machine.folder };
  for (const [name, value] of Object.entries(session.env)) {
    if (/^(PIPEWIRE_|XDG_RUNTIME_DIR|DBUS_SESSION_BUS_ADDRESS)/.test(name)) env[name] = value;
  }
  for (const block of blocks) {
    const shell = spawn('bash', ['--noprofile', '--norc', '-e', '-c', block.replaceAll('build/default', build)], {
      cwd: REPO_ROOT,
      env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    t.after(() => {
      try { process.kill(-shell.pid, 'SIGKILL'); } catch { /* ended */ }
    });
    let stdout = '';
    let stderr = '';
    shell.stdout.on('data', (chunk) => { stdout += chunk; });
    const offered = new Promise((resolve) => {
      shell.stderr.on('data', (chunk) => {
        stderr += chunk;
        if (/offering ".*" as node tovelin-camera-/.test(stderr)) resolve(true);
      });
    });
    const ended = new Promise((resolve) => shell.on('close', (code, signal) => resolve({ code, signal })));
    assert.ok(await within(Promise.race([offered, ended]).then(() => /offering/.test(stderr)), 20000), `no node offered:\n${stderr}`);
    // Ctrl-C, as the README says.
    process.kill(-shell.pid, 'SIGINT');
    assert.deepEqual(await within(ended, 10000), { code: 0, signal: null }, stderr);
    assert.match(stdout, /"node_name":"tovelin-camera-/, stdout);
  }
});
