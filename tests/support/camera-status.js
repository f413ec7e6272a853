// Reading the camera's state on a simulated machine through cameractl.
'use strict';

const { CAMERA_NAME, SINK_NAME } = require('./simulated-machine.js');

// The stream named `name` as `cameractl streams` reports it ({ id, deviceId,
// name, direction, scopes, startedBy, framesSent, framesDelivered,
// framesDropped }), or undefined while no such stream is published.
async function streamStatus(machine, name) {
  return (await machine.cameractl('streams')).streams.find((s) => s.name === name);
}

// The camera's output stream: how many clients have it started, frames sent.
async function outputStatus(machine) {
  return streamStatus(machine, CAMERA_NAME);
}

// A stream's scheduled-output reports as `cameractl outputs` shows them:
// { reports, sequenceNumber, hostTimeNanoseconds } (the last report).
async function scheduledOutputs(machine, name = SINK_NAME) {
  return (await machine.cameractl('outputs')).outputs.find((o) => o.name === name);
}

// The kinds of a viewer's timeline segments, in order.
const kinds = (timeline) => timeline.map((segment) => segment.kind);

module.exports = { streamStatus, outputStatus, scheduledOutputs, kinds };
