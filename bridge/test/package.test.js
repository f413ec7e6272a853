'use strict';
// The npm tarball the build packs, as a user gets it: installed from the
// local file into an empty folder outside the checkout, it loads through
// `require` and `import` with no environment at all, drives the camera of a
// private machine through all eight functions, and its declarations compile
// under nodenext with --strict.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, spawn } = require('node:child_process');
const { builtFile } = require('./support/build');
const { SimulatedMachine, installApp, needs } = require('./support/machine');
const identity = require('../../tests/support/identity.js');

const packageDir = path.resolve(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
const tarball = builtFile(`${manifest.name}-${manifest.version}.tgz`);
const PREBUILD = `${process.platform}-${process.arch}`;
const tsc = path.join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');

const skip = fs.existsSync(tarball)
  ? needs('camerad', 'extension', 'bundle')
  : `not built: ${tarball} (make builds it)`;

// What the declarations promise, so the run time can be held to it.
const DECLARED_FUNCTIONS = [
  ...fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8').matchAll(/^export function (\w+)/gm),
].map((match) => match[1]);

// The environment of a process that knows nothing of the checkout.
function bareEnv(extra = {}) {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME, ...extra };
  // A sanitizer run preloads its runtime into node; the binary needs it too.
  if (process.env.LD_PRELOAD) env.LD_PRELOAD = process.env.LD_PRELOAD;
  return env;
}

let scratch;
let app;
let installedPackage;
before(() => {
  if (skip) return;
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-package-'));
  app = path.join(scratch, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'package-user', private: true }));
  const env = bareEnv({ npm_config_cache: path.join(scratch, 'npm-cache') });
  delete env.LD_PRELOAD; // npm is no part of what is tested
  const npm = spawnSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', tarball], {
    cwd: app,
    env,
    encoding: 'utf8',
  });
  assert.equal(npm.status, 0, `npm install of ${tarball} failed:\n${npm.stdout}${npm.stderr}`);
  installedPackage = fs.realpathSync(path.join(app, 'node_modules', manifest.name));
});
after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// One program for both module systems, after a prelude that defines
// `camera`, `exportedNames` and `fs`: with the argument "load" it reports
// what loaded; otherwise it installs the camera, streams a few frames and
// takes everything down again, reporting each step.
const BODY = `
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The binaries really mapped into this process, wherever they came from.
const mapped = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
  .map((line) => line.split(/\\s+/)[5])
  .filter((file) => /(TovelinCameraBridge\\.node|libTovelinPlatform\\.so)$/.test(file || '')))].sort();

async function until(what, predicate) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const status = await camera.getStatus();
    if (predicate(status)) return status;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what + ': ' + JSON.stringify(status));
    await sleep(25);
  }
}

async function drive() {
  const steps = { before: (await camera.getStatus()).cameraStatus, install: camera.install() };
  steps.activated = (await until('the camera', (s) => s.cameraStatus === 'active')).installed;
  const config = { width: 1280, height: 720, fps: 30, pixelFormat: 'bgra' };
  steps.prepare = String(camera.prepare(config));
  steps.start = String(camera.start(config));
  steps.streaming = (await camera.getStatus()).streaming;
  const data = new ArrayBuffer(1280 * 720 * 4);
  let status;
  for (let k = 0; k < 90; k++) {
    steps.pushFrame = String(camera.pushFrame({ width: 1280, height: 720, fps: 30, timestampUs: k * 33333, data }));
    await sleep(33);
    status = await camera.getStatus();
    if (status.framesReceived > 0) break;
  }
  steps.framesReceived = status.framesReceived;
  steps.stop = String(camera.stop());
  steps.cleanup = String(camera.cleanup());
  steps.uninstall = camera.uninstall();
  steps.after = (await until('the removal', (s) => s.cameraStatus === 'deactivation-completed')).installed;
  return steps;
}

(async () => {
  const report = { exports: exportedNames.sort() };
  if (process.argv[2] !== 'load') report.steps = await drive();
  report.mapped = mapped;
  console.log(JSON.stringify(report));
})().catch((error) => {
  console.error(error && error.stack);
  process.exit(1);
});
`;

const ENTRIES = [
  {
    name: 'require',
    file: 'user.cjs',
    source: `const fs = require('node:fs');
const camera = require('tovelin-camera-bridge');
const exportedNames = Object.keys(camera);
${BODY}`,
    exports: [...DECLARED_FUNCTIONS].sort(),
  },
  {
    name: 'import',
    file: 'user.mjs',
    // The calls go through the named imports; the namespace shows what else is exported.
    source: `import * as namespace from 'tovelin-camera-bridge';
import { getStatus, install, uninstall, prepare, start, pushFrame, stop, cleanup } from 'tovelin-camera-bridge';
import fs from 'node:fs';
const camera = { getStatus, install, uninstall, prepare, start, pushFrame, stop, cleanup };
const exportedNames = Object.keys(namespace);
${BODY}`,
    exports: [...DECLARED_FUNCTIONS, 'default'].sort(),
  },
];

// Runs one of the user's scripts in the installed folder, with the runner's
// node or another runtime; its report.
function runUser(entry, args, env, runtime = process.execPath) {
  const script = path.join(app, entry.file);
  fs.writeFileSync(script, entry.source);
  return new Promise((resolve, reject) => {
    const child = spawn(runtime, [script, ...args], { cwd: app, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`${entry.file} ${args.join(' ')} exited ${code}:\n${stderr}`));
      resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

test('the tarball carries the binary and the platform library, each looking only beside itself', { skip }, () => {
  const prebuilds = path.join(installedPackage, 'prebuilds', PREBUILD);
  for (const file of ['TovelinCameraBridge.node', 'libTovelinPlatform.so']) {
    const object = path.join(prebuilds, file);
    assert.ok(fs.existsSync(object), `${object} is missing from the package`);
    const dynamic = spawnSync('readelf', ['-d', object], { encoding: 'utf8' });
    assert.equal(dynamic.status, 0, dynamic.stderr);
    // A library that needs nothing beyond the system's own may have no search path at all.
    const searchPaths = [...dynamic.stdout.matchAll(/\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]/g)].map(
      (match) => match[1],
    );
    assert.ok(searchPaths.every((entry) => entry === '$ORIGIN'), `${file} searches ${searchPaths.join(', ')}`);
    if (file === 'TovelinCameraBridge.node') assert.deepEqual(searchPaths, ['$ORIGIN']);
  }
});

for (const entry of ENTRIES) {
  test(`through ${entry.name}, the installed package loads its own binaries and drives a private camera`, { skip, timeout: 90000 }, async (t) => {
    const ownBinaries = ['TovelinCameraBridge.node', 'libTovelinPlatform.so']
      .map((file) => path.join(installedPackage, 'prebuilds', PREBUILD, file))
      .sort();

    const loaded = await runUser(entry, ['load'], bareEnv());
    assert.deepEqual(loaded, { exports: entry.exports, mapped: ownBinaries });

    const machine = await SimulatedMachine.start(t, { cameradArgs: ['--approval', 'auto'] });
    const bundle = installApp(machine);
    // The user's script runs as the application: in its bundle's runtime.
    const { steps, mapped } = await runUser(
      entry,
      [],
      bareEnv({ CAMERAD_SOCKET: machine.socket, TOVELIN_MACHINE_ROOT: machine.root, TOVELIN_MAIN_BUNDLE: bundle }),
      path.join(machine.root, bundle, 'Contents', 'MacOS', identity.hostApplicationExecutable),
    );
    assert.deepEqual(mapped, ownBinaries);
    const { framesReceived, ...rest } = steps;
    assert.ok(framesReceived > 0, JSON.stringify(steps));
    assert.deepEqual(rest, {
      before: 'unknown',
      install: { ok: true },
      activated: true,
      prepare: 'undefined',
      start: 'undefined',
      streaming: true,
      pushFrame: 'undefined',
      stop: 'undefined',
      cleanup: 'undefined',
      uninstall: { ok: true },
      after: false,
    });
  });
}

// The staged folder the build packs, for npm pack --dry-run.
const stagedPackage = builtFile('bridge/packaging/package');

test('the tarball is a whole package: every file its manifest names, a README, a licence, no checkout scripts', { skip }, () => {
  const env = bareEnv({ npm_config_cache: path.join(scratch, 'npm-cache') });
  delete env.LD_PRELOAD;
  const dryRun = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts', '--loglevel=error'], {
    cwd: stagedPackage,
    env,
    encoding: 'utf8',
  });
  assert.equal(dryRun.status, 0, dryRun.stderr);
  const packed = JSON.parse(dryRun.stdout)[0].files.map((file) => file.path).sort();
  assert.deepEqual(packed, [
    'LICENSE', 'README.md', 'index.d.mts', 'index.d.ts', 'index.js', 'index.mjs', 'package.json',
    `prebuilds/${PREBUILD}/TovelinCameraBridge.node`, `prebuilds/${PREBUILD}/libTovelinPlatform.so`,
  ].sort());

  const installed = JSON.parse(fs.readFileSync(path.join(installedPackage, 'package.json'), 'utf8'));
  assert.deepEqual([installed.os, installed.cpu], [[process.platform], [process.arch]]);
  assert.equal(installed.scripts, undefined, 'scripts for the checkout name files the package does not ship');
  assert.equal(installed.devDependencies, undefined);
  assert.equal(installed.license, 'SEE LICENSE IN LICENSE');
  // Every file the manifest points at is in the installed folder.
  const named = [installed.main, installed.types];
  const visit = (value) => {
    if (typeof value === 'string') named.push(value);
    else if (value && typeof value === 'object') Object.values(value).forEach(visit);
  };
  visit(installed.exports);
  for (const file of named) {
    assert.ok(fs.existsSync(path.join(installedPackage, file)), `${file} is named by package.json but not shipped`);
  }
  // The README a user reads in the installed folder covers what it must.
  const readme = fs.readFileSync(path.join(installedPackage, 'README.md'), 'utf8');
  for (const name of DECLARED_FUNCTIONS) assert.ok(readme.includes(`\`${name}(`), `the README does not show ${name}()`);
  for (const word of ['npm install', 'active', 'awaiting-user-approval', 'reconnecting', 'app.asar.unpacked', 'main process', 'IPC']) {
    assert.ok(readme.includes(word), `the README does not mention ${word}`);
  }
  assert.ok(fs.readFileSync(path.join(installedPackage, 'LICENSE'), 'utf8').includes('All rights reserved'));
});

// npm leaves out an optional package built for another system or processor
// (as a host that depends on one package per platform relies on); the
// package for this one goes in.
const PLATFORMS = [
  { name: 'another system', flags: ['--os=darwin'], installed: false },
  { name: 'another processor', flags: [`--cpu=${process.arch === 'arm64' ? 'x64' : 'arm64'}`], installed: false },
  { name: 'this system and processor', flags: [], installed: true },
];
for (const platform of PLATFORMS) {
  test(`as an optional dependency for ${platform.name}, npm ${platform.installed ? 'installs' : 'leaves out'} the tarball`, { skip }, () => {
    const folder = fs.mkdtempSync(path.join(scratch, 'platform-'));
    fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name: 'platform-user', private: true }));
    const env = bareEnv({ npm_config_cache: path.join(scratch, 'npm-cache') });
    delete env.LD_PRELOAD;
    const npm = spawnSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', '--save-optional',
      ...platform.flags, tarball], { cwd: folder, env, encoding: 'utf8' });
    assert.equal(npm.status, 0, npm.stderr);
    assert.equal(fs.existsSync(path.join(folder, 'node_modules', manifest.name, 'package.json')), platform.installed);
  });
}

// The installed package's loader when the system's libplist cannot be had:
// it names the library and what to install, and offers nothing that only
// means something in a checkout.
const HIDDEN_LIBPLIST = [
  {
    name: 'missing',
    // A copy of the package whose platform library asks for a libplist no system has.
    hide: (folder) => {
      const copy = path.join(folder, 'node_modules', manifest.name);
      fs.cpSync(installedPackage, copy, { recursive: true });
      const library = path.join(copy, 'prebuilds', PREBUILD, 'libTovelinPlatform.so');
      const bytes = fs.readFileSync(library);
      const needed = /libplist-2\.0\.so\.\d+/.exec(bytes.toString('latin1'))[0];
      const absent = needed.replace(/\d+$/, (n) => String(n).replace(/./g, '9'));
      fs.writeFileSync(library, Buffer.from(bytes.toString('latin1').split(needed).join(absent), 'latin1'));
      return { env: {}, library: absent, reason: /which is not installed/ };
    },
  },
  {
    name: 'damaged',
    // An empty file of its name first on the search path, as a broken install leaves it.
    hide: (folder) => {
      fs.cpSync(installedPackage, path.join(folder, 'node_modules', manifest.name), { recursive: true });
      const needed = spawnSync('readelf', ['-d', path.join(installedPackage, 'prebuilds', PREBUILD, 'libTovelinPlatform.so')], {
        encoding: 'utf8',
      }).stdout.match(/\[(libplist[^\]]*)\]/)[1];
      const lib = path.join(folder, 'lib');
      fs.mkdirSync(lib);
      fs.writeFileSync(path.join(lib, needed), '');
      return { env: { LD_LIBRARY_PATH: lib }, library: needed, reason: /which is damaged or not a library/ };
    },
  },
];
for (const hidden of HIDDEN_LIBPLIST) {
  test(`with libplist ${hidden.name}, the installed loader names it and says what to install`, { skip }, () => {
    const folder = fs.mkdtempSync(path.join(scratch, 'hidden-'));
    const { env, library, reason } = hidden.hide(folder);
    const run = spawnSync(process.execPath, ['-e', "require('tovelin-camera-bridge')"], {
      cwd: folder,
      env: bareEnv(env),
      encoding: 'utf8',
    });
    assert.notEqual(run.status, 0);
    const message = run.stderr.slice(run.stderr.indexOf('Error: Cannot load'), run.stderr.indexOf('\n    at '));
    assert.ok(message.includes(`needs the system library ${library}`), message);
    assert.match(message, reason);
    assert.ok(message.includes(`To fix it: install the system library ${library}`), message);
    assert.doesNotMatch(message, /too short.*rebuild|make build|build\/default|node_modules\/build/, message);
  });
}

test('the declarations compile for an ES module and a CommonJS user under nodenext --strict', {
  skip: skip || (fs.existsSync(tsc) ? false : 'typescript is not installed (run npm ci in bridge/)'),
}, () => {
  const checks = {
    'check.mts': `import * as camera from 'tovelin-camera-bridge';
import bridge, { getStatus, type CameraStatus, type ActivationResult } from 'tovelin-camera-bridge';
const status: CameraStatus = await getStatus();
const same: CameraStatus = await bridge.getStatus();
const installed: ActivationResult = camera.install();
camera.start({ width: 1280, height: 720, fps: 30, pixelFormat: 'bgra' });
// @ts-expect-error the package exports no such function
camera.restart();
// @ts-expect-error a frame's data is an ArrayBuffer
camera.pushFrame({ width: 1280, height: 720, fps: 30, timestampUs: 0, data: 'pixels' });
export { status, same, installed };
`,
    'check.cts': `import camera = require('tovelin-camera-bridge');
import type { CameraStatus } from 'tovelin-camera-bridge';
export async function reason(): Promise<string | undefined> {
  const status: CameraStatus = await camera.getStatus();
  return status.reason;
}
// @ts-expect-error stop takes no configuration
camera.stop({ width: 1280 });
`,
  };
  for (const [file, source] of Object.entries(checks)) fs.writeFileSync(path.join(app, file), source);
  const env = bareEnv();
  delete env.LD_PRELOAD; // the compiler is no part of what is tested
  const run = spawnSync(
    process.execPath,
    [tsc, '--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022',
      ...Object.keys(checks)],
    { cwd: app, env, encoding: 'utf8' },
  );
  assert.equal(run.status, 0, `tsc reported:\n${run.stdout}${run.stderr}`);
});
