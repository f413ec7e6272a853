#!/usr/bin/env node
// Checks the habits every ctest test of a build folder keeps, as ctest
// itself lists them:
//   - exactly one label, one of unit, multi-process, bench;
//   - a readable name that stays the same from build to build: no printed
//     parameter ("# GetParam() = ...", "N-byte object <...>") and no bare case
//     number ("/3") where a parameterized suite should name its cases;
//   - no two tests with the same name.
//
//   node tests/conventions/check-test-list.js BUILD_DIR
'use strict';

const { execFileSync } = require('node:child_process');

const LABELS = new Set(['unit', 'multi-process', 'bench']);

// What is wrong with one test, as [problem, ...]; empty when nothing is.
function problemsOf(test) {
  const problems = [];
  const labels = (test.properties ?? []).find((p) => p.name === 'LABELS')?.value ?? [];
  if (labels.length !== 1 || !LABELS.has(labels[0])) {
    problems.push(`labels ${JSON.stringify(labels)}, want exactly one of ${[...LABELS].join(', ')}`);
  }
  if (/#|GetParam|byte object|<[0-9A-F]{2}-[0-9A-F]{2}/.test(test.name)) {
    problems.push('a printed parameter in the name');
  } else if (/\/[0-9]+$/.test(test.name) || /\/[0-9]+\./.test(test.name)) {
    problems.push('a case number in place of a case name');
  }
  return problems;
}

function check(tests) {
  const failures = [];
  const seen = new Set();
  for (const test of tests) {
    for (const problem of problemsOf(test)) failures.push(`${test.name}: ${problem}`);
    if (seen.has(test.name)) failures.push(`${test.name}: listed twice`);
    seen.add(test.name);
  }
  return failures;
}

if (require.main === module) {
  const buildDir = process.argv[2];
  if (!buildDir) {
    console.error('usage: check-test-list.js BUILD_DIR');
    process.exit(2);
  }
  const listing = execFileSync('ctest', ['--show-only=json-v1', '--test-dir', buildDir], {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  const { tests } = JSON.parse(listing);
  const failures = check(tests);
  if (failures.length > 0) {
    console.error(`${failures.length} of ${tests.length} tests break the naming and labelling habits:`);
    for (const failure of failures) console.error(`  ${failure}`);
    process.exit(1);
  }
  console.log(`${tests.length} tests, each with one label and a readable, stable name`);
}

module.exports = { check, problemsOf };
