'use strict';
// The module's registration: what it exports to node and to JavaScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { bridgeBinary, missing } = require('./support/build');

const skip = missing('bridge/TovelinCameraBridge.node');
// Under a sanitizer run (the runtime preloaded), the helper programs here
// are not ours to check for leaks.
const helperEnv = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' };

test('the binary exports only the two Node-API entry points', { skip }, () => {
  const table = execFileSync('nm', ['-D', '--defined-only', bridgeBinary], { encoding: 'utf8', env: helperEnv });
  const names = table
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/).pop())
    .sort();
  assert.deepEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('the module declares Node-API version 9', { skip }, () => {
  // Asked straight from the binary, as node does before registering it.
  const script = [
    'import ctypes, os, sys',
    'lib = ctypes.CDLL(sys.argv[1], mode=os.RTLD_LAZY | os.RTLD_LOCAL)',
    'print(lib.node_api_module_get_api_version_v1())',
  ].join('\n');
  const output = execFileSync('python3', ['-c', script, bridgeBinary], { encoding: 'utf8', env: helperEnv });
  assert.equal(output.trim(), '9');
});

test('the eight functions are registered in their order', { skip }, async (t) => {
  const { BridgeHost } = require('./support/bridge-host');
  const host = await BridgeHost.start(t, { CAMERAD_SOCKET: '/nonexistent/tovelin/camerad.sock' });
  const names = await host.value('Object.entries(bridge).map(([k, f]) => [k, typeof f, f.name])');
  assert.deepEqual(names.map(([name]) => name), [
    'getStatus',
    'install',
    'uninstall',
    'prepare',
    'start',
    'pushFrame',
    'stop',
    'cleanup',
  ]);
  for (const [name, type, functionName] of names) {
    assert.equal(type, 'function');
    assert.equal(functionName, name);
  }
});
