// The Debian package on its own: extracted into a temporary folder (never
// installed on the machine), its service's command lines run from that tree
// alone on a private PipeWire session, with the package's host application
// feeding the camera, and a viewer and GStreamer's pipewiresrc both seeing
// its frames. Nothing of the checkout is on the programs' path, and the run
// leaves every file of the checkout where it was.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { PipeWireSession, sessionMissing } = require('../support/pipewire-session.js');
const { ManagedProcess, buildDir, lastJsonLine, within, CAMERA_UID } = require('../support/simulated-machine.js');
const { CHECKOUT, checkoutFiles, filesGoneSince } = require('../support/checkout-files.js');

const NODE_NAME = `tovelin-camera-${CAMERA_UID.toLowerCase()}`;
const UNIT = 'usr/lib/systemd/user/tovelin-camerad.service';

function hasCommand(command) {
  try {
    execFileSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The newest package `make package` made in the build folder.
function builtPackage() {
  const folder = path.join(buildDir(), 'packages');
  const debs = fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => n.endsWith('.deb')) : [];
  const newest = debs.map((n) => path.join(folder, n)).sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0];
  return newest;
}

// The unit's Exec lines, as command and arguments, with the package's paths
// moved into the tree and the user's configuration folder filled in.
function execLines(tree, env) {
  const text = fs.readFileSync(path.join(tree, UNIT), 'utf8');
  return Object.fromEntries([...text.matchAll(/^(ExecStart(?:Pre)?)=(.*)$/gm)].map(([, key, line]) => {
    const words = line.trim().split(/\s+/).map((w) => w.replaceAll('%E', env.XDG_CONFIG_HOME).replace(/^\/usr\//, `${tree}/usr/`));
    return [key, words];
  }));
}

function elfFiles(tree) {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const file = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isFile()) {
        const head = Buffer.alloc(4);
        const fd = fs.openSync(file, 'r');
        const read = fs.readSync(fd, head, 0, 4, 0);
        fs.closeSync(fd);
        if (read === 4 && head.toString('latin1') === '\x7fELF') found.push(file);
      }
    }
  };
  walk(tree);
  return found;
}

const skip = (!hasCommand('dpkg-deb') && 'dpkg-deb is not installed (Debian package dpkg)') ||
  (!hasCommand('ldd') && 'ldd is not installed') || sessionMissing() || false;

test('the extracted package runs its service, host, viewer and a PipeWire client from its own tree', { skip, timeout: 180000 }, async (t) => {
  const deb = builtPackage();
  assert.ok(deb, `no .deb in ${buildDir()}/packages: make package makes it`);
  const before = checkoutFiles();

  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-deb-test-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const tree = path.join(scratch, 'tree');
  execFileSync('dpkg-deb', ['-x', deb, tree]);

  // Every program and library of the tree finds what it links inside the
  // tree or on the system, never in the checkout.
  for (const file of elfFiles(tree)) {
    const relative = path.relative(tree, file);
    const dynamic = execFileSync('readelf', ['-d', file], { encoding: 'utf8' });
    assert.ok(!dynamic.includes(CHECKOUT), `${relative} names the checkout: ${dynamic}`);
    // An empty entry is the working folder, wherever the program runs.
    const runpath = dynamic.match(/\((?:RUNPATH|RPATH)\)[^[]*\[(.*)\]/);
    if (runpath) assert.ok(!runpath[1].split(':').includes(''), `${relative} looks in the working folder: ${runpath[1]}`);
    const linked = execFileSync('ldd', [file], { encoding: 'utf8' });
    assert.ok(!linked.includes('not found'), `${relative}: ${linked}`);
    const platform = linked.match(/libTovelinPlatform\.so => (\S+)/);
    if (platform) assert.ok(platform[1].startsWith(`${tree}/`), `${relative} loads ${platform[1]}`);
  }

  const session = await PipeWireSession.start(t);
  const env = {
    ...session.env,
    PATH: `${tree}/usr/bin:/usr/bin:/bin`,
  };
  for (const name of Object.keys(env)) {
    if (name.startsWith('TOVELIN_') || name === 'CAMERAD_SOCKET' || name.startsWith('LD_') || name.startsWith('NODE_')) delete env[name];
  }
  const exec = execLines(tree, env);
  assert.deepEqual(exec.ExecStart.slice(1), ['--pipewire', '--config', `${env.XDG_CONFIG_HOME}/tovelin-camera/camerad.conf`]);

  // What the service manager does: the setup, then camerad.
  const [setup, ...setupArgs] = exec.ExecStartPre;
  execFileSync(setup, setupArgs, { env, stdio: 'pipe' });
  const machine = path.join(env.XDG_DATA_HOME, 'tovelin-camera', 'machine');
  assert.ok(fs.existsSync(path.join(machine, 'Applications/Tovelin.app/Contents/MacOS/Tovelin')));
  const [cameradFile, ...cameradArgs] = exec.ExecStart;
  const camerad = new ManagedProcess('camerad', cameradFile, cameradArgs, env);
  const host = { process: null };
  t.after(async () => {
    for (const p of [host.process, camerad]) {
      if (p && p.running) {
        p.child.kill('SIGTERM');
        await within(p.exited, 10000);
      }
    }
    await session.stop();
  });
  await camerad.waitForLine(`camerad ready ${env.XDG_RUNTIME_DIR}/tovelin/camerad.sock`, { stream: 'stdout', timeoutMs: 10000 });

  host.process = new ManagedProcess('host', path.join(tree, 'usr/bin/tovelin-camera'), ['host', '--seconds', '60'], env);
  await host.process.waitForLine(/Streaming 1280x720 at 30 fps/, { stream: 'stdout', timeoutMs: 30000 });

  const viewer = execFileSync(path.join(tree, 'usr/bin/tovelin-camera'), ['run', 'camera-viewer', '--seconds', '2', '--json'], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const summary = lastJsonLine(viewer);
  assert.ok(summary.frames - summary.black > 0, `the viewer saw no frame of the host: ${viewer}`);

  const reader = session.readFrames(NODE_NAME, { frames: 15 });
  const result = await within(reader.done, 30000);
  assert.ok(result, `pipewiresrc got ${reader.frames.length} of 15 frames in time: ${reader.stderr}\n${camerad.stderr}`);
  assert.equal(result.code, 0, result.stderr);

  // Every process of the camera ran from the tree.
  const exporter = camerad.stderr.match(/camerad: started (\S+) \(pid \d+\) for PipeWire/);
  assert.ok(exporter, camerad.stderr);
  assert.equal(exporter[1], path.join(tree, 'usr/bin/camera-pipewire'));
  assert.equal(fs.realpathSync(`/proc/${camerad.pid}/exe`), path.join(tree, 'usr/bin/camerad'));

  assert.deepEqual(filesGoneSince(before), [], 'the run moved or removed files of the checkout');
});
