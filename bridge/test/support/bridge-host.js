'use strict';
// The test side of fixtures/bridge-host.js: a child node process that holds
// the bridge under an environment of the test's choosing (a machine's
// camerad socket, a main bundle, an operating-system version).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { fork } = require('node:child_process');
const identity = require('../../../tests/support/identity.js');

const HOST = path.join(__dirname, '..', 'fixtures', 'bridge-host.js');
const ENVIRONMENT_NAMES = [
  'CAMERAD_SOCKET',
  'TOVELIN_MACHINE_ROOT',
  'TOVELIN_MAIN_BUNDLE',
  'TOVELIN_OS_VERSION',
  'TOVELIN_PLATFORM_FAULTS',
];

// The runtime of the application bundle that `env` names as the main bundle
// on its machine, when that bundle carries one: a host started from it is
// that application as the system sees it. Otherwise the runner's own node.
function runtimeFor(env) {
  const root = env.TOVELIN_MACHINE_ROOT;
  const bundle = env.TOVELIN_MAIN_BUNDLE;
  if (!root || !bundle || !identity.hostApplicationExecutable) return process.execPath;
  const runtime = path.join(root, bundle, 'Contents', 'MacOS', identity.hostApplicationExecutable);
  return fs.existsSync(runtime) ? runtime : process.execPath;
}

class BridgeHost {
  // Starts a host whose environment is the runner's, without any of the
  // machine's variables, plus `env`. It runs as the application that `env`
  // names as its main bundle when that bundle is on the machine (see
  // runtimeFor); `asApplication: false` runs it with the runner's node all
  // the same, as any other process of the user. With a node:test context, it
  // ends with that test.
  static async start(t, env = {}, { asApplication = true } = {}) {
    const base = { ...process.env };
    for (const name of ENVIRONMENT_NAMES) delete base[name];
    const environment = { ...base, ...env };
    const execPath = asApplication ? runtimeFor(environment) : process.execPath;
    const host = new BridgeHost(fork(HOST, [], { env: environment, execPath, serialization: 'advanced', stdio: ['ignore', 'inherit', 'inherit', 'ipc'] }));
    if (t && typeof t.after === 'function') t.after(() => host.stop());
    await host.ready;
    return host;
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.ready = new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('exit', (code, signal) => reject(new Error(`bridge host ended before it was ready (${code ?? signal})`)));
      child.on('message', (message) => {
        if (message.ready) return resolve();
        const waiter = this.pending.get(message.id);
        if (!waiter) return;
        this.pending.delete(message.id);
        waiter.resolve(message);
      });
    });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then((status) => {
      for (const waiter of this.pending.values()) {
        waiter.reject(new Error(`bridge host ended (${status.code ?? status.signal})`));
      }
      this.pending.clear();
    });
  }

  // Runs a snippet (an async function body) in the host: { value } or { threw }.
  outcome(source) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.send({ id, source });
    });
  }

  // The snippet's value; an Error when it threw.
  async run(source) {
    const answer = await this.outcome(source);
    if (answer.threw) throw new Error(`${answer.threw.className}: ${answer.threw.message}\n  in: ${source}`);
    return answer.value;
  }

  // The value of one expression.
  value(expression) {
    return this.run(`return (${expression});`);
  }

  // Asserts that the statement throws `className` with exactly `message` and no code.
  async throws(statement, className, message) {
    const answer = await this.outcome(`${statement};`);
    assert.ok(answer.threw, `expected ${statement} to throw ${className}: ${message}`);
    assert.equal(answer.threw.className, className, `${statement}: ${answer.threw.message}`);
    if (message instanceof RegExp) assert.match(answer.threw.message, message);
    else assert.equal(answer.threw.message, message);
    assert.equal(answer.threw.hasCode, false, 'bridge errors carry no code');
  }

  // Asserts that the statement returns undefined.
  async returnsUndefined(statement) {
    const answer = await this.outcome(`return [${statement}];`);
    if (answer.threw) assert.fail(`${statement} threw ${answer.threw.className}: ${answer.threw.message}`);
    assert.deepEqual(answer.value, [undefined]);
  }

  status() {
    return this.value('bridge.getStatus()');
  }

  // Lets the host end on its own (its environment's teardown runs), or kills it.
  async stop({ graceMs = 5000 } = {}) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    if (this.child.connected) this.child.send({ exit: true });
    const timer = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

module.exports = { BridgeHost };
