// The test-list check itself: each habit it enforces is caught on a made-up entry.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { check } = require('./check-test-list.js');

const labelled = (name, ...labels) => ({ name, properties: [{ name: 'LABELS', value: labels }] });

test('each broken habit is reported, and a well-kept entry passes', () => {
  const cases = [
    [labelled('Suite.Case', 'unit'), null],
    [labelled('Cases/Suite.Case/NamedCase', 'multi-process'), null],
    [{ name: 'Suite.Unlabelled', properties: [] }, /labels \[\]/],
    [labelled('Suite.TwoLabels', 'unit', 'bench'), /labels \["unit","bench"\]/],
    [labelled('Suite.OtherLabel', 'slow'), /labels \["slow"\]/],
    [labelled('Cases/Suite.Case/Zero  # GetParam() = 32-byte object <2E-71 00-00>', 'unit'), /printed parameter/],
    [labelled('Strides/Suite.Case/32-byte object <00-05 00-00>', 'unit'), /printed parameter/],
    [labelled('Cases/Suite.Case/3', 'unit'), /case number/],
  ];
  for (const [entry, expected] of cases) {
    const failures = check([entry]);
    if (expected === null) assert.deepEqual(failures, [], entry.name);
    else assert.match(failures.join('\n'), expected, entry.name);
  }
});

test('a name listed twice is reported once', () => {
  const failures = check([labelled('Suite.Case', 'unit'), labelled('Suite.Case', 'unit')]);
  assert.deepEqual(failures, ['Suite.Case: listed twice']);
});
