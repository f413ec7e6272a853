// @ts-check
'use strict';
// The sources are plain JavaScript with JSDoc types; this checks them, and
// the way they call the bridge, against the bridge package's declarations.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const appDir = path.join(__dirname, '..');
const bridgeDir = path.join(appDir, '..', '..', 'bridge');
const compiler = path.join(bridgeDir, 'node_modules', 'typescript', 'bin', 'tsc');
const declarations = path.join(bridgeDir, 'index.d.ts');

const missing = [compiler, declarations].filter((file) => !fs.existsSync(file));
const skip = missing.length
  ? `needs ${missing.map((file) => path.relative(appDir, file)).join(' and ')} ` +
    '(run npm install in bridge/)'
  : false;

test('the sources type-check against the bridge package', { skip, timeout: 120_000 }, () => {
  const result = spawnSync(process.execPath, [compiler, '--noEmit', '-p', appDir], {
    cwd: appDir,
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
});
