'use strict';
// Configurations and frames for the producer's functions.
const { frame: shape } = require('../../../tests/support/identity');

const WIDTH = shape.width;
const HEIGHT = shape.height;
const FPS = shape.fps;
const FRAME_BYTES = shape.bytes;

const config = Object.freeze({ width: WIDTH, height: HEIGHT, fps: FPS, pixelFormat: 'bgra' });

function frame(overrides = {}) {
  return { width: WIDTH, height: HEIGHT, fps: FPS, timestampUs: 0, data: new ArrayBuffer(FRAME_BYTES), ...overrides };
}

module.exports = { WIDTH, HEIGHT, FPS, FRAME_BYTES, config, frame };
