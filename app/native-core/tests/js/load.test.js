'use strict';
const test = require('node:test');
const assert = require('node:assert');

test('the package loads the built add-on', () => {
  const core = require('../..');
  assert.strictEqual(typeof core, 'object');
});
