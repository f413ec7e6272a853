'use strict';
// The C client against a private machine: the application activates the
// real extension, the client finds the camera, reads its format before the
// first frame, streams at about 30 fps, and its listener hears the camera go
// when the application deactivates the extension.
const test = require('node:test');
const assert = require('node:assert/strict');
const { appMachine, waitForStatus, needs } = require('../../../bridge/test/support/machine');
const { missing } = require('../../../bridge/test/support/build');
const identity = require('../../../tests/support/identity');

const CLIENT = 'examples/c-client/tovelin-c-client';
const skip = needs('bridge', 'camerad', 'cameractl', 'extension', 'bundle') || missing(CLIENT);

test('a C client finds the camera, reads its format first, streams and hears it go', { skip, timeout: 120000 }, async (t) => {
  const { machine, host } = await appMachine(t);
  assert.deepEqual(await host.value('bridge.install()'), { ok: true });
  await waitForStatus(host, (s) => s.cameraStatus === 'active', { what: 'the camera to be active' });

  const client = machine.spawn(CLIENT, ['--seconds', '3', '--wait-gone', '20']);
  await client.waitForLine(/^frames /, { stream: 'stdout', timeoutMs: 20000 });
  assert.deepEqual(await host.value('bridge.uninstall()'), { ok: true });
  const { code, stdout, stderr } = await client.result({ timeoutMs: 30000 });
  assert.equal(code, 0, `${stdout}\n${stderr}`);

  const lines = stdout.trim().split('\n');
  const at = (prefix) => lines.findIndex((line) => line.startsWith(prefix));
  assert.match(lines[at('found')], new RegExp(`^found "${identity.cameraName}" device \\d+$`));
  assert.equal(lines[at('format')], `format ${identity.frame.width}x${identity.frame.height} '${identity.frame.pixelFormat}' at ${identity.frame.fps}/1`);
  assert.ok(at('format') < at('first-frame') && at('listening') < at('first-frame'), stdout);
  const fps = Number(/fps ([\d.]+)/.exec(lines[at('frames')])[1]);
  assert.ok(fps >= 25 && fps <= 35, `fps ${fps}`);
  assert.ok(at('camera gone') > at('frames'), stdout);
});
