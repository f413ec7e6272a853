// Headless Chromium driven over the DevTools protocol on a pipe (no port):
// messages are JSON texts ended by a NUL byte, written to the browser's
// descriptor 3 and read from its descriptor 4.
//
//   const browser = await Chromium.launch({ env, profile });
//   const page = await browser.open(url);          // a session on a new tab
//   const value = await page.evaluate('check()');  // awaits a promise
//   await browser.close();
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

const CANDIDATES = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];

function chromiumPath() {
  return CANDIDATES.find((file) => fs.existsSync(file)) ?? null;
}

// Browsers still running when the test process ends are killed with it.
const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Gone.
    }
  }
});

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  // The value of `expression`, awaited when it is a promise; throws what it threw.
  async evaluate(expression) {
    const answer = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (answer.exceptionDetails) {
      const { exception, text } = answer.exceptionDetails;
      throw new Error(`in the page: ${exception?.description ?? text}`);
    }
    return answer.result.value;
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }
}

class Chromium {
  // Starts a browser with a profile folder of its own. `args` are added.
  static async launch({ env, profile, args = [] }) {
    const file = chromiumPath();
    if (!file) throw new Error('chromium is not installed');
    const flags = [
      '--headless=new',
      '--no-first-run',
      '--no-default-browser-check',
      `--user-data-dir=${profile}`,
      // Grants the page the camera without a prompt; the portal still decides.
      '--use-fake-ui-for-media-stream',
      '--enable-features=WebRtcPipeWireCamera',
      '--remote-debugging-pipe',
      ...args,
    ];
    // Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if (process.getuid() === 0) flags.push('--no-sandbox');
    const child = spawn(file, [...flags, 'about:blank'], {
      env,
      detached: true,
      stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
    });
    live.add(child);
    return new Chromium(child);
  }

  constructor(child) {
    this.child = child;
    this.log = '';
    this.nextId = 1;
    this.pending = new Map();
    this.buffered = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.log = (this.log + text).slice(-20000);
    });
    this.exited = new Promise((resolve) => child.once('close', (code, signal) => {
      live.delete(child);
      for (const { reject } of this.pending.values()) reject(new Error(`chromium ended (${code ?? signal})\n${this.log}`));
      this.pending.clear();
      resolve({ code, signal });
    }));
    child.stdio[4].setEncoding('utf8');
    child.stdio[4].on('data', (text) => this.received(text));
    // A browser that ends first leaves the write side broken; the pending calls say why.
    child.stdio[3].on('error', () => {});
  }

  received(text) {
    this.buffered += text;
    let end;
    while ((end = this.buffered.indexOf('\0')) >= 0) {
      const message = JSON.parse(this.buffered.slice(0, end));
      this.buffered = this.buffered.slice(end + 1);
      const waiter = message.id !== undefined && this.pending.get(message.id);
      if (!waiter) continue;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  }

  // A new tab at `url`, attached, with its page and runtime domains enabled.
  async open(url, { width = 1280, height = 800 } = {}) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await page.send('Page.navigate', { url });
    return page;
  }

  // Asks the browser to close, then kills what is left of it.
  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => {
        try {
          process.kill(-this.child.pid, 'SIGKILL');
        } catch {
          // Gone.
        }
      }, 3000);
      await this.exited;
      clearTimeout(timer);
    }
    // Its helper processes share its group.
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // The group is empty.
    }
  }
}

module.exports = { Chromium, chromiumPath };
