// @ts-check
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  WIDTH,
  HEIGHT,
  FRAME_BYTES,
  BAR_COLOURS,
  BAR_WIDTH,
  BAR_STEP,
  PANEL,
  PANEL_COLOUR,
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
} = require('../src/render');

/** @param {ArrayBuffer} data @param {number} x @param {number} y */
function pixelAt(data, x, y) {
  const offset = (y * WIDTH + x) * 4;
  return [...new Uint8Array(data, offset, 4)];
}

/** @param {string} name */
function colour(name) {
  const found = BAR_COLOURS.find((c) => c.name === name);
  if (!found) throw new Error(`no bar named ${name}`);
  return found;
}

// Reads text back from the picture: a cell counts as lit when its centre
// pixel is not the panel colour; the lit pattern must match one glyph.
/** @param {ArrayBuffer} data @param {{ x: number, y: number }} origin @param {number} length */
function readText(data, origin, length) {
  const panel = [PANEL_COLOUR.blue, PANEL_COLOUR.green, PANEL_COLOUR.red, 255].join();
  let text = '';
  for (let i = 0; i < length; i++) {
    /** @type {string[]} */
    const rows = [];
    for (let row = 0; row < GLYPH_ROWS; row++) {
      let bits = '';
      for (let column = 0; column < GLYPH_COLUMNS; column++) {
        const x = origin.x + i * ADVANCE + column * SCALE + SCALE / 2;
        const y = origin.y + row * SCALE + SCALE / 2;
        bits += pixelAt(data, x, y).join() === panel ? '.' : '#';
      }
      rows.push(bits);
    }
    const match = Object.entries(FONT).find(([, glyph]) => glyph.join() === rows.join());
    text += match ? match[0] : '?';
  }
  return text;
}

const NOON = new Date(2024, 4, 17, 12, 34, 56, 789).getTime();

test('the bars have the exact BGRA bytes of their colour where they should be', async (t) => {
  const renderer = createRenderer();
  const centre = (/** @type {number} */ bar) => bar * BAR_WIDTH + BAR_WIDTH / 2;
  const cases = [
    { frame: 0, x: centre(1), y: 10, bar: 'yellow' },
    { frame: 0, x: centre(5), y: 300, bar: 'red' },
    { frame: 0, x: centre(6), y: 719, bar: 'blue' },
    { frame: 0, x: 0, y: 0, bar: 'white' },
    { frame: 0, x: WIDTH - 1, y: 0, bar: 'grey' },
    // Bars move right by BAR_STEP per frame.
    { frame: 10, x: centre(6) + 10 * BAR_STEP, y: 100, bar: 'blue' },
    { frame: 10, x: 10 * BAR_STEP - 1, y: 100, bar: 'grey' },
    // The last bar wraps round the right edge onto the left.
    { frame: BAR_WIDTH / BAR_STEP, x: 5, y: 50, bar: 'grey' },
    { frame: (WIDTH - BAR_WIDTH / 2) / BAR_STEP, x: WIDTH - 1, y: 50, bar: 'white' },
    { frame: (WIDTH - BAR_WIDTH / 2) / BAR_STEP, x: 0, y: 50, bar: 'white' },
    // One full turn shows the first picture again.
    { frame: WIDTH / BAR_STEP, x: centre(5), y: 300, bar: 'red' },
  ];
  for (const { frame, x, y, bar } of cases) {
    await t.test(`frame ${frame} at (${x}, ${y}) is ${bar}`, () => {
      const data = renderer.render(frame, NOON);
      const { blue, green, red } = colour(bar);
      assert.deepEqual(pixelAt(data, x, y), [blue, green, red, 255]);
    });
  }
});

test('every pixel is opaque, on the bars, the panel and the digits', () => {
  const renderer = createRenderer();
  for (const frame of [0, 1, 7, 88, 12_345_678]) {
    const bytes = new Uint8Array(renderer.render(frame, NOON + frame * 33));
    let transparent = 0;
    for (let i = 3; i < bytes.length; i += 4) if (bytes[i] !== 255) transparent++;
    assert.equal(transparent, 0, `frame ${frame}`);
  }
});

test('the frame is exactly one 1280x720 BGRA picture, reused from frame to frame', () => {
  const renderer = createRenderer();
  assert.ok(renderer.data instanceof ArrayBuffer);
  assert.equal(renderer.data.byteLength, FRAME_BYTES);
  assert.equal(FRAME_BYTES, 1280 * 720 * 4);
  assert.equal(renderer.render(1, NOON), renderer.data);
  assert.equal(renderer.render(2, NOON), renderer.data);
});

test('the counter shows the frame number, and its digits change between frames', () => {
  const renderer = createRenderer();
  const shown = [41, 42, 99, 100].map((frame) =>
    readText(renderer.render(frame, NOON), COUNTER_ORIGIN, 8),
  );
  assert.deepEqual(shown, ['00000041', '00000042', '00000099', '00000100']);
});

test('the clock shows the wall-clock time to the millisecond', () => {
  const renderer = createRenderer();
  const data = renderer.render(3, NOON);
  assert.equal(readText(data, CLOCK_ORIGIN, 12), '12:34:56.789');
  assert.equal(
    readText(renderer.render(4, NOON + 1_000 * 3600 - 789), CLOCK_ORIGIN, 12),
    '13:34:56.000',
  );
});

test('a frame leaves nothing of the frame drawn before it', () => {
  const reused = createRenderer();
  reused.render(88_888_888, NOON + 111);
  reused.render(12_345, NOON - 5_000);
  const fresh = createRenderer();
  fresh.render(12_345, NOON - 5_000);
  assert.ok(Buffer.from(reused.data).equals(Buffer.from(fresh.data)));
});

test('the panel sits inside the picture and holds both lines', () => {
  assert.ok(PANEL.x >= 0 && PANEL.y >= 0);
  assert.ok(PANEL.x + PANEL.width <= WIDTH && PANEL.y + PANEL.height <= HEIGHT);
  for (const [origin, chars] of /** @type {const} */ ([
    [COUNTER_ORIGIN, 8],
    [CLOCK_ORIGIN, 12],
  ])) {
    assert.ok(origin.x + chars * ADVANCE - SCALE <= PANEL.x + PANEL.width);
    assert.ok(origin.y + GLYPH_ROWS * SCALE <= PANEL.y + PANEL.height);
  }
});

test('every glyph is distinct, so the picture reads one way only', () => {
  const patterns = Object.values(FONT).map((glyph) => glyph.join());
  assert.equal(new Set(patterns).size, patterns.length);
  for (const glyph of Object.values(FONT)) {
    assert.equal(glyph.length, GLYPH_ROWS);
    for (const row of glyph) assert.match(row, new RegExp(`^[.#]{${GLYPH_COLUMNS}}$`));
  }
});

test('counter and clock texts', async (t) => {
  const cases = [
    { name: 'counter pads to eight digits', got: formatCounter(7), want: '00000007' },
    { name: 'counter wraps after eight digits', got: formatCounter(100_000_003), want: '00000003' },
    {
      name: 'clock pads every field',
      got: formatClock(new Date(2024, 0, 2, 3, 4, 5, 6).getTime()),
      want: '03:04:05.006',
    },
    {
      name: 'clock just before midnight',
      got: formatClock(new Date(2024, 0, 2, 23, 59, 59, 999).getTime()),
      want: '23:59:59.999',
    },
  ];
  for (const { name, got, want } of cases) await t.test(name, () => assert.equal(got, want));
});
