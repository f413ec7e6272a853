'use strict';
// The hand-written declarations compile against a typed example of their use.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');

const packageDir = path.resolve(__dirname, '..');
const tsc = path.join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');
const skip = fs.existsSync(tsc)
  ? false
  : 'typescript is not installed (run npm ci in bridge/); the type check did not run';

test('index.d.ts type-checks the example and refuses its mistakes', { skip }, () => {
  const env = { ...process.env };
  delete env.LD_PRELOAD; // a sanitizer run's runtime has no business in the compiler
  const run = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(packageDir, 'types-check')], {
    encoding: 'utf8',
    env,
  });
  assert.equal(run.status, 0, `tsc reported:\n${run.stdout}${run.stderr}`);
});
