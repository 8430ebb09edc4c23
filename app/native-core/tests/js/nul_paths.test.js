'use strict';
// Paths and names from JavaScript reach C APIs as C strings, where a NUL
// would end them early: "dir/a\0b" would open "dir/a".
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { mainBinary } = require('./support');
const { tempDir } = require('./engine_support');

const core = require(mainBinary());
const noop = () => {};

test('initDatabase refuses a path or a user name with a NUL and creates no shorter file', () => {
  const dir = tempDir('nul-db-');
  const message = 'dbPath and loginUser must not contain NUL characters';
  const cases = [
    [path.join(dir, 'a\0b.db'), 'agent1'],
    [`${path.join(dir, 'a')}\0`, 'agent1'],
    [path.join(dir, 'ok.db'), 'agent1\0admin'],
  ];
  for (const [dbPath, user] of cases) {
    assert.throws(() => core.initDatabase(dbPath, user), { name: 'TypeError', message }, JSON.stringify(dbPath));
  }
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  // A clean call still works.
  assert.strictEqual(core.initDatabase(path.join(dir, 'ok.db'), 'agent1'), true);
  assert.ok(fs.existsSync(path.join(dir, 'ok.db')));
});

test('initialize treats a dbPath or logDir with a NUL as absent', () => {
  const dir = tempDir('nul-init-');
  assert.strictEqual(core.initialize({ localPort: 0, transport: 'udp', username: '1001',
    logDir: path.join(dir, 'logs\0x'), dbPath: path.join(dir, 'store\0.db') }, noop), true);
  assert.strictEqual(core.shutdown(), true);
  assert.deepStrictEqual(fs.readdirSync(dir), []);
});
