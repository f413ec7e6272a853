'use strict';
// The build's identifiers, read from the generated identity header so the
// suites follow whatever prefix the build was configured with (empty when
// nothing is configured yet; the suites that need them skip then).
const fs = require('node:fs');
const { builtFile } = require('./build');

function readIdentity() {
  let header = '';
  try {
    header = fs.readFileSync(builtFile('generated/TovelinIdentity.h'), 'utf8');
  } catch {
    return { kIdentifierPrefix: undefined, kExtensionIdentifier: undefined };
  }
  const prefix = header.match(/#define TOVELIN_IDENTIFIER_PREFIX "([^"]*)"/)[1];
  return { kIdentifierPrefix: prefix, kExtensionIdentifier: `${prefix}.camera-extension` };
}

module.exports = readIdentity();
