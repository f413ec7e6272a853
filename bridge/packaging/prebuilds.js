'use strict';
// `npm pack` in bridge/ (prepack and postpack): lends the package the
// prebuilds the build staged, with their RUNPATH already set to $ORIGIN, and
// takes them away again, so a checkout's own bridge/ never holds a binary
// that could shadow a newer build.
//
//   node packaging/prebuilds.js stage|remove
// The build folder is $TOVELIN_BUILD_DIR, else build/default of the checkout.
const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.resolve(__dirname, '..');
const target = path.join(packageDir, 'prebuilds');
const buildDir = path.resolve(process.env.TOVELIN_BUILD_DIR || path.join(packageDir, '..', 'build', 'default'));
const staged = path.join(buildDir, 'bridge', 'packaging', 'package', 'prebuilds');

function stage() {
  if (!fs.existsSync(staged)) {
    console.error(
      `No prebuilt binaries to pack: ${staged} does not exist.\n` +
        'Build the checkout first (make build), or set TOVELIN_BUILD_DIR to the build folder.',
    );
    process.exit(1);
  }
  fs.rmSync(target, { recursive: true, force: true });
  fs.cpSync(staged, target, { recursive: true });
}

function remove() {
  fs.rmSync(target, { recursive: true, force: true });
}

const actions = { stage, remove };
const action = actions[process.argv[2]];
if (!action) {
  console.error('usage: node packaging/prebuilds.js stage|remove');
  process.exit(2);
}
action();
