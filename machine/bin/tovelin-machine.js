#!/usr/bin/env node
'use strict';
// tovelin-machine: a private simulated machine in a folder of its own, with
// the programs this package carries (camerad, Tovelin.app and its
// extension, cameractl, camera-viewer), for running a host application
// against the camera.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const USAGE = `usage: tovelin-machine COMMAND [--dir DIR] [ARGS...]

  start [--approval auto|manual|deny|restart]
                     installs Tovelin.app into the machine's /Applications and
                     starts camerad (approval auto unless told); its log is
                     DIR/camerad.log
  run PROGRAM [ARGS...]
                     runs PROGRAM on the machine as Tovelin.app would (a .js,
                     .mjs or .cjs file in the bundle's runtime, this node);
                     exits with its status
  approve [ID...]    approves the waiting system-extension requests (all of
                     them without an ID)
  status [--json]    whether camerad runs, its policy, the waiting requests,
                     the activated extensions and the published cameras
  view [--seconds N] [--json] [camera-viewer options]
                     opens the camera as a video call would and reports frames
  stop               ends camerad and the extension it launched; DIR stays
  env                prints the export lines that put a shell on the machine

--dir DIR: the machine's folder (default ./.tovelin-machine), made private
(0700) by start.
`;

const prebuilds = path.join(__dirname, '..', 'prebuilds', `${process.platform}-${process.arch}`);
const program = (name) => path.join(prebuilds, name);

function fail(message, status = 1) {
  process.stderr.write(`tovelin-machine: ${message}\n`);
  process.exit(status);
}

function parse(argv) {
  const args = [...argv];
  let dir = '.tovelin-machine';
  const rest = [];
  const command = args.shift();
  // --dir is ours wherever it stands before a program to run; after `run
  // PROGRAM` every argument is the program's.
  while (args.length) {
    const arg = args.shift();
    if (command === 'run' && rest.length > 0) {
      rest.push(arg, ...args);
      break;
    }
    if (arg === '--dir') dir = args.shift() ?? fail('--dir needs a folder', 2);
    else if (arg.startsWith('--dir=')) dir = arg.slice(6);
    else rest.push(arg);
  }
  return { command, dir: path.resolve(dir), rest };
}

function machine(dir) {
  return {
    dir,
    root: path.join(dir, 'root'),
    socket: path.join(dir, 'camerad.sock'),
    pidfile: path.join(dir, 'camerad.pid'),
    log: path.join(dir, 'camerad.log'),
  };
}

function cameradPid(m) {
  let pid;
  try {
    pid = Number(fs.readFileSync(m.pidfile, 'utf8'));
  } catch {
    return null;
  }
  try {
    process.kill(pid, 0);
    return pid;
  } catch {
    return null;
  }
}

function machineEnv(m) {
  const env = { ...process.env, CAMERAD_SOCKET: m.socket, TOVELIN_MACHINE_ROOT: m.root };
  // The process is the installed application, as the system sees it.
  env.TOVELIN_MAIN_BUNDLE = '/Applications/Tovelin.app';
  return env;
}

function requireRunning(m) {
  if (cameradPid(m) === null) fail(`no camerad runs for ${m.dir}; tovelin-machine start first`);
}

// cameractl's answer to one command, as JSON.
function cameractl(m, args) {
  const result = spawnSync(program('cameractl'), [...args, '--json'], { env: machineEnv(m), encoding: 'utf8' });
  if (result.status !== 0) fail(`cameractl ${args.join(' ')}: ${result.stderr.trim() || result.error}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function start(m, rest) {
  let approval = 'auto';
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === '--approval') approval = rest[++i] ?? fail('--approval needs a word', 2);
    else if (rest[i].startsWith('--approval=')) approval = rest[i].slice(11);
    else fail(`start takes --approval, not ${rest[i]}\n\n${USAGE}`, 2);
  }
  // A Unix socket's path has room for 107 bytes.
  if (Buffer.byteLength(m.socket) > 107) fail(`${m.socket} is too long for a socket; --dir names a shorter folder`);
  fs.mkdirSync(m.dir, { recursive: true });
  fs.chmodSync(m.dir, 0o700);
  const pid = cameradPid(m);
  if (pid !== null) fail(`camerad already runs for ${m.dir} (pid ${pid})`);
  const applications = path.join(m.root, 'Applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.rmSync(path.join(applications, 'Tovelin.app'), { recursive: true, force: true });
  fs.cpSync(program('Tovelin.app'), path.join(applications, 'Tovelin.app'), { recursive: true, verbatimSymlinks: true });
  installRuntime(path.join(applications, 'Tovelin.app'));

  const log = fs.openSync(m.log, 'w');
  const env = { ...process.env };
  for (const name of ['CAMERAD_SOCKET', 'TOVELIN_MACHINE_ROOT', 'TOVELIN_MAIN_BUNDLE']) delete env[name];
  const camerad = spawn(program('camerad'), ['--root', m.root, '--socket', m.socket, '--approval', approval], {
    env,
    detached: true,
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  fs.writeFileSync(m.pidfile, String(camerad.pid));
  let exited = false;
  camerad.on('exit', () => { exited = true; });
  camerad.unref();
  for (let i = 0; i < 200 && !exited; i++) {
    if (fs.readFileSync(m.log, 'utf8').includes('camerad ready')) {
      process.stdout.write(`tovelin-machine: camerad runs for ${m.dir} (approval ${approval}, socket ${m.socket})\n`);
      return;
    }
    await sleep(50);
  }
  fs.rmSync(m.pidfile, { force: true });
  fail(`camerad did not start:\n${fs.readFileSync(m.log, 'utf8')}`);
}

// The host runs in its bundle's own runtime, this very node, so the system
// knows it by its bundle: a hard link where the file system allows one, else
// a copy.
function runtimeOf(app) {
  const plist = fs.readFileSync(path.join(app, 'Contents', 'Info.plist'), 'utf8');
  const name = /<key>CFBundleExecutable<\/key>\s*<string>([^<]+)<\/string>/.exec(plist);
  if (!name) fail(`${app} names no CFBundleExecutable`);
  return path.join(app, 'Contents', 'MacOS', name[1]);
}

function installRuntime(app) {
  const runtime = runtimeOf(app);
  const node = fs.realpathSync(process.execPath);
  fs.rmSync(runtime, { force: true });
  try {
    fs.linkSync(node, runtime);
  } catch {
    fs.copyFileSync(node, runtime);
    fs.chmodSync(runtime, 0o755);
  }
}

function run(m, rest) {
  if (rest.length === 0) fail(`run needs a program\n\n${USAGE}`, 2);
  requireRunning(m);
  const [file, ...args] = rest;
  const script = /\.(c|m)?js$/.test(file);
  const runtime = script ? runtimeOf(path.join(m.root, 'Applications', 'Tovelin.app')) : file;
  const child = spawn(runtime, script ? [file, ...args] : args, { env: machineEnv(m), stdio: 'inherit' });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  child.on('error', (error) => fail(`${file}: ${error.message}`));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 128 : 1)));
}

function approve(m, ids) {
  requireRunning(m);
  const chosen = ids.length
    ? ids.map(Number)
    : cameractl(m, ['requests']).requests.filter((r) => r.state === 'awaiting-approval').map((r) => r.id);
  for (const id of chosen) cameractl(m, ['approve', String(id)]);
  process.stdout.write(chosen.length ? `tovelin-machine: approved ${chosen.join(', ')}\n` : 'tovelin-machine: no request was waiting\n');
}

function status(m, rest) {
  const json = rest.includes('--json');
  const pid = cameradPid(m);
  const summary = { dir: m.dir, socket: m.socket, running: pid !== null, pid };
  if (pid !== null) {
    summary.policy = cameractl(m, ['policy']).policy;
    summary.requests = cameractl(m, ['requests']).requests;
    summary.extensions = cameractl(m, ['extensions']).extensions;
    summary.devices = cameractl(m, ['devices']).devices;
  }
  if (json) {
    process.stdout.write(`${JSON.stringify(summary)}\n`);
    return;
  }
  if (pid === null) {
    process.stdout.write(`no camerad runs for ${m.dir}\n`);
    return;
  }
  process.stdout.write(`camerad runs for ${m.dir} (pid ${pid}, approval ${summary.policy})\n`);
  process.stdout.write(`requests waiting: ${summary.requests.map((r) => `${r.id} (${r.kind})`).join(', ') || 'none'}\n`);
  process.stdout.write(`extensions: ${summary.extensions.map((e) => `${e.identifier} ${e.running ? 'running' : 'not running'}`).join(', ') || 'none'}\n`);
  process.stdout.write(`cameras: ${(summary.devices ?? []).map((d) => d.name).join(', ') || 'none'}\n`);
}

function view(m, rest) {
  requireRunning(m);
  const result = spawnSync(program('camera-viewer'), rest, { env: machineEnv(m), stdio: 'inherit' });
  process.exit(result.status ?? 1);
}

async function stop(m) {
  const pid = cameradPid(m);
  if (pid !== null) {
    process.kill(pid, 'SIGTERM');
    for (let i = 0; i < 100 && cameradPid(m) !== null; i++) await sleep(50);
    if (cameradPid(m) !== null) process.kill(pid, 'SIGKILL');
  }
  fs.rmSync(m.pidfile, { force: true });
}

async function main() {
  const { command, dir, rest } = parse(process.argv.slice(2));
  const m = machine(dir);
  switch (command) {
    case 'start': return start(m, rest);
    case 'run': return run(m, rest);
    case 'approve': return approve(m, rest);
    case 'status': return status(m, rest);
    case 'view': return view(m, rest);
    case 'stop': return stop(m);
    case 'env':
      process.stdout.write(`export CAMERAD_SOCKET='${m.socket}' TOVELIN_MACHINE_ROOT='${m.root}' TOVELIN_MAIN_BUNDLE=/Applications/Tovelin.app\n`);
      return undefined;
    case '--help':
    case '-h':
    case 'help':
      process.stdout.write(USAGE);
      return undefined;
    default:
      fail(`${command === undefined ? 'a command is needed' : `unknown command ${command}`}\n\n${USAGE}`, 2);
  }
  return undefined;
}

main().catch((error) => fail(error.message));
