'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { mainBinary } = require('./support');

test('the package loads the built add-on with its functions in export order', () => {
  process.env.ORVELO_SIP_CORE_BINARY = process.env.ORVELO_SIP_CORE_BINARY || mainBinary();
  const core = require('../..');
  assert.strictEqual(typeof core, 'object');
  assert.deepStrictEqual(Object.keys(core), ['setVideoFrameCallback', 'clearVideoFrameCallback']);
  for (const name of Object.keys(core)) {
    assert.strictEqual(typeof core[name], 'function');
    assert.strictEqual(core[name].name, name);
  }
});
