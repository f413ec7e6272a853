'use strict';
// Configurations and frames for the producer's functions.
const { frame: shape } = require('../../../tests/support/identity');

const WIDTH = shape.width;
const HEIGHT = shape.height;
const FPS = shape.fps;
const ROW_BYTES = shape.bytesPerRow;
const FRAME_BYTES = shape.bytes;

const config = Object.freeze({ width: WIDTH, height: HEIGHT, fps: FPS, pixelFormat: 'bgra' });

function frame(overrides = {}) {
  return { width: WIDTH, height: HEIGHT, fps: FPS, timestampUs: 0, data: new ArrayBuffer(FRAME_BYTES), ...overrides };
}

// A frame whose every row r holds bytes (r + column) mod 251, so any row
// landing at the wrong place or any byte missing shows.
function rowPatternFrame() {
  const data = new ArrayBuffer(FRAME_BYTES);
  const bytes = new Uint8Array(data);
  for (let r = 0; r < HEIGHT; r++) {
    for (let c = 0; c < ROW_BYTES; c++) bytes[r * ROW_BYTES + c] = (r + c) % 251;
  }
  return frame({ data });
}

module.exports = { WIDTH, HEIGHT, FPS, ROW_BYTES, FRAME_BYTES, config, frame, rowPatternFrame };
