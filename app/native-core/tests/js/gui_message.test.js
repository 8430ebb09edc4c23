'use strict';
// handleGuiMessage from Node: what it accepts as its argument, its log
// lines, and messages that reach the real store through it, values with
// quotes, backslashes, unicode and key names included.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { loadTestAddon, settle } = require('./support');
const { tempDir, freePort, logMessages } = require('./engine_support');

const core = loadTestAddon();
const events = [];

async function eventsOf(fn) {
  const before = events.length;
  fn();
  await settle(10);
  return events.slice(before);
}

test('handleGuiMessage', async (t) => {
  const dir = tempDir('gui-js-');
  assert.strictEqual(core.initialize({ logDir: dir, logLevel: 5, dbPath: path.join(dir, 'store.db'),
    loginUser: 'agent1', localPort: await freePort(), transport: 'udp' }, (text) => events.push(JSON.parse(text))),
  true);
  t.after(() => core.shutdown());
  const bridge = () => logMessages(dir, 'native-bridge.log', 'NativeBridge');
  const cef = () => logMessages(dir, 'app.log', 'CEF');

  await t.test('an argument that is not a string: false, no log line', () => {
    const before = bridge().length;
    for (const arg of [[], [5], [{ EventType: 'load-contacts' }], [null], [undefined]]) {
      assert.strictEqual(core.handleGuiMessage(...arg), false, JSON.stringify(arg));
    }
    assert.deepStrictEqual(bridge().slice(before), []);
  });

  await t.test('a text without a type: false with the WARN line', () => {
    for (const text of ['hello', '', '{"CallId":"c1"}', '{"EventType":"load-contacts"']) {
      const before = bridge().length;
      assert.strictEqual(core.handleGuiMessage(text), false, text);
      assert.deepStrictEqual(bridge().slice(before),
        [`GUI message received: ${text}`, 'GUI message missing EventType'], text);
    }
  });

  await t.test('values reach the store as the page wrote them', async () => {
    const contact = { name: 'Number', number: '2001', department: 'Say "hi" \\ back \u00e9 😀 \n' };
    const got = await eventsOf(() => assert.strictEqual(
      core.handleGuiMessage(JSON.stringify({ EventType: 'create-contact', Data: contact })), true));
    assert.deepStrictEqual(got.map((e) => e.EventType), ['contact-created']);
    const stored = got[0].Data.contact;
    assert.deepStrictEqual([stored.name, stored.number, stored.department],
      [contact.name, contact.number, contact.department]);
  });

  await t.test('a lone surrogate, escaped by JSON.stringify, makes the text invalid', async () => {
    const got = await eventsOf(() => assert.strictEqual(core.handleGuiMessage(
      JSON.stringify({ EventType: 'create-contact', name: 'bad \ud800', number: '2009' })), false));
    assert.deepStrictEqual(got, []);
  });

  await t.test('number fields: defaults, leading digits and conversion failures', async () => {
    const page = await eventsOf(() => core.handleGuiMessage('{"EventType":"load-cdr","limit":"","offset":5}'));
    assert.deepStrictEqual(page.map((e) => [e.EventType, e.Data.limit, e.Data.offset]), [['cdr-loaded', 100, 5]]);
    const digits = await eventsOf(() => core.handleGuiMessage('{"EventType":"load-cdr","limit":"7abc"}'));
    assert.strictEqual(digits[0].Data.limit, 7);
    const before = cef().length;
    const none = await eventsOf(() => assert.strictEqual(
      core.handleGuiMessage('{"EventType":"set-vip","id":"abc","level":2}'), true));
    assert.deepStrictEqual(none, []);
    assert.deepStrictEqual(cef().slice(before), ['Exception in set-vip handler: id is not a number']);
  });

  await t.test('park-call reaches the engine, which answers with its own refusal', async () => {
    const got = await eventsOf(() => assert.strictEqual(
      core.handleGuiMessage('{"EventType":"send-park-call","Data":{"CallId":"c1"}}'), true));
    assert.deepStrictEqual(got.map((e) => [e.EventType, e.Data.Message]),
      [['park-failed', 'Park failed: missing park orbit number']]);
  });

  await t.test('a 16 MB message is read whole', async () => {
    const name = 'n'.repeat(16 * 1024 * 1024);
    const got = await eventsOf(() => assert.strictEqual(
      core.handleGuiMessage(JSON.stringify({ EventType: 'create-contact', name, number: '2010' })), true));
    assert.strictEqual(got[0].Data.contact.name.length, name.length);
  });
});
