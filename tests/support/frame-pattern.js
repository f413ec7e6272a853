// The test pattern of test-producer, computed here independently of the
// C++ code, and the checksum camera-viewer reports for a frame (FNV-1a,
// 64 bits, over the width x height x 4 visible bytes, rows in order).
//
// Frame i, pixel (x, y), bytes in memory order (BGRA):
//   blue (x + i) mod 256, green (y + floor(i / 256)) mod 256,
//   red (x + y + 7i) mod 256, alpha 255.
'use strict';

const { frame: shape } = require('./identity.js');

const WIDTH = shape.width;
const HEIGHT = shape.height;
const ROW_BYTES = shape.bytesPerRow;
const FRAME_BYTES = shape.bytes;

// FNV-1a 64 in two 32-bit halves: the prime is 2^40 + 0x1b3, so one step is
// h * 0x1b3 + (h << 40), all exact in doubles before the reduction mod 2^32.
function fnv1a64Update(state, bytes) {
  let lo = state.lo;
  let hi = state.hi;
  for (let k = 0; k < bytes.length; k++) {
    lo ^= bytes[k];
    const loProduct = (lo >>> 0) * 0x1b3;
    const carry = (loProduct / 0x100000000) | 0;
    hi = ((hi >>> 0) * 0x1b3 + (lo >>> 0) * 0x100 + carry) >>> 0;
    lo = loProduct >>> 0;
  }
  state.lo = lo >>> 0;
  state.hi = hi >>> 0;
  return state;
}

function fnv1a64Hex(bytes) {
  const state = fnv1a64Update({ lo: 0x84222325, hi: 0xcbf29ce4 }, bytes);
  return state.hi.toString(16).padStart(8, '0') + state.lo.toString(16).padStart(8, '0');
}

// The bytes of frame `index`, one packed row after the other.
function patternFrame(index) {
  const frame = Buffer.allocUnsafe(FRAME_BYTES);
  const green = (index >>> 8) & 0xff;
  for (let y = 0; y < HEIGHT; y++) {
    const row = y * ROW_BYTES;
    const g = (y + green) & 0xff;
    const redBase = y + 7 * index;
    for (let x = 0; x < WIDTH; x++) {
      const p = row + x * 4;
      frame[p] = (x + index) & 0xff;
      frame[p + 1] = g;
      frame[p + 2] = (x + redBase) & 0xff;
      frame[p + 3] = 0xff;
    }
  }
  return frame;
}

const checksumCache = new Map();

// The checksum camera-viewer reports for frame `index` of the pattern.
function patternChecksum(index) {
  if (!checksumCache.has(index)) checksumCache.set(index, fnv1a64Hex(patternFrame(index)));
  return checksumCache.get(index);
}

module.exports = { WIDTH, HEIGHT, FRAME_BYTES, fnv1a64Hex, patternFrame, patternChecksum };
