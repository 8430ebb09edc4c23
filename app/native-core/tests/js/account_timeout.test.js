'use strict';
// A registrar that receives the REGISTER and never answers: the stack's
// transaction times out (about 32 s) and the failure is reported with a code
// of 400 or more. Its own file so that it runs beside the other tests.
const test = require('node:test');
const assert = require('node:assert');
const dgram = require('dgram');
const { mainBinary, waitFor } = require('./support');

const core = require(mainBinary());

test('a registrar that never answers ends in registration-failed', { timeout: 60000 }, async () => {
  const events = [];
  const silent = dgram.createSocket('udp4');
  let received = 0;
  silent.on('message', () => { received++; });
  await new Promise((r) => silent.bind(0, '127.0.0.1', r));
  try {
    assert.strictEqual(core.initialize({ localPort: 0, transport: 'udp' }, (e) => events.push(JSON.parse(e))), true);
    assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${silent.address().port}`, username: '1001',
      password: 'x', transport: 'udp' }), true);
    await waitFor(() => events.some((e) => e.EventType === 'registration-failed'), 45000);
    const reg = events.filter((e) => e.EventType.startsWith('registration-'));
    assert.strictEqual(reg[0].EventType, 'registration-state');
    assert.strictEqual(reg[0].Data.isRegistered, false);
    assert.ok(reg[0].Data.statusCode >= 400, JSON.stringify(reg[0]));
    assert.deepStrictEqual(reg[1], { EventType: 'registration-failed', Data: reg[0].Data });
    assert.ok(received > 1, 'the REGISTER was retransmitted');
    assert.strictEqual(core.isRegistered(), false);
  } finally {
    assert.strictEqual(core.shutdown(), true);
    silent.close();
  }
});
