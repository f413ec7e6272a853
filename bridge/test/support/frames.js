'use strict';
// Configurations and frames for the producer's functions.
const WIDTH = 1280;
const HEIGHT = 720;
const ROW_BYTES = WIDTH * 4;
const FRAME_BYTES = ROW_BYTES * HEIGHT;

const config = Object.freeze({ width: WIDTH, height: HEIGHT, fps: 30, pixelFormat: 'bgra' });

function frame(overrides = {}) {
  return { width: WIDTH, height: HEIGHT, fps: 30, timestampUs: 0, data: new ArrayBuffer(FRAME_BYTES), ...overrides };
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

module.exports = { WIDTH, HEIGHT, ROW_BYTES, FRAME_BYTES, config, frame, rowPatternFrame };
