// @ts-check
'use strict';
// Draws the host's test picture into one reused 1280x720 BGRA frame buffer:
// colour bars that scroll a few pixels per frame, and a dark panel with the
// frame counter and the wall-clock time in a bitmap font of our own.
//
// Runs on the JavaScript thread. The whole frame is rewritten every call, so a
// frame never shows leftovers of the one before, and nothing is allocated per
// frame: the bars are one row filled and then copied down the picture, and
// glyphs are runs of lit cells filled as rectangles.

const WIDTH = 1280;
const HEIGHT = 720;
const BYTES_PER_PIXEL = 4;
const BYTES_PER_ROW = WIDTH * BYTES_PER_PIXEL;
const FRAME_BYTES = BYTES_PER_ROW * HEIGHT;

/** @typedef {{ name: string, blue: number, green: number, red: number }} Colour */

/** @type {readonly Colour[]} */
const BAR_COLOURS = Object.freeze([
  { name: 'white', blue: 235, green: 235, red: 235 },
  { name: 'yellow', blue: 16, green: 235, red: 235 },
  { name: 'cyan', blue: 235, green: 235, red: 16 },
  { name: 'green', blue: 16, green: 235, red: 16 },
  { name: 'magenta', blue: 235, green: 16, red: 235 },
  { name: 'red', blue: 16, green: 16, red: 235 },
  { name: 'blue', blue: 235, green: 16, red: 16 },
  { name: 'grey', blue: 96, green: 96, red: 96 },
]);
const BAR_WIDTH = WIDTH / BAR_COLOURS.length;
// Pixels the bars move to the right per frame: one full turn every 320 frames.
const BAR_STEP = 4;

/** @type {Colour} */
const PANEL_COLOUR = { name: 'panel', blue: 24, green: 16, red: 16 };
/** @type {Colour} */
const INK_COLOUR = { name: 'ink', blue: 255, green: 255, red: 255 };

// 5x7 glyphs, one string per glyph row, '#' lit. Digits and the clock's
// separators are all the picture needs.
const GLYPH_COLUMNS = 5;
const GLYPH_ROWS = 7;
/** @type {Readonly<Record<string, readonly string[]>>} */
const FONT = Object.freeze({
  0: ['.###.', '#...#', '#..##', '#.#.#', '##..#', '#...#', '.###.'],
  1: ['..#..', '.##..', '..#..', '..#..', '..#..', '..#..', '.###.'],
  2: ['.###.', '#...#', '....#', '...#.', '..#..', '.#...', '#####'],
  3: ['#####', '...#.', '..#..', '...#.', '....#', '#...#', '.###.'],
  4: ['...#.', '..##.', '.#.#.', '#..#.', '#####', '...#.', '...#.'],
  5: ['#####', '#....', '####.', '....#', '....#', '#...#', '.###.'],
  6: ['..##.', '.#...', '#....', '####.', '#...#', '#...#', '.###.'],
  7: ['#####', '....#', '...#.', '..#..', '.#...', '.#...', '.#...'],
  8: ['.###.', '#...#', '#...#', '.###.', '#...#', '#...#', '.###.'],
  9: ['.###.', '#...#', '#...#', '.####', '....#', '...#.', '.##..'],
  ':': ['.....', '..#..', '..#..', '.....', '..#..', '..#..', '.....'],
  '.': ['.....', '.....', '.....', '.....', '.....', '.##..', '.##..'],
  ' ': ['.....', '.....', '.....', '.....', '.....', '.....', '.....'],
});

// One glyph cell is SCALE x SCALE pixels, so a character is 40x56 pixels:
// easy to read in a snapshot and in a scaled-down video call tile.
const SCALE = 8;
const ADVANCE = (GLYPH_COLUMNS + 1) * SCALE;
const LINE_HEIGHT = GLYPH_ROWS * SCALE;
const PANEL_PADDING = 24;
const COUNTER_DIGITS = 8;
const CLOCK_CHARS = 'HH:MM:SS.mmm'.length;

const PANEL = Object.freeze({
  x: 64,
  y: 512,
  width: 2 * PANEL_PADDING + CLOCK_CHARS * ADVANCE - SCALE,
  height: 3 * PANEL_PADDING + 2 * LINE_HEIGHT,
});
const COUNTER_ORIGIN = Object.freeze({ x: PANEL.x + PANEL_PADDING, y: PANEL.y + PANEL_PADDING });
const CLOCK_ORIGIN = Object.freeze({
  x: COUNTER_ORIGIN.x,
  y: COUNTER_ORIGIN.y + LINE_HEIGHT + PANEL_PADDING,
});

// A Uint32Array element covers one pixel's four bytes in the machine's byte
// order; packing with the right order keeps the bytes blue, green, red, alpha.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/**
 * The 32-bit value whose bytes in memory are blue, green, red, 255.
 * @param {Colour} colour
 */
function packPixel({ blue, green, red }) {
  return LITTLE_ENDIAN
    ? ((255 << 24) | (red << 16) | (green << 8) | blue) >>> 0
    : ((blue << 24) | (green << 16) | (red << 8) | 255) >>> 0;
}

/**
 * The frame counter as drawn: eight digits, wrapping after 99,999,999 frames
 * (about five weeks at 30 fps).
 * @param {number} frame
 */
function formatCounter(frame) {
  const wrapped = Math.floor(frame) % 10 ** COUNTER_DIGITS;
  return String(wrapped).padStart(COUNTER_DIGITS, '0');
}

/**
 * Local wall-clock time as HH:MM:SS.mmm.
 * @param {number} epochMs milliseconds since the epoch, as Date.now() gives
 */
function formatClock(epochMs) {
  const time = new Date(epochMs);
  /** @param {number} value @param {number} width */
  const pad = (value, width) => String(value).padStart(width, '0');
  return (
    `${pad(time.getHours(), 2)}:${pad(time.getMinutes(), 2)}:${pad(time.getSeconds(), 2)}` +
    `.${pad(time.getMilliseconds(), 3)}`
  );
}

/**
 * For each glyph, its lit cells as horizontal runs [row, firstColumn, length],
 * so drawing a glyph row is one fill per run rather than one per cell.
 * @type {Map<string, ReadonlyArray<readonly [number, number, number]>>}
 */
const GLYPH_RUNS = new Map(
  Object.entries(FONT).map(([char, rows]) => {
    /** @type {Array<readonly [number, number, number]>} */
    const runs = [];
    rows.forEach((bits, row) => {
      for (const match of bits.matchAll(/#+/g)) {
        runs.push([row, match.index ?? 0, match[0].length]);
      }
    });
    return [char, runs];
  }),
);

/**
 * @typedef {object} Renderer
 * @property {ArrayBuffer} data the one frame buffer, rewritten by every render
 * @property {(frame: number, epochMs: number) => ArrayBuffer} render draws frame
 *   number `frame` showing the time `epochMs` and returns `data`
 */

/** @returns {Renderer} */
function createRenderer() {
  const data = new ArrayBuffer(FRAME_BYTES);
  const pixels = new Uint32Array(data);
  const barPixels = BAR_COLOURS.map(packPixel);
  const panelPixel = packPixel(PANEL_COLOUR);
  const inkPixel = packPixel(INK_COLOUR);

  /** @param {number} frame */
  function drawBars(frame) {
    const offset = (frame * BAR_STEP) % WIDTH;
    barPixels.forEach((pixel, bar) => {
      const start = (bar * BAR_WIDTH + offset) % WIDTH;
      const end = start + BAR_WIDTH;
      pixels.fill(pixel, start, Math.min(end, WIDTH));
      if (end > WIDTH) pixels.fill(pixel, 0, end - WIDTH);
    });
    // Copy the first row down the picture, doubling the block each time.
    for (let rows = 1; rows < HEIGHT;) {
      const count = Math.min(rows, HEIGHT - rows);
      pixels.copyWithin(rows * WIDTH, 0, count * WIDTH);
      rows += count;
    }
  }

  /**
   * @param {number} x @param {number} y @param {number} width @param {number} height
   * @param {number} pixel
   */
  function fillRect(x, y, width, height, pixel) {
    for (let row = y; row < y + height; row++) {
      const rowStart = row * WIDTH;
      pixels.fill(pixel, rowStart + x, rowStart + x + width);
    }
  }

  /** @param {string} text @param {{ x: number, y: number }} origin */
  function drawText(text, origin) {
    for (let i = 0; i < text.length; i++) {
      const runs = GLYPH_RUNS.get(text[i]) ?? [];
      const left = origin.x + i * ADVANCE;
      for (const [row, column, length] of runs) {
        fillRect(left + column * SCALE, origin.y + row * SCALE, length * SCALE, SCALE, inkPixel);
      }
    }
  }

  return {
    data,
    render(frame, epochMs) {
      drawBars(frame);
      fillRect(PANEL.x, PANEL.y, PANEL.width, PANEL.height, panelPixel);
      drawText(formatCounter(frame), COUNTER_ORIGIN);
      drawText(formatClock(epochMs), CLOCK_ORIGIN);
      return data;
    },
  };
}

module.exports = {
  WIDTH,
  HEIGHT,
  BYTES_PER_ROW,
  FRAME_BYTES,
  BAR_COLOURS,
  BAR_WIDTH,
  BAR_STEP,
  PANEL,
  PANEL_COLOUR,
  INK_COLOUR,
  FONT,
  GLYPH_COLUMNS,
  GLYPH_ROWS,
  SCALE,
  ADVANCE,
  COUNTER_ORIGIN,
  CLOCK_ORIGIN,
  formatCounter,
  formatClock,
  createRenderer,
};
