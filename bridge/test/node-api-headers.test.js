'use strict';
// cmake/NodeApiHeaders.cmake: the build takes node's headers from the npm
// package node-api-headers beside the bridge, and without it stops at
// configure time saying what to run, instead of failing in the compiler.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { repoRoot } = require('./support/build');

const moduleFile = path.join(repoRoot, 'cmake', 'NodeApiHeaders.cmake');
const npmHeaders = path.join(repoRoot, 'bridge', 'node_modules', 'node-api-headers', 'include');
const hasCmake = spawnSync('cmake', ['--version']).status === 0;

// Configures a project that only includes the module, from a copy of the
// module at `checkout`/cmake/ so its search starts from that checkout.
function configure(t, checkout) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovelin-node-api-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const project = path.join(dir, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(
    path.join(project, 'CMakeLists.txt'),
    `cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES NONE)\ninclude(${JSON.stringify(checkout(dir))})\n` +
      'get_target_property(found tovelin_node_api INTERFACE_INCLUDE_DIRECTORIES)\nmessage(STATUS "headers: ${found}")\n',
  );
  return spawnSync('cmake', ['-S', project, '-B', path.join(dir, 'build')], { encoding: 'utf8' });
}

const CASES = [
  {
    name: 'the headers installed by npm ci in bridge/ are the ones used',
    skip: fs.existsSync(path.join(npmHeaders, 'node_api.h')) ? false : 'run npm ci in bridge/ first',
    checkout: () => moduleFile,
    check: (run) => {
      assert.equal(run.status, 0, run.stderr);
      assert.ok(run.stdout.includes(`headers: ${npmHeaders}\n`), run.stdout);
    },
  },
  {
    name: 'without them, configuring stops and says to run npm ci in bridge/',
    skip: false,
    checkout: (dir) => {
      const copy = path.join(dir, 'checkout', 'cmake', 'NodeApiHeaders.cmake');
      fs.mkdirSync(path.dirname(copy), { recursive: true });
      fs.copyFileSync(moduleFile, copy);
      return copy;
    },
    check: (run) => {
      assert.notEqual(run.status, 0);
      // CMake wraps its messages at any space.
      const message = run.stderr.replace(/\s+/g, ' ');
      assert.match(message, /The Node-API headers are missing: there is no node_api\.h in \S*checkout\/bridge\/node_modules\/node-api-headers\/include\./);
      assert.match(message, /run `npm ci` in \S*checkout\/bridge /);
      assert.match(message, /scripts\/ensure-deps\.sh/);
    },
  },
];

for (const { name, skip, checkout, check } of CASES) {
  test(name, { skip: hasCmake ? skip : 'cmake is not installed' }, (t) => check(configure(t, checkout)));
}
