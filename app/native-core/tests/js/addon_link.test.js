'use strict';
// The add-ons take OpenSSL and zlib from the Node.js process that loads them
// (libre is linked in without them). Loading each with every symbol bound at
// once shows that the process has all that the add-on calls before any call
// needs it: a missing one would otherwise end the process at its first use.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const { mainBinary, testBinary } = require('./support');

test('each add-on finds every symbol it calls when it loads', () => {
  for (const file of [mainBinary(), testBinary()]) {
    const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`], {
      env: { ...process.env, LD_BIND_NOW: '1' },
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.strictEqual(r.status, 0, `${file}: ${r.stderr}`);
  }
});
