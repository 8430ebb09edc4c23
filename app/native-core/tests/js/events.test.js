'use strict';
// The event channel through the test add-on: the bridge's initialize and
// shutdown steps with a real thread-safe function, emits from native threads.
const test = require('node:test');
const assert = require('node:assert');
const { loadTestAddon, runChild, settle, waitFor } = require('./support');

const { testing } = loadTestAddon();

test('nothing before initialize; exact envelopes; delivery is asynchronous; shutdown', async () => {
  testing.emit('before-initialize', '{}');
  const got = [];
  const result = testing.initializeBridge({}, (text) => got.push(text));
  assert.deepStrictEqual(result, { dbPath: null, dbUser: '' });
  assert.strictEqual(testing.loggerState().enabled, false, 'an empty configuration leaves logging off');

  testing.emit('call-connected', '{"CallId":"x"}');
  testing.emit('na"me\\', '{"Name":"J\u00fcrgen"}');
  testing.emit('raw', 'not json');
  assert.deepStrictEqual(got, [], 'never delivered inside the emitting call');
  await waitFor(() => got.length === 3);
  assert.deepStrictEqual(got, [
    '{"EventType":"call-connected","Data":{"CallId":"x"}}',
    '{"EventType":"na\\"me\\\\","Data":{"Name":"J\u00fcrgen"}}',
    '{"EventType":"raw","Data":not json}',
  ]);

  // Emitted before the channel is withdrawn: still delivered afterwards.
  testing.emit('last', '{}');
  assert.strictEqual(testing.shutdownBridge(), true);
  testing.emit('after-shutdown', '{}');
  testing.emitFromThreads(2, 10, 'after-shutdown-native');
  await waitFor(() => got.length >= 4);
  await settle();
  assert.deepStrictEqual(got.slice(3), ['{"EventType":"last","Data":{}}']);
});

test('initialize argument checks', () => {
  const expected = { name: 'TypeError', message: 'Expected (config: Object, callback: Function)' };
  const cases = [[], [{}], ['config', () => {}], [null, () => {}], [{}, 'callback'], [{}, {}]];
  for (const args of cases) {
    assert.throws(() => testing.initializeBridge(...args), expected, JSON.stringify(args));
  }
  // A function is read like an object.
  const config = () => {};
  config.username = 'alice';
  config.dbPath = '/tmp/x.db';
  assert.deepStrictEqual(testing.initializeBridge(config, () => {}), { dbPath: '/tmp/x.db', dbUser: 'alice' });
  assert.deepStrictEqual(testing.initializeBridge({ username: 'a', dbPath: 'd', loginUser: 'b' }, () => {}),
    { dbPath: 'd', dbUser: 'b' });
  assert.deepStrictEqual(testing.initializeBridge({ username: 'a', dbPath: 'd', loginUser: 7 }, () => {}),
    { dbPath: 'd', dbUser: 'a' });
  testing.shutdownBridge();
});

test('two native threads: complete envelopes, each thread in its own order', async () => {
  const got = [];
  testing.initializeBridge({}, (text) => got.push(text));
  const each = 2000;
  testing.emitFromThreads(2, each, 'tick');
  await waitFor(() => got.length === 2 * each);
  const next = [0, 0];
  for (const text of got) {
    const e = JSON.parse(text);
    assert.strictEqual(e.EventType, 'tick');
    assert.deepStrictEqual(Object.keys(e), ['EventType', 'Data']);
    assert.strictEqual(e.Data.i, next[e.Data.t]++, text);
  }
  testing.shutdownBridge();
});

test('a second initialize replaces the channel', async () => {
  const first = [];
  const second = [];
  testing.initializeBridge({}, (t) => first.push(t));
  testing.emit('to-first', '{}');
  testing.initializeBridge({}, (t) => second.push(t));
  testing.emit('to-second', '{}');
  testing.shutdownBridge();
  await waitFor(() => first.length === 1 && second.length === 1);
  await settle();
  assert.deepStrictEqual(first, ['{"EventType":"to-first","Data":{}}']);
  assert.deepStrictEqual(second, ['{"EventType":"to-second","Data":{}}']);
});

const prelude = `const { testing } = require(process.env.TEST_ADDON);`;

test('the channel keeps the process alive until shutdown, then it exits by itself', () => {
  const r = runChild(`${prelude}
    let released = false;
    let delivered = 0;
    testing.initializeBridge({}, () => { delivered++; });
    testing.initializeBridge({}, () => { delivered++; });   // replaces the first
    testing.emitFromThreads(1, 3, 'e');
    // Unreferenced: only the channel can keep the loop running until it fires.
    setTimeout(() => { released = true; testing.shutdownBridge(); }, 200).unref();
    process.on('exit', () => { if (!released || delivered !== 3) process.exitCode = 3; });`);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(r.ms < 10000);
});

test('process.exit with an active channel and queued events exits cleanly', () => {
  const r = runChild(`${prelude}
    testing.initializeBridge({}, () => {});
    testing.emitFromThreads(4, 1000, 'e');
    process.exit(0);`);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
});

test('an exception thrown by the callback reaches Node as uncaught', () => {
  const r = runChild(`${prelude}
    let caught = [];
    process.on('uncaughtException', (e) => { caught.push(e.message); if (caught.length === 2) testing.shutdownBridge(); });
    testing.initializeBridge({}, (text) => { throw new Error(JSON.parse(text).EventType); });
    testing.emit('first', '{}');
    testing.emitFromThreads(1, 1, 'second');
    process.on('exit', () => { if (caught.join() !== 'first,second') process.exitCode = 5; });`);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
});

test('without a handler, an exception thrown by the callback ends the process', () => {
  const r = runChild(`${prelude}
    testing.initializeBridge({}, () => { throw new Error('boom from callback'); });
    testing.emit('x', '{}');`);
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /boom from callback/);
});
