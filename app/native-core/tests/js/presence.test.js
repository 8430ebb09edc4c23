'use strict';
// Busy-lamp keys through the add-on against sipp as an exchange with
// presence on 127.0.0.1: the contacts marked as busy-lamp keys are
// subscribed after registration, NOTIFYs become "dss-status-update", the bulk
// report lists every tracked extension in byte order, extensions that are not
// dial strings are refused, a failed registration and a replaced account drop
// the subscriptions, and the replacement subscribes them again.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { loadTestAddon, waitFor, settle } = require('./support');
const { tempDir, freePort, startSippPeer, logMessages } = require('./engine_support');

const core = loadTestAddon();
const events = [];
const ofType = (type) => events.filter((e) => e.EventType === type).map((e) => e.Data);

// The last update of each extension (a report of the subscription's start
// may come before or after the first NOTIFY), in extension order.
function lastUpdates() {
  const last = new Map();
  for (const u of ofType('dss-status-update')) last.set(u.contactId, u);
  return [...last.keys()].sort().map((k) => last.get(k));
}
const talking = (n) => lastUpdates().filter((u) => u.dssStatus === 'talk').length >= n;

const TALK = (contactId) => ({ contactId, dssStatus: 'talk', registrationStatus: 'registered', callStatus: 'talk',
  direction: 'recipient', remoteParty: '1234' });

async function withExchange(body) {
  const logDir = tempDir('presence-');
  const exchange = await startSippPeer('presence_exchange.xml', 'udp', 60);
  events.length = 0;
  const ok = core.initialize({ logDir, dbPath: path.join(logDir, 'store.db'), loginUser: 'agent1',
    localPort: await freePort(), transport: 'udp' }, (text) => events.push(JSON.parse(text)));
  assert.strictEqual(ok, true);
  const register = () => core.registerAccount({ server: `127.0.0.1:${exchange.port}`, username: '1001',
    password: 's3cret', transport: 'udp', registrationTimeout: 600 });
  // The SUBSCRIBE requests received (retransmissions once), with their request URI and Expires.
  const subscribes = () => {
    const seen = new Set();
    return exchange.messages().filter((m) => m.dir === 'received' && m.text.startsWith('SUBSCRIBE '))
      // Inside the dialog the request URI is the notifier's contact: the To header names the buddy.
      .map((m) => ({ uri: /^To: *<?([^>;\r\n]+)/mi.exec(m.text)[1], expires: Number((/^Expires: *(\d+)/mi.exec(m.text) || [])[1]),
        key: `${/^Call-ID: *(.*)$/mi.exec(m.text)[1]} ${/^CSeq: *(.*)$/mi.exec(m.text)[1]}` }))
      .filter((s) => !seen.has(s.key) && seen.add(s.key));
  };
  try {
    await body({ logDir, exchange, register, subscribes, uri: (ext) => `sip:${ext}@127.0.0.1:${exchange.port}` });
  } finally {
    assert.strictEqual(core.shutdown(), true);
    await exchange.stop();
  }
  return logDir;
}

async function bulk() {
  const before = ofType('dss-bulk-status-update').length;
  core.getBuddyStatuses();
  await waitFor(() => ofType('dss-bulk-status-update').length > before);
  return ofType('dss-bulk-status-update').at(-1).statuses;
}

test('busy-lamp contacts are subscribed after registration and their notes become states', async () => {
  const logDir = await withExchange(async ({ register, subscribes, uri }) => {
    // Before the first registration there is no domain: refused.
    assert.strictEqual(core.addBuddy({ extension: '2001', name: 'A', department: 'D' }), false);
    assert.deepStrictEqual(await bulk(), []);
    core.testing.addDssContact('20', 'Twenty', 'Sales');
    core.testing.addDssContact('100', 'Hundred', 'Support');
    core.testing.addDssContact('', 'No number', 'Support');
    assert.strictEqual(register(), true);
    await waitFor(() => talking(2), 8000);
    assert.deepStrictEqual(lastUpdates(), [TALK('100'), TALK('20')]);
    for (const u of ofType('dss-status-update'))
      assert.ok(u.dssStatus === 'talk' || u.dssStatus === 'unregistered', JSON.stringify(u));
    assert.deepStrictEqual(subscribes().map((s) => s.uri).sort(), [uri('100'), uri('20')]);
    // Byte order: "100" before "20".
    assert.deepStrictEqual(await bulk(), [TALK('100'), TALK('20')]);

    // Tracked already: true, no new subscription, the first name stays.
    assert.strictEqual(core.addBuddy({ extension: '100', name: 'Other' }), true);
    // Extensions that are not dial strings never reach a SUBSCRIBE.
    for (const extension of ['', '2001@evil.example', '20;transport=tcp', '20>', '20 01', 'x\r\nVia: y', '１２'])
      assert.strictEqual(core.addBuddy({ extension, name: 'Bad' }), false, JSON.stringify(extension));
    assert.strictEqual(core.addBuddy('300'), false);  // not an object: the empty extension
    assert.strictEqual(core.addBuddy({ extension: '*72#', name: 'Feature' }), true);
    await waitFor(() => subscribes().length === 3);
    assert.strictEqual(subscribes()[2].uri, uri('*72%23'));

    assert.strictEqual(core.removeBuddy('20'), true);
    assert.strictEqual(core.removeBuddy('20'), false);
    assert.strictEqual(core.removeBuddy(100), false);
    await waitFor(() => subscribes().some((s) => s.uri === uri('20') && s.expires === 0));
    assert.deepStrictEqual((await bulk()).map((s) => s.contactId), ['*72#', '100']);
  });
  const buddy = logMessages(logDir, 'app.log', 'BuddyManager');
  assert.ok(buddy.includes('Subscribing all DSS-enabled contacts'));
  assert.ok(buddy.includes('Subscribed to 3 DSS buddies'));
  assert.ok(buddy.includes('Cannot add buddy - domain not set'));
  assert.ok(buddy.includes('Buddy already tracked: 100 (Other) \u2014 skipping'));
  assert.ok(buddy.includes(`Buddy removed: 20`));
  assert.ok(buddy.some((m) => m.startsWith('Buddy added: 100 (Hundred) uri=sip:100@127.0.0.1:')));
  assert.ok(buddy.some((m) => m.startsWith('Cannot add buddy - invalid extension')));
  const active = logMessages(logDir, 'app.log', 'ActiveBuddy');
  assert.ok(active.includes('Buddy state changed: 100 \u2192 talk'));
  assert.ok(active.some((m) => m.startsWith('Buddy state: 100 (presStatus=1 activity=0 statusText="On The Phone 1234"')));
});

test('a failed registration drops every subscription', async () => {
  const logDir = await withExchange(async ({ register, subscribes, uri }) => {
    core.testing.addDssContact('20', 'Twenty', 'Sales');
    core.testing.addDssContact('21', 'Twenty-one', 'Sales');
    register();
    await waitFor(() => talking(2), 8000);
    core.forceReRegistration();  // the exchange answers 403
    await waitFor(() => ofType('registration-failed').length === 1, 8000);
    await waitFor(() => subscribes().filter((s) => s.expires === 0).length === 2);
    assert.deepStrictEqual(subscribes().filter((s) => s.expires === 0).map((s) => s.uri).sort(), [uri('20'), uri('21')]);
    assert.deepStrictEqual(await bulk(), []);
  });
  assert.ok(logMessages(logDir, 'app.log', 'BuddyManager').includes('Unsubscribing all buddies (2)'));
});

test('a replaced account takes its subscriptions along and the new one subscribes them again', async () => {
  await withExchange(async ({ register, subscribes, uri }) => {
    core.testing.addDssContact('20', 'Twenty', 'Sales');
    register();
    await waitFor(() => talking(1), 8000);
    assert.strictEqual(core.addBuddy({ extension: '300', name: 'Added by hand' }), true);
    await waitFor(() => talking(2), 8000);
    const firstIds = new Set(subscribes().map((s) => s.key.split(' ')[0]));
    assert.strictEqual(firstIds.size, 2);

    register();  // the same settings again: a new account
    // The old account's subscriptions end...
    await waitFor(() => subscribes().filter((s) => s.expires === 0).length === 2, 8000);
    // ...and its extensions come back on the new one, in new dialogs.
    await waitFor(() => subscribes().filter((s) => s.expires !== 0 && !firstIds.has(s.key.split(' ')[0])).length === 2,
      8000);
    await waitFor(() => subscribes().filter((s) => s.expires !== 0).length === 4, 8000);
    const statuses = async () => JSON.stringify(await bulk());
    const want = JSON.stringify([TALK('20'), TALK('300')]);
    const end = Date.now() + 8000;
    while ((await statuses()) !== want && Date.now() < end) await settle(20);
    assert.deepStrictEqual(await bulk(), [TALK('20'), TALK('300')]);
    assert.deepStrictEqual(subscribes().filter((s) => s.expires !== 0).map((s) => s.uri).sort(),
      [uri('20'), uri('20'), uri('300'), uri('300')]);
  });
});

test('shutdown ends the subscriptions; the presence functions stay safe afterwards', async () => {
  let exchangeRef;
  await withExchange(async ({ register, exchange }) => {
    exchangeRef = exchange;
    core.testing.addDssContact('20', 'Twenty', 'Sales');
    register();
    await waitFor(() => talking(1), 8000);
  });
  assert.ok(exchangeRef.messages().some((m) => m.dir === 'received' && /^SUBSCRIBE /.test(m.text) &&
    /^Expires: *0/mi.test(m.text)));
  assert.strictEqual(core.addBuddy({ extension: '20' }), false);
  assert.strictEqual(core.removeBuddy('20'), false);
  core.subscribeAllBuddies();
  core.getBuddyStatuses();
  await settle();
});

// Removing and adding the same extension again while its NOTIFYs keep coming,
// in a child process: it neither crashes nor hangs, and shuts down.
test('a buddy removed while NOTIFYs arrive', async () => {
  const fs = require('fs');
  const { runChild } = require('./support');
  // The exchange's scenario with its one NOTIFY repeated 40 times, 20 ms apart.
  const text = fs.readFileSync(path.join(__dirname, 'peers', 'presence_exchange.xml'), 'utf8');
  const block = /  <send retrans="500"><!\[CDATA\[\nNOTIFY[\s\S]*?CSeq: 1 NOTIFY[\s\S]*?\]\]><\/send>\n  <recv response="200" \/>\n/
    .exec(text)[0];
  let flood = '';
  for (let i = 1; i <= 40; i++)
    flood += `  <pause milliseconds="20" />\n${block.replace('CSeq: 1 NOTIFY', `CSeq: ${i} NOTIFY`)}`;
  const dir = tempDir('presence-flood-');
  const file = path.join(dir, 'flood.xml');
  fs.writeFileSync(file, text.replace(block, flood).replace('CSeq: 2 NOTIFY', 'CSeq: 41 NOTIFY'));
  const exchange = await startSippPeer(file, 'udp', 30);
  try {
    const r = runChild(`
      const core = require(process.env.TEST_ADDON);
      const updates = [];
      core.initialize({ logDir: ${JSON.stringify(dir)}, localPort: 0, transport: 'udp' },
        (t) => { const e = JSON.parse(t); if (e.EventType === 'dss-status-update') updates.push(e.Data); });
      core.registerAccount({ server: '127.0.0.1:${exchange.port}', username: '1001', password: 'x', transport: 'udp' });
      const until = (pred, ms) => new Promise((resolve, reject) => {
        const end = Date.now() + ms;
        const poll = () => (pred() ? resolve() : Date.now() > end ? reject(new Error('timeout')) : setTimeout(poll, 2));
        poll();
      });
      (async () => {
        await until(() => core.isRegistered(), 8000);
        const results = [];
        for (let round = 0; round < 5; round++) {
          results.push(core.addBuddy({ extension: '20', name: 'Twenty' }));
          const seen = updates.length;
          await until(() => updates.length > seen, 8000);
          results.push(core.removeBuddy('20'));
        }
        console.log(JSON.stringify({ results, down: core.shutdown() }));
      })().catch((e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(3); });`, 40000);
    assert.strictEqual(r.status, 0, r.stderr + r.stdout);
    assert.deepStrictEqual(JSON.parse(r.stdout.trim().split('\n').pop()),
      { results: [true, true, true, true, true, true, true, true, true, true], down: true });
  } finally {
    await exchange.stop();
  }
});
