// A private simulated machine for tests: its own root folder and camerad
// socket, the programs started on it, and a teardown that ends every one of
// them, also when the test failed.
//
//   const { SimulatedMachine } = require('../support/simulated-machine.js');
//   test('...', async (t) => {
//     const machine = await SimulatedMachine.start(t);          // camerad is ready
//     await machine.startExtension();                            // the camera is published
//     const { json } = await machine.run('camera-viewer', ['--seconds', '3', '--json']);
//   });
//
// Programs come from the build folder named by TOVELIN_BUILD_DIR (default
// build/default at the top of the repository).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const identity = require('./identity.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const CAMERA_NAME = identity.cameraName;
const CAMERA_UID = identity.deviceUID;
const SINK_NAME = identity.sinkStreamName;

const PROGRAMS = {
  camerad: 'platform/camerad/camerad',
  cameractl: 'tools/cameractl/cameractl',
  'camera-viewer': 'tools/camera-viewer/camera-viewer',
  'test-producer': 'tools/test-producer/test-producer',
  'fake-camera': 'tools/fake-camera/fake-camera',
  extension: 'TovelinCameraExtension/TovelinCameraExtension',
  'test-peer': 'tests/camerad/camerad_test_peer',
  'faulty-peer': 'tests/camerad/camerad_faulty_peer',
};

function buildDir() {
  return path.resolve(process.env.TOVELIN_BUILD_DIR || path.join(REPO_ROOT, 'build', 'default'));
}

// The path of a built program, by its short name above or a path in the
// build folder; an absolute path (a program inside the machine) is taken as it is.
function programPath(name) {
  const file = path.isAbsolute(name) ? name : path.join(buildDir(), PROGRAMS[name] ?? name);
  if (!fs.existsSync(file)) {
    throw new Error(`${name} is not built: ${file} does not exist (set TOVELIN_BUILD_DIR to the build folder)`);
  }
  return file;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `promise`'s value, or null when `ms` pass first; leaves no timer behind.
async function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Every process group started by this module, so that even a test process
// that ends abruptly leaves nothing behind.
const liveGroups = new Set();
process.on('exit', () => {
  for (const pid of liveGroups) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
});

// The last line of `text` that parses as a JSON object, or undefined.
function lastJsonLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l.startsWith('{'));
  for (let i = lines.length - 1; i >= 0; i--) {
    try {
      return JSON.parse(lines[i]);
    } catch {
      // Not JSON after all; keep looking.
    }
  }
  return undefined;
}

// One program started on the machine, in a process group of its own so that
// whatever it starts ends with it.
class ManagedProcess {
  constructor(name, file, args, env, { stdin = 'ignore' } = {}) {
    this.name = name;
    this.args = args;
    this.stdout = '';
    this.stderr = '';
    this.exitStatus = null;
    this.lineWaiters = new Set();
    this.child = spawn(file, args, { env, detached: true, stdio: [stdin, 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    if (this.pid !== undefined) liveGroups.add(this.pid);
    this.exited = new Promise((resolve) => {
      this.child.on('error', (error) => {
        this.stderr += `\n[spawn failed: ${error.message}]`;
        this.finish({ code: null, signal: null, error });
        resolve(this.exitStatus);
      });
      this.child.on('close', (code, signal) => {
        this.finish({ code, signal });
        resolve(this.exitStatus);
      });
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => this.received('stdout', chunk));
    this.child.stderr.on('data', (chunk) => this.received('stderr', chunk));
  }

  get running() {
    return this.exitStatus === null;
  }

  received(stream, chunk) {
    this[stream] += chunk;
    for (const waiter of this.lineWaiters) waiter.check();
  }

  finish(status) {
    if (this.exitStatus !== null) return;
    this.exitStatus = status;
    liveGroups.delete(this.pid);
    for (const waiter of this.lineWaiters) waiter.check();
  }

  describe() {
    const status = this.exitStatus
      ? `exited (code ${this.exitStatus.code}, signal ${this.exitStatus.signal})`
      : 'running';
    return `${this.name} ${this.args.join(' ')}: ${status}\n--- stdout\n${this.stdout}\n--- stderr\n${this.stderr}`;
  }

  // Resolves with the first line of `stream` ('stdout', 'stderr' or 'any')
  // that matches `pattern`; rejects when the program ends first or the time passes.
  waitForLine(pattern, { stream = 'any', timeoutMs = 10000 } = {}) {
    const matches = (line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line));
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const text = stream === 'any' ? `${this.stdout}\n${this.stderr}` : this[stream];
          const line = text.split('\n').find(matches);
          if (line !== undefined) return done(null, line);
          if (!this.running) done(new Error(`${this.name} ended before printing ${pattern}\n${this.describe()}`));
        },
      };
      const timer = setTimeout(
        () => done(new Error(`${this.name} did not print ${pattern} within ${timeoutMs} ms\n${this.describe()}`)),
        timeoutMs,
      );
      const done = (error, line) => {
        clearTimeout(timer);
        this.lineWaiters.delete(waiter);
        if (error) reject(error);
        else resolve(line);
      };
      this.lineWaiters.add(waiter);
      waiter.check();
    });
  }

  // Signals the program itself; with { group: true } also everything it
  // started (camerad's launched extensions, for one).
  kill(signal = 'SIGTERM', { group = false } = {}) {
    if (!this.running || this.pid === undefined) return;
    try {
      process.kill(group ? -this.pid : this.pid, signal);
    } catch {
      // Ended in the meantime.
    }
  }

  // SIGTERM, then SIGKILL after the grace period; resolves once it has ended.
  async stop({ graceMs = 2000 } = {}) {
    if (!this.running) return this.exitStatus;
    this.kill('SIGTERM', { group: true });
    const ended = await within(this.exited, graceMs);
    if (ended === null) {
      this.kill('SIGKILL', { group: true });
      await this.exited;
    }
    // Whatever the program started in its group ends with it.
    if (this.pid !== undefined) {
      try {
        process.kill(-this.pid, 'SIGKILL');
      } catch {
        // The group is empty.
      }
    }
    return this.exitStatus;
  }

  // Waits for the end (killing it after `timeoutMs`) and returns what it printed.
  async result({ timeoutMs = 30000 } = {}) {
    const ended = await within(this.exited, timeoutMs);
    if (ended === null) {
      await this.stop();
      throw new Error(`${this.name} did not end within ${timeoutMs} ms\n${this.describe()}`);
    }
    return {
      code: this.exitStatus.code,
      signal: this.exitStatus.signal,
      stdout: this.stdout,
      stderr: this.stderr,
      json: lastJsonLine(this.stdout),
    };
  }
}

class SimulatedMachine {
  constructor(folder) {
    this.folder = folder;
    this.root = path.join(folder, 'root');
    this.socket = path.join(folder, 'camerad.sock');
    this.processes = [];
    this.camerad = null;
    this.stopped = false;
  }

  // A new machine with camerad running and ready. With a node:test context
  // `t`, the machine is stopped when that test ends, whatever its outcome.
  // Options: cameradArgs (extra arguments), cameradEnv (extra environment of
  // camerad and so of the extensions it launches), allowManualPublish (default true).
  static async start(t, { cameradArgs = [], cameradEnv = {}, allowManualPublish = true } = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-machine-'));
    fs.chmodSync(folder, 0o700);
    const machine = new SimulatedMachine(folder);
    fs.mkdirSync(path.join(machine.root, 'Applications'), { recursive: true });
    if (t && typeof t.after === 'function') t.after(() => machine.stop());
    try {
      await machine.startCamerad({ cameradArgs, cameradEnv, allowManualPublish });
    } catch (error) {
      await machine.stop();
      throw error;
    }
    return machine;
  }

  // The environment of every program on this machine.
  get env() {
    return { ...process.env, CAMERAD_SOCKET: this.socket, TOVELIN_MACHINE_ROOT: this.root };
  }

  async startCamerad({ cameradArgs = [], cameradEnv = {}, allowManualPublish = true } = {}) {
    const args = ['--root', this.root, '--socket', this.socket];
    if (allowManualPublish) args.push('--allow-manual-publish');
    this.camerad = this.spawn('camerad', [...args, ...cameradArgs], { env: cameradEnv });
    await this.camerad.waitForLine('camerad ready', { timeoutMs: 10000 });
    return this.camerad;
  }

  // Installs a built program (a short name above) as the main executable of
  // an application bundle on this machine that carries the host
  // application's bundle identifier: another build of the host application,
  // as far as the system can tell. Returns the program's path, for spawn and
  // run; a program run from anywhere else is any other process of the user.
  hostApplicationProgram(program) {
    const source = programPath(program);
    const name = path.basename(source);
    const bundle = path.join(this.root, 'Applications', `${name}.app`);
    const executable = path.join(bundle, 'Contents', 'MacOS', name);
    if (fs.existsSync(executable)) return executable;
    fs.mkdirSync(path.dirname(executable), { recursive: true });
    fs.writeFileSync(path.join(bundle, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key><string>${name}</string>
	<key>CFBundleIdentifier</key><string>${identity.hostApplicationIdentifier}</string>
	<key>CFBundlePackageType</key><string>APPL</string>
</dict>
</plist>
`);
    try {
      fs.linkSync(source, executable);
    } catch {
      fs.copyFileSync(source, executable);
      fs.chmodSync(executable, 0o755);
    }
    return executable;
  }

  // Starts a program on the machine and returns its ManagedProcess; with
  // { stdin: 'pipe' } the program's stdin is proc.child.stdin.
  spawn(program, args = [], { env = {}, stdin = 'ignore' } = {}) {
    const proc = new ManagedProcess(program, programPath(program), args, { ...this.env, ...env }, { stdin });
    this.processes.push(proc);
    return proc;
  }

  // Runs a program to its end and returns { code, signal, stdout, stderr, json }.
  async run(program, args = [], { timeoutMs = 30000, env = {} } = {}) {
    return this.spawn(program, args, { env }).result({ timeoutMs });
  }

  // cameractl --json with `args`; its answer parsed. Throws when it fails.
  async cameractl(...args) {
    const result = await this.run('cameractl', ['--json', ...args], { timeoutMs: 10000 });
    if (result.code !== 0) {
      throw new Error(`cameractl ${args.join(' ')} failed (${result.code}): ${result.stderr}`);
    }
    try {
      return JSON.parse(result.stdout);
    } catch {
      throw new Error(`cameractl ${args.join(' ')} printed no JSON: ${result.stdout}`);
    }
  }

  // The devices camerad lists: [{ id, name, uid, manufacturer, model, extensionPid }].
  async devices() {
    return (await this.cameractl('devices')).devices;
  }

  async waitForDevice(name, { present = true, timeoutMs = 10000 } = {}) {
    await this.waitFor(
      async () => (await this.devices()).some((d) => d.name === name) === present,
      { timeoutMs, message: `device "${name}" to ${present ? 'appear' : 'vanish'}` },
    );
  }

  // Starts the camera extension program by hand and waits until its camera is published.
  async startExtension({ args = [], env = {} } = {}) {
    const proc = this.spawn('extension', args, { env });
    try {
      await this.waitFor(
        async () => {
          if (!proc.running) throw new Error(`the extension ended\n${proc.describe()}`);
          return (await this.devices()).some((d) => d.name === CAMERA_NAME);
        },
        { timeoutMs: 10000, message: `"${CAMERA_NAME}" to be published` },
      );
    } catch (error) {
      await proc.stop();
      throw error;
    }
    return proc;
  }

  // Publishes a made-up device:
  // { uid, name, streams: ['Name:sink:both', ...], noStreams, refuseStarts }.
  async startFakeCamera({ uid, name, streams = [], noStreams = false, refuseStarts = false } = {}) {
    const args = ['--uid', uid];
    if (name !== undefined) args.push('--name', name);
    for (const stream of streams) args.push('--stream', stream);
    if (noStreams) args.push('--no-streams');
    if (refuseStarts) args.push('--refuse-starts');
    const proc = this.spawn('fake-camera', args);
    await proc.waitForLine('fake-camera ready', { stream: 'stdout', timeoutMs: 10000 });
    return proc;
  }

  // Polls `condition` (sync or async) until it returns true.
  async waitFor(condition, { timeoutMs = 10000, intervalMs = 50, message = 'a condition' } = {}) {
    const deadline = Date.now() + timeoutMs;
    let lastError;
    while (Date.now() < deadline) {
      try {
        if (await condition()) return;
        lastError = undefined;
      } catch (error) {
        lastError = error;
      }
      await sleep(intervalMs);
    }
    throw new Error(`timed out after ${timeoutMs} ms waiting for ${message}${lastError ? `: ${lastError.message}` : ''}`);
  }

  // Ends every program this machine started (newest first, camerad last) and
  // removes its folder. Safe to call more than once.
  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    const others = this.processes.filter((p) => p !== this.camerad).reverse();
    await Promise.all(others.map((p) => p.stop()));
    if (this.camerad) await this.camerad.stop();
    if (!process.env.TOVELIN_KEEP_MACHINE) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// Whether a process of this user still exists (a zombie counts).
function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

module.exports = {
  SimulatedMachine,
  processAlive,
  ManagedProcess,
  programPath,
  buildDir,
  lastJsonLine,
  sleep,
  within,
  CAMERA_NAME,
  CAMERA_UID,
  SINK_NAME,
};
