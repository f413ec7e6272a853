// Headless Firefox with a fresh profile of its own, opened on one page and
// driven by nothing else: the profile's prefs let the page use the camera
// through PipeWire and the desktop portal without a prompt, and keep the
// browser off the network but for the page.
//
//   const browser = await Firefox.launch({ env, profile, url });
//   await browser.close();
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

const CANDIDATES = ['/usr/bin/firefox-esr', '/usr/bin/firefox'];

function firefoxPath() {
  return CANDIDATES.find((file) => fs.existsSync(file)) ?? null;
}

const PREFS = {
  // The camera through PipeWire (and the portal) rather than /dev/video*.
  'media.webrtc.camera.allow-pipewire': true,
  // No permission prompt, and real devices rather than fake ones.
  'media.navigator.permission.disabled': true,
  'media.navigator.streams.fake': false,
  'permissions.default.camera': 1,
  // The page's dump() and console go to stdout, for a failure's message.
  'browser.dom.window.dump.enabled': true,
  'devtools.console.stdout.content': true,
  // A quiet first start with no network of its own.
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.aboutwelcome.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'app.update.auto': false,
  'app.normandy.enabled': false,
  'extensions.update.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.newtabpage.enabled': false,
  'media.gmp-manager.updateEnabled': false,
  'network.proxy.type': 0,
};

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

class Firefox {
  static async launch({ env, profile, url }) {
    const file = firefoxPath();
    if (!file) throw new Error('firefox is not installed');
    fs.mkdirSync(profile, { recursive: true });
    const prefs = Object.entries(PREFS).map(([key, value]) => `user_pref(${JSON.stringify(key)}, ${JSON.stringify(value)});`);
    fs.writeFileSync(`${profile}/user.js`, `${prefs.join('\n')}\n`);
    const child = spawn(file, ['--headless', '--no-remote', '--profile', profile, url], {
      env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    live.add(child);
    return new Firefox(child);
  }

  constructor(child) {
    this.child = child;
    this.log = '';
    for (const stream of [child.stdout, child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => {
        this.log = (this.log + text).slice(-20000);
      });
    }
    this.exited = new Promise((resolve) => child.once('close', (code, signal) => {
      live.delete(child);
      resolve({ code, signal });
    }));
  }

  // Ends the browser (it has no close of its own here) and its helper processes.
  async close() {
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      if (this.child.exitCode !== null || this.child.signalCode !== null) break;
      try {
        process.kill(-this.child.pid, signal);
      } catch {
        break;
      }
      const timer = new Promise((resolve) => setTimeout(resolve, 3000));
      await Promise.race([this.exited, timer]);
    }
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // The group is empty.
    }
  }
}

module.exports = { Firefox, firefoxPath };
