'use strict';
// The build's identifiers under the names the bridge suites use; see
// tests/support/identity.js for where they come from.
const identity = require('../../../tests/support/identity');

module.exports = {
  kExtensionIdentifier: identity.extensionIdentifier,
};
