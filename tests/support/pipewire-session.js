// A private PipeWire session for tests (scripts/pipewire-session.sh: its own
// session bus, pipewire, wireplumber and, for a browser, the desktop portal),
// and GStreamer's pipewiresrc as a consumer that was not written for us: it
// hands every frame it receives to the test, with the time it arrived.
//
//   const session = await PipeWireSession.start(t);
//   const reader = session.readFrames('tovelin-camera-...', { frames: 30 });
//   const { frames } = await reader.done;   // [{ hash, atMs }], hash as hashOf gives
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ManagedProcess, within } = require('./simulated-machine.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const SESSION_SCRIPT = path.join(REPO_ROOT, 'scripts', 'pipewire-session.sh');
const WIDTH = 1280;
const HEIGHT = 720;
const FRAME_BYTES = { BGRx: WIDTH * HEIGHT * 4, YUY2: WIDTH * HEIGHT * 2 };

// The hash a reader records for a frame's bytes.
const hashOf = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');

function hasCommand(command) {
  try {
    execFileSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Why a session cannot run here (a sentence naming what is missing), or null.
function sessionMissing({ portal = false } = {}) {
  const commands = ['dbus-daemon', 'pipewire', 'wireplumber', 'pw-cli', 'gst-launch-1.0', 'gst-inspect-1.0'];
  if (portal) commands.push('gdbus', '/usr/libexec/xdg-permission-store', '/usr/libexec/xdg-desktop-portal');
  const absent = commands.filter((c) => !hasCommand(c));
  if (absent.length) return `not installed: ${absent.join(', ')} (scripts/ensure-pipewire.sh installs them)`;
  try {
    execFileSync('gst-inspect-1.0', ['pipewiresrc'], { stdio: 'ignore' });
  } catch {
    return "GStreamer's pipewiresrc is not installed (scripts/ensure-pipewire.sh installs it)";
  }
  return null;
}

// Children we spawn outside ManagedProcess (binary output): ended on exit too.
const liveReaders = new Set();
process.on('exit', () => {
  for (const child of liveReaders) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
});

// One pipewiresrc consumer: frames of `format`, cut from gst's raw output.
// With `holding: N` it keeps each frame's buffer until N newer ones have
// come, as a consumer that encodes or displays late would.
class FrameReader {
  constructor(env, target, { frames, format = 'BGRx', holding = 0 }) {
    this.frameBytes = FRAME_BYTES[format];
    this.frames = [];
    this.lastBytes = null;
    this.stderr = '';
    this.pending = [];
    this.pendingBytes = 0;
    const caps = `video/x-raw,format=${format},width=${WIDTH},height=${HEIGHT}`;
    const hold = holding > 0
      ? ['!', 'queue', `min-threshold-buffers=${holding}`, `max-size-buffers=${holding + 2}`, 'max-size-bytes=0', 'max-size-time=0']
      : [];
    const args = ['-q', 'pipewiresrc', `target-object=${target}`, `num-buffers=${frames}`, '!', caps, ...hold, '!', 'fdsink', 'fd=1'];
    this.child = spawn('gst-launch-1.0', args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    liveReaders.add(this.child);
    this.child.stdout.on('data', (chunk) => this.received(chunk));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      this.stderr += text;
    });
    this.firstFrame = new Promise((resolve) => {
      this.onFirstFrame = resolve;
    });
    this.done = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        liveReaders.delete(this.child);
        this.onFirstFrame(null);
        resolve({ code, signal, frames: this.frames, stderr: this.stderr });
      });
    });
  }

  // Frames are hashed as they arrive, so a long read keeps no pictures;
  // the last one is kept whole for checks of its pixels.
  received(chunk) {
    const atMs = performance.now();
    this.pending.push(chunk);
    this.pendingBytes += chunk.length;
    if (this.pendingBytes < this.frameBytes) return;
    const all = Buffer.concat(this.pending);
    let offset = 0;
    for (; all.length - offset >= this.frameBytes; offset += this.frameBytes) {
      const bytes = all.subarray(offset, offset + this.frameBytes);
      this.frames.push({ hash: hashOf(bytes), atMs });
      this.lastBytes = Buffer.from(bytes);
      if (this.frames.length === 1) this.onFirstFrame(this.frames[0]);
    }
    this.pending = [all.subarray(offset)];
    this.pendingBytes = all.length - offset;
  }

  // Ends the consumer now (as a user closing an application would).
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.done;
    try {
      process.kill(-this.child.pid, 'SIGTERM');
    } catch {
      // Gone.
    }
    if ((await within(this.done, 2000)) === null) {
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        // Gone.
      }
    }
    return this.done;
  }
}

class PipeWireSession {
  // Starts a session; with a node:test context it ends with that test.
  // { portal: true } adds the permission store and the desktop portal.
  static async start(t, { portal = false } = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-pipewire-'));
    const session = new PipeWireSession(folder);
    if (t && typeof t.after === 'function') t.after(() => session.stop());
    const dir = path.join(folder, 'session');
    const args = [dir, ...(portal ? ['--portal'] : [])];
    session.process = new ManagedProcess('pipewire-session', SESSION_SCRIPT, args, process.env);
    try {
      await session.process.waitForLine('pipewire-session ready', { stream: 'stdout', timeoutMs: 30000 });
    } catch (error) {
      await session.stop();
      throw error;
    }
    const variables = fs.readFileSync(path.join(dir, 'env'), 'utf8').trim().split('\n');
    session.env = { ...process.env };
    for (const name of ['PIPEWIRE_REMOTE', 'PIPEWIRE_CORE', 'DISPLAY', 'WAYLAND_DISPLAY']) delete session.env[name];
    for (const line of variables) {
      const at = line.indexOf('=');
      session.env[line.slice(0, at)] = line.slice(at + 1);
    }
    session.pids = Object.fromEntries(
      fs.readFileSync(path.join(dir, 'pids'), 'utf8').trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]),
    );
    session.logs = path.join(dir, 'logs');
    return session;
  }

  constructor(folder) {
    this.folder = folder;
    this.process = null;
    this.env = null;
    this.readers = [];
    this.stopped = false;
  }

  // A consumer of `target` that ends after `frames` frames.
  readFrames(target, options) {
    const reader = new FrameReader(this.env, target, options);
    this.readers.push(reader);
    return reader;
  }

  // The names of the Video/Source nodes PipeWire lists now.
  videoSources() {
    const text = execFileSync('pw-dump', [], { env: this.env, encoding: 'utf8', maxBuffer: 64 << 20 });
    return JSON.parse(text)
      .filter((o) => o.type === 'PipeWire:Interface:Node' && o.info?.props?.['media.class'] === 'Video/Source')
      .map((o) => ({ id: o.id, ...o.info.props }));
  }

  // The end of each session log, for a failure's message.
  describeLogs() {
    if (!this.logs || !fs.existsSync(this.logs)) return '';
    return fs.readdirSync(this.logs).map((name) => {
      const text = fs.readFileSync(path.join(this.logs, name), 'utf8').split('\n').slice(-15).join('\n');
      return `--- ${name}\n${text}`;
    }).join('\n');
  }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    await Promise.all(this.readers.map((r) => r.stop()));
    if (this.process) await this.process.stop({ graceMs: 5000 });
    if (!process.env.TOVELIN_KEEP_MACHINE) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

module.exports = { PipeWireSession, FrameReader, sessionMissing, hashOf, FRAME_BYTES };
