// The files of the checkout outside the build folders, tracked or not, for
// suites that show a run moved or removed none of them.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const CHECKOUT = path.resolve(__dirname, '..', '..');

function checkoutFiles() {
  return execFileSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '-z'], { cwd: CHECKOUT, encoding: 'utf8' })
    .split('\0').filter((f) => f && fs.existsSync(path.join(CHECKOUT, f))).sort();
}

// Of the files `before` listed, those no longer there. Files others add
// meanwhile do not count.
function filesGoneSince(before) {
  const now = new Set(checkoutFiles());
  return before.filter((f) => !now.has(f));
}

module.exports = { CHECKOUT, checkoutFiles, filesGoneSince };
