// A real browser as a video call would use the camera: headless Chromium
// finds "Tovelin Camera" through the desktop portal and PipeWire, streams it
// at 1280x720 and about 30 fps and shows the host application's picture;
// then a second browser, after the first has closed, gets the same, and a
// third one killed mid-stream takes nothing else on the machine along. The
// same for headless Firefox, with a fresh profile each time, whose page
// reports what it saw itself. Chromium's screenshots go to
// BUILD_DIR/browser-camera/. Run by make test-browser.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { installApp, needs, CAMERA_NAME } = require('../../bridge/test/support/machine');
const { builtFile } = require('../../bridge/test/support/build');
const { SimulatedMachine, ManagedProcess, buildDir, lastJsonLine } = require('../support/simulated-machine.js');
const { PipeWireSession, sessionMissing } = require('../support/pipewire-session.js');
const { outputStatus } = require('../support/camera-status.js');
const { BAR_COLOURS, BAR_WIDTH, PANEL, PANEL_COLOUR, WIDTH, HEIGHT } = require('../../examples/host-app/src/render.js');
const { Chromium, chromiumPath } = require('./chromium.js');
const { Firefox, firefoxPath } = require('./firefox.js');

const EXPORTER = 'tools/camera-pipewire/camera-pipewire';
const skip =
  needs('camerad', 'cameractl', 'extension', 'bundle') ||
  (fs.existsSync(builtFile(EXPORTER)) ? false : `not built: ${EXPORTER} (needs libpipewire-0.3-dev and libyuv-dev)`) ||
  sessionMissing({ portal: true }) ||
  false;
const chromiumSkip = skip || (chromiumPath() ? false : 'chromium is not installed (scripts/ensure-pipewire.sh --browser installs it)');
const firefoxSkip = skip || (firefoxPath() ? false : 'firefox-esr is not installed (scripts/ensure-pipewire.sh --browser installs it)');

// The picture goes through YUY2 and back to RGB in the browser: a few steps
// of rounding and of its own colour matrix on each channel.
const TOLERANCE = 24;
const ROW_Y = 100;  // above the panel: only the bars
const POINT = { x: PANEL.x + 8, y: PANEL.y + 8 };  // inside the panel's padding
const barRGB = BAR_COLOURS.map((c) => [c.red, c.green, c.blue]);
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= TOLERANCE);

// The row as runs of bar colours: [{ bar, width }], pixels of no bar (the
// blur at a bar's edge) left out.
function barRuns(row) {
  const runs = [];
  for (const pixel of row) {
    const bar = barRGB.findIndex((colour) => near(pixel, colour));
    if (bar < 0) continue;
    const last = runs[runs.length - 1];
    if (last && last.bar === bar) last.width++;
    else runs.push({ bar, width: 1 });
  }
  return runs;
}

// Serves the page; `results` gets what a page posts to /result.
function servePage(t, results = []) {
  const page = fs.readFileSync(path.join(__dirname, 'camera-page.html'));
  const server = http.createServer((request, response) => {
    if (request.method === 'POST' && request.url === '/result') {
      let body = '';
      request.setEncoding('utf8');
      request.on('data', (text) => {
        body += text;
      });
      request.on('end', () => {
        results.push(JSON.parse(body));
        response.writeHead(204);
        response.end();
      });
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(page);
  });
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}/`)));
}

// The machine with the host application streaming its picture into the
// camera, a PipeWire session with the portal, and the exporter.
async function cameraForBrowsers(t) {
  const session = await PipeWireSession.start(t, { portal: true });
  const machine = await SimulatedMachine.start(t, { cameradArgs: ['--approval', 'auto'] });
  t.after(async () => {
    await machine.stop();
    await session.stop();
  });
  const bundlePath = installApp(machine);
  // The host application itself: it installs the camera and streams its picture.
  const host = new ManagedProcess('host-app', path.join(machine.root, bundlePath, 'Contents/MacOS/Tovelin'),
    ['--seconds', '600', '--json'], { ...machine.env, TOVELIN_MAIN_BUNDLE: bundlePath });
  machine.processes.push(host);
  await host.waitForLine(/^Streaming/, { stream: 'stderr', timeoutMs: 30000 });
  const exporter = machine.spawn(EXPORTER, [], { env: session.env });
  await exporter.waitForLine('offering', { stream: 'stderr', timeoutMs: 10000 });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-browser-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  return { session, machine, host, exporter, scratch };
}

// What a page saw is the camera by its name, at 1280x720 and about 30 fps,
// showing the host's bars in their order, each as wide as drawn, and its panel.
function assertCameraSeen(seen, context) {
  assert.ok(seen.devices.includes(CAMERA_NAME), `${context} lists ${JSON.stringify(seen.devices)}`);
  assert.equal(seen.label, CAMERA_NAME, context);
  assert.deepEqual(seen.videoSize, [WIDTH, HEIGHT], context);
  assert.equal(seen.settings.width, WIDTH, context);
  assert.equal(seen.settings.height, HEIGHT, context);
  assert.ok(seen.fps > 24 && seen.fps < 36, `${context}: ${seen.fps.toFixed(1)} fps`);
  const runs = barRuns(seen.row);
  const covered = runs.reduce((sum, r) => sum + r.width, 0);
  assert.ok(covered >= WIDTH * 0.95, `${context}: only ${covered} of ${WIDTH} pixels are bar colours`);
  for (let i = 1; i < runs.length; i++) {
    assert.equal(runs[i].bar, (runs[i - 1].bar + 1) % barRGB.length, `${context}: bars out of order ${JSON.stringify(runs)}`);
  }
  for (const inner of runs.slice(1, -1)) {
    assert.ok(Math.abs(inner.width - BAR_WIDTH) <= 8, `${context}: a bar ${inner.width} pixels wide ${JSON.stringify(runs)}`);
  }
  const panel = [PANEL_COLOUR.red, PANEL_COLOUR.green, PANEL_COLOUR.blue];
  assert.ok(near(seen.point, panel), `${context}: the panel shows ${seen.point}, drawn ${panel}`);
}

const cameraStopped = (machine, after) => machine.waitFor(async () => (await outputStatus(machine)).startedBy === 0, {
  timeoutMs: 5000,
  message: `the camera output stream to stop ${after}`,
});

test('two browsers in turn see the host picture at 1280x720 and about 30 fps; a killed one harms nothing', { skip: chromiumSkip, timeout: 180000 }, async (t) => {
  const { machine, host, exporter, session, scratch } = await cameraForBrowsers(t);
  const url = await servePage(t);
  const shots = path.join(buildDir(), 'browser-camera');
  fs.mkdirSync(shots, { recursive: true });

  for (const run of [1, 2]) {
    const browser = await Chromium.launch({ env: session.env, profile: path.join(scratch, `profile-${run}`) });
    try {
      const page = await browser.open(url);
      await machine.waitFor(async () => (await page.evaluate('document.readyState')) === 'complete', {
        timeoutMs: 15000,
        message: 'the page to load',
      });
      const seen = await page.evaluate(`check(${JSON.stringify({ rowY: ROW_Y, point: POINT })})`);
      const screenshot = path.join(shots, `screenshot-${run}.png`);
      await page.screenshot(screenshot);
      t.diagnostic(`browser ${run}: ${seen.videoSize.join('x')} at ${seen.fps.toFixed(1)} fps, screenshot ${screenshot}`);

      assertCameraSeen(seen, `browser ${run}`);
    } catch (error) {
      error.message += `\n--- chromium\n${browser.log.split('\n').slice(-30).join('\n')}\n--- exporter\n${exporter.stderr}`;
      throw error;
    } finally {
      await browser.close();
    }
    // The browser has gone: so has the last consumer, and the camera stops.
    await cameraStopped(machine, 'after the browser closed');
  }
  assert.ok(exporter.running && host.running && machine.camerad.running);

  // A browser killed mid-stream: the camera stops with its last consumer,
  // and nothing on the machine goes with it.
  const extensionPid = (await machine.devices()).find((d) => d.name === CAMERA_NAME).extensionPid;
  const doomed = await Chromium.launch({ env: session.env, profile: path.join(scratch, 'profile-killed') });
  const page = await doomed.open(url);
  await machine.waitFor(async () => (await page.evaluate('document.readyState')) === 'complete', {
    timeoutMs: 15000,
    message: 'the page to load',
  });
  await page.evaluate(`check(${JSON.stringify({ rowY: ROW_Y, point: POINT })})`);
  assert.ok((await outputStatus(machine)).startedBy > 0, 'the camera streams to the browser');
  process.kill(-doomed.child.pid, 'SIGKILL');
  await doomed.close();
  await cameraStopped(machine, 'after the browser was killed');
  process.kill(extensionPid, 0);  // throws when the extension is gone
  assert.ok(exporter.running && host.running && machine.camerad.running);
  // Chromium takes no RGB: every frame it got was converted.
  await exporter.stop();
  const summary = lastJsonLine(exporter.stdout);
  assert.ok(summary && summary.frames_sent.YUY2 > 0 && summary.frames_sent.BGRx === 0, exporter.stdout);
});

test('Firefox, fresh each time, sees the host picture at 1280x720 and about 30 fps; a killed one harms nothing', { skip: firefoxSkip, timeout: 180000 }, async (t) => {
  const { machine, host, exporter, session, scratch } = await cameraForBrowsers(t);
  const results = [];
  const url = await servePage(t, results);
  const report = `${url}?report=${encodeURIComponent(JSON.stringify({ rowY: ROW_Y, point: POINT }))}`;
  for (const run of [1, 2]) {
    const browser = await Firefox.launch({ env: session.env, profile: path.join(scratch, `firefox-${run}`), url: report });
    try {
      await machine.waitFor(() => results.length === run, { timeoutMs: 40000, message: `Firefox ${run} to report` });
      const seen = results[run - 1];
      assert.equal(seen.error, undefined, `Firefox ${run}: ${seen.error}`);
      t.diagnostic(`Firefox ${run}: ${seen.videoSize.join('x')} at ${seen.fps.toFixed(1)} fps`);
      assertCameraSeen(seen, `Firefox ${run}`);
    } catch (error) {
      error.message += `\n--- firefox\n${browser.log.split('\n').slice(-30).join('\n')}\n--- exporter\n${exporter.stderr}`;
      throw error;
    } finally {
      await browser.close();
    }
    await cameraStopped(machine, 'after Firefox closed');
  }

  // Killed mid-stream: the camera stops with it, nothing else goes.
  const extensionPid = (await machine.devices()).find((d) => d.name === CAMERA_NAME).extensionPid;
  const doomed = await Firefox.launch({ env: session.env, profile: path.join(scratch, 'firefox-killed'), url: report });
  await machine.waitFor(async () => (await outputStatus(machine)).startedBy > 0, {
    timeoutMs: 40000,
    message: 'the camera to stream to Firefox',
  });
  process.kill(-doomed.child.pid, 'SIGKILL');
  await doomed.close();
  await cameraStopped(machine, 'after Firefox was killed');
  process.kill(extensionPid, 0);  // throws when the extension is gone
  assert.ok(exporter.running && host.running && machine.camerad.running);
});
