'use strict';
// The contact-book and call-history functions from Node on the real store:
// which arguments they take (types, defaults, the `in` test, getters that
// throw), that they return undefined, and what the store then holds, as its
// events report it.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { loadTestAddon, settle, waitFor } = require('./support');
const { tempDir, freePort } = require('./engine_support');

const core = loadTestAddon();
const events = [];
const ofType = (type) => events.filter((e) => e.EventType === type).map((e) => e.Data);

// Runs fn and returns the events it caused (after the queue has drained).
async function eventsOf(fn) {
  const before = events.length;
  assert.strictEqual(fn(), undefined);
  await settle(10);
  return events.slice(before);
}
async function only(type, fn) {
  const got = await eventsOf(fn);
  assert.deepStrictEqual(got.map((e) => e.EventType), [type]);
  return got[0].Data;
}

test('contact and call-history functions', async (t) => {
  const dir = tempDir('contacts-js-');
  assert.strictEqual(core.initialize({ logDir: dir, dbPath: path.join(dir, 'store.db'), loginUser: 'agent1',
    localPort: await freePort(), transport: 'udp' }, (text) => events.push(JSON.parse(text))), true);
  t.after(() => core.shutdown());

  await t.test('loadContacts lists the empty book', async () => {
    assert.deepStrictEqual(await only('contacts-loaded', () => core.loadContacts()), { contacts: [], count: 0 });
  });

  let ann;
  await t.test('createContact takes members of the right type only', async () => {
    // Anything but an object calls nothing.
    for (const arg of [undefined, null, 'Ann', 42, true]) {
      assert.deepStrictEqual(await eventsOf(() => core.createContact(arg)), [], String(arg));
    }
    ann = (await only('contact-created', () => core.createContact({ name: 'Number', number: '2001',
      department: 'Sales "East" \\ Süd 😀', isDss: true, isFavorite: 'yes', vipLevel: '3' }))).contact;
    assert.deepStrictEqual(ann, { id: ann.id, name: 'Number', number: '2001', department: 'Sales "East" \\ Süd 😀',
      contactType: 'PDC', directoryUser: 'agent1', isDSS: true, isFavorite: false, isVIP: false, vipLevel: 0,
      dssStatus: 'unknown' });
    // Numbers are narrowed to 32 bits, the fraction dropped; inherited members count.
    const bo = (await only('contact-created', () => core.createContact(Object.assign(
      Object.create({ name: 'Bo', department: 'Inherited' }), { number: '2002', vipLevel: 3.9, isFavorite: true }))))
      .contact;
    assert.strictEqual(bo.name, 'Bo');
    assert.strictEqual(bo.department, 'Inherited');
    assert.strictEqual(bo.vipLevel, 3);
    assert.strictEqual(bo.isFavorite, true);
    // The same extension twice is refused by the store.
    assert.deepStrictEqual(await only('contacts-error', () => core.createContact({ name: 'Again', number: '2002' })),
      { message: 'Failed to create contact' });
  });

  await t.test('a getter that throws stores nothing and the error reaches the caller', async () => {
    const before = events.length;
    const bad = { name: 'Half', get number() { throw new Error('no number'); } };
    assert.throws(() => core.createContact(bad), /no number/);
    assert.throws(() => core.updateContact({ id: ann.id, get name() { throw new Error('no name'); } }), /no name/);
    await settle(10);
    assert.deepStrictEqual(events.slice(before), []);
  });

  await t.test('updateContact, toggles, VIP level and delete take their ids', async () => {
    assert.deepStrictEqual(await eventsOf(() => core.updateContact('x')), []);
    const updated = await only('contact-updated', () => core.updateContact({ id: ann.id, name: 'Ann',
      number: '2001', department: 5 }));
    assert.strictEqual(updated.contact.name, 'Ann');
    assert.strictEqual(updated.contact.department, '');

    assert.deepStrictEqual(await only('contact-favorite-toggled', () => core.toggleFavorite(ann.id)),
      { contactId: String(ann.id), isFavorite: true });
    // An id that is not a number is 0: no such contact, no event.
    assert.deepStrictEqual(await eventsOf(() => core.toggleFavorite(String(ann.id))), []);
    assert.deepStrictEqual(await only('contact-vip-set', () => core.setVipLevel({ id: ann.id, level: 12 })),
      { contactId: String(ann.id), isVIP: true, vipLevel: 10 });
    assert.deepStrictEqual(await only('contact-vip-set', () => core.setVipLevel({ id: ann.id })),
      { contactId: String(ann.id), isVIP: false, vipLevel: 0 });
    assert.deepStrictEqual(await eventsOf(() => core.setVipLevel(ann.id)), []);
    assert.strictEqual((await only('contact-dss-toggled', () => core.toggleDss(ann.id))).contact.isDSS, false);
    assert.deepStrictEqual(await eventsOf(() => core.toggleDss()), []);

    assert.deepStrictEqual(await only('contacts-error', () => core.deleteContact(String(ann.id))),
      { message: 'Contact not found: 0' });
    assert.deepStrictEqual(await only('contact-deleted', () => core.deleteContact({ id: ann.id })),
      { contactId: String(ann.id) });
    assert.deepStrictEqual(await only('contacts-error', () => core.deleteContact(ann.id)),
      { message: `Contact not found: ${ann.id}` });
  });

  await t.test('syncServerContacts takes the objects of an array, extension before number', async () => {
    assert.deepStrictEqual(await eventsOf(() => core.syncServerContacts('x')), []);
    assert.deepStrictEqual(await eventsOf(() => core.syncServerContacts({ length: 1, 0: { number: '1' } })), []);
    const loaded = await only('contacts-loaded', () => core.syncServerContacts(['3001', null,
      { name: 'Desk', extension: '3001', number: '999', department: 'Ops' }, { name: 'Num', number: '3002' },
      { name: 'NoNumber', extension: 3003 }]));
    const dir = loaded.contacts.filter((c) => c.contactType === 'GDC').map((c) => [c.name, c.number, c.department]);
    // A number that is not a string is not taken.
    assert.deepStrictEqual(dir.sort(), [['Desk', '3001', 'Ops'], ['NoNumber', '', ''], ['Num', '3002', '']]);
    // An empty array still reports the whole book.
    assert.strictEqual((await only('contacts-loaded', () => core.syncServerContacts([]))).count, loaded.count);
  });

  await t.test('loadCDR reads direction, search, limit and offset; clearCDR empties the history', async () => {
    const page = (fn) => only('cdr-loaded', fn);
    assert.deepStrictEqual(await page(() => core.loadCDR()),
      { records: [], count: 0, total: 0, offset: 0, limit: 100 });
    assert.deepStrictEqual(await page(() => core.loadCDR('IN')),
      { records: [], count: 0, total: 0, offset: 0, limit: 100 });
    const p = await page(() => core.loadCDR({ direction: 'IN', search: '55', limit: '5', offset: 2.9 }));
    assert.strictEqual(p.limit, 100);
    assert.strictEqual(p.offset, 2);
    assert.strictEqual((await page(() => core.loadCDR({ limit: 2 ** 32 + 7 }))).limit, 7);
    assert.deepStrictEqual(await only('cdr-cleared', () => core.clearCDR()), { cleared: true });
  });
});
