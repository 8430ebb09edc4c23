'use strict';
// The transfer, conference and park functions through the real add-on
// against sipp as the exchange (src/engine/tests/peers/transfer_exchange.xml):
// how each reads its arguments, its result, and its events in their exact
// fields; the REFER and the retrieve's INVITE on the wire.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { mainBinary, waitFor } = require('./support');
const { logMessages, portFree, connectedTo } = require('./engine_support');
const { CallRig } = require('./call_support');

const core = require(mainBinary());
const EXCHANGE = path.join(__dirname, '..', '..', 'src', 'engine', 'tests', 'peers', 'transfer_exchange.xml');
const NO_VIP = { IsVIP: false, VipLevel: 0 };

// The received requests of the exchange whose start line begins with `start`.
function received(rig, start) {
  return rig.exchange.messages().filter((m) => m.dir === 'received' && m.text.startsWith(start)).map((m) => m.text);
}

function header(text, name) {
  const m = new RegExp(`^${name}:\\s*(.*)$`, 'mi').exec(text);
  return m ? m[1].trim() : '';
}

// Whether the exchange has sent (dir 'sent') or received a message whose text matches re.
function exchangeSaw(rig, dir, re) {
  return rig.exchange.messages().some((m) => m.dir === dir && re.test(m.text));
}

// Runs action; its result and the first `type` event emitted after it.
async function withEvent(rig, type, action) {
  const before = rig.of(type).length;
  const result = action();
  await waitFor(() => rig.of(type).length > before, 8000);
  return [result, rig.of(type)[before]];
}

async function talking(rig, number) {
  const uuid = core.makeCall({ Number: number, SessionUuid: `s-${number}` });
  assert.notStrictEqual(uuid, '');
  const dial = await rig.waitEvent('dial', (d) => d.Number === number && !rig.used.has(d.CallId));
  rig.used.add(dial.CallId);
  await rig.waitEvent('call-connected', (d) => d.CallId === dial.CallId);
  return { callId: dial.CallId, uuid };
}

test('transfers, conference and park: arguments, results and events', async (t) => {
  const rig = new CallRig(core);
  rig.used = new Set();
  await rig.start({ exchange: EXCHANGE });
  try {
    await t.test('blindTransfer reads an object only and reports the far end\'s outcome', async () => {
      const { callId } = await talking(rig, '3001');
      assert.strictEqual(core.blindTransfer(callId), false);
      assert.strictEqual(core.blindTransfer({ CallId: callId, Number: 7000 }), false);
      assert.ok(logMessages(rig.logDir, 'sip.log', 'SipManager').includes('Blind transfer failed: empty callId or target'));
      assert.strictEqual(core.blindTransfer({ CallId: callId, Number: '7000' }), true);
      assert.deepStrictEqual(rig.of('transfer-completed'), []);
      const done = await rig.waitEvent('transfer-completed', (d) => d.CallId === callId);
      assert.deepStrictEqual(done, { CallId: callId, SessionUuid: 's-3001', Status: 'success', ...NO_VIP });
      await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
      assert.strictEqual(rig.of('transfer-completed').filter((d) => d.CallId === callId).length, 1);
      const [refer] = received(rig, 'REFER ');
      assert.strictEqual(header(refer, 'Refer-To'), `<sip:7000@127.0.0.1:${rig.exchange.port}>`);
      assert.match(header(refer, 'Referred-By'), /^<sip:1001@/);

      const refused = await talking(rig, '3002');
      assert.strictEqual(core.blindTransfer({ CallId: refused.uuid, Number: '7001' }), true);
      const failed = await rig.waitEvent('transfer-failed', (d) => d.CallId === refused.uuid);
      assert.deepStrictEqual(failed, { CallId: refused.uuid, Message: 'Transfer failed: 603 Decline', ...NO_VIP });
      assert.strictEqual(core.hangupCall(refused.callId), true);
      await rig.waitEvent('call-disconnected', (d) => d.CallId === refused.callId);
    });

    await t.test('completeTransfer and cancelTransfer only report', async () => {
      const { callId } = await talking(rig, '3007');
      {
        const [r, e] = await withEvent(rig, 'transfer-completed', () => core.completeTransfer('no-such-call'));
        assert.strictEqual(r, true);
        assert.deepStrictEqual(e, { CallId: 'no-such-call', Status: 'success' });
      }
      {
        const [r, e] = await withEvent(rig, 'transfer-completed', () => core.completeTransfer({ CallId: callId }));
        assert.strictEqual(r, true);
        assert.deepStrictEqual(e, { CallId: callId, Status: 'success', ...NO_VIP });
      }
      assert.throws(() => core.completeTransfer({ CallId: 42 }), TypeError);
      {
        const [r, e] = await withEvent(rig, 'transfer-failed', () => core.cancelTransfer(callId));
        assert.strictEqual(r, true);
        assert.deepStrictEqual(e, { CallId: callId, Message: 'cancelled', ...NO_VIP });
      }

      {
        const [r, e] = await withEvent(rig, 'attended-transfer-failed', () => core.attendedTransfer({ CallId: callId }));
        assert.strictEqual(r, false);
        assert.deepStrictEqual(e,
        { CallId: callId, Message: 'Missing comma-separated call IDs for attended transfer' });
      }

      {
        const [r, e] = await withEvent(rig, 'conference-started', () => core.startConference({ CallId: callId, Number: 'ignored' }));
        assert.strictEqual(r, true);
        assert.deepStrictEqual(e, { CallId: callId, UserList: 'local,3007', ...NO_VIP });
      }
      assert.strictEqual(core.startConference(callId), false);
      {
        const [r, e] = await withEvent(rig, 'conference-failed', () => core.mergeCalls({ CallId: callId, callIdList: `${callId},a,b` }));
        assert.strictEqual(r, false);
        assert.deepStrictEqual(e, { Message: '3-party conference requires exactly 2 calls' });
      }
      {
        const [r, e] = await withEvent(rig, 'conference-failed', () => core.mergeCalls({ callIdList: `${callId},nope` }));
        assert.strictEqual(r, false);
        assert.deepStrictEqual(e,
        { Message: 'One or both calls not found for 3-party conference' });
      }
      assert.strictEqual(core.hangupCall(callId), true);
      await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
    });

    await t.test('parkCall takes Number when ParkTarget is empty; the parked call is reported when the orbit took it', async () => {
      {
        const [r, e] = await withEvent(rig, 'park-failed', () => core.parkCall({}));
        assert.strictEqual(r, false);
        assert.deepStrictEqual(e, { CallId: '', Message: 'Park failed: missing call ID' });
      }
      const { callId } = await talking(rig, '3001');
      assert.strictEqual(core.parkCall({ CallId: callId, ParkTarget: '', Number: '700' }), true);
      const parked = await rig.waitEvent('call-parked', (d) => d.CallId === callId);
      assert.deepStrictEqual(parked, { CallId: callId, ParkSlot: '700', Status: 'parked', SessionUuid: 's-3001',
        Number: '3001', Name: '3001', Direction: 'OUT', CallEpoch: parked.CallEpoch, AnswerEpoch: parked.AnswerEpoch,
        ...NO_VIP });
      assert.ok(parked.AnswerEpoch > 0);
      assert.ok(!rig.of('call-disconnected').some((d) => d.CallId === callId));
      assert.strictEqual(header(received(rig, 'REFER ').at(-1), 'Refer-To'), `<sip:700@127.0.0.1:${rig.exchange.port}>`);
      await rig.waitEvent('cdr-record-added', (d) => d.record && d.record.callId === callId);
      assert.ok(rig.cdrRows().some((r) => r.CallID === callId));
    });

    await t.test('retrieveParkedCall prefers RemoteNumber and sends the session in its INVITE', async () => {
      {
        const [r, e] = await withEvent(rig, 'retrieve-parked-failed', () => core.retrieveParkedCall({ Number: '4001' }));
        assert.strictEqual(r, '');
        assert.deepStrictEqual(e,
        { Number: '4001', Message: 'Missing session UUID for unpark (X-valto-connect-uuid)' });
      }
      const uuid = core.retrieveParkedCall({ Number: '4002', RemoteNumber: '4001', SessionUuid: 'sess-9', ParkSlot: '9' });
      assert.notStrictEqual(uuid, '');
      const retrieved = await rig.waitEvent('parked-call-retrieved', (d) => d.Number === '4001');
      assert.deepStrictEqual(retrieved, { CallId: retrieved.CallId, ParkSlot: '9', Number: '4001', Name: 'Parked Call',
        SessionUuid: 'sess-9', Status: 'retrieved', Direction: 'OUT', CallEpoch: retrieved.CallEpoch,
        AnswerEpoch: retrieved.AnswerEpoch, ...NO_VIP });
      const invite = received(rig, 'INVITE sip:4001@').at(-1);
      assert.strictEqual(header(invite, 'X-valto-connect-uuid'), 'sess-9');
      assert.strictEqual(core.hangupCall(uuid), true);
      await rig.waitEvent('call-disconnected', (d) => d.CallId === retrieved.CallId);
    });
  } finally {
    await rig.stop();
  }
});

// Shutdown while a transfer's outcome is still open: its hang-up ends the
// REFER's subscription with an un-SUBSCRIBE, which the far end answers
// without the last NOTIFY that libre then waits seconds for, holding the SIP
// instance. The SIP port is free when shutdown returns, and initialize on it
// at once registers again.
test('shutdown during a transfer that awaits its outcome leaves the SIP port free for the next initialize', async (t) => {
  const cases = [
    { name: 'blind, NOTIFY 100 and then nothing', number: '3009' },
    { name: 'blind, no NOTIFY at all', number: '3010' },
    { name: 'attended, NOTIFY 100 and then nothing', number: '3009', attended: true },
    { name: 'blind over TCP', number: '3009', transport: 'tcp' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const transport = c.transport || 'udp';
      const rig = new CallRig(core);
      rig.used = new Set();
      await rig.start({ exchange: EXCHANGE, transport });
      try {
        const first = await talking(rig, c.number);
        if (c.attended) {
          const second = await talking(rig, '3007');
          assert.strictEqual(core.attendedTransfer({ CallId: `${first.callId},${second.callId}` }), true);
        } else {
          assert.strictEqual(core.blindTransfer({ CallId: first.callId, Number: '7000' }), true);
        }
        // The far end took the REFER (and had its NOTIFY answered).
        await waitFor(() => exchangeSaw(rig, 'sent', /^SIP\/2\.0 202 /) &&
          (c.number === '3010' || exchangeSaw(rig, 'received', /^SIP\/2\.0 200 [^]*^CSeq: 101 NOTIFY/m)), 8000);

        assert.strictEqual(core.shutdown(), true);
        assert.strictEqual(await portFree(rig.enginePort, transport), true, 'the SIP port is held after shutdown');
        assert.strictEqual(connectedTo(rig.exchange.port, process.pid), false, 'a connection to the exchange is left');
        assert.strictEqual(rig.initialize(), true);
        await rig.register();
        assert.match(rig.exchange.registers().at(-1).contact, new RegExp(`@[0-9.]+:${rig.enginePort}[;>]`));

        // The un-SUBSCRIBE went out with the hang-up and was answered.
        await waitFor(() => exchangeSaw(rig, 'sent', /^SIP\/2\.0 200 [^]*^CSeq: \d+ SUBSCRIBE/m), 8000);
        const [unsubscribe] = received(rig, 'SUBSCRIBE ');
        assert.strictEqual(header(unsubscribe, 'Event'), 'refer');
        assert.strictEqual(header(unsubscribe, 'Expires'), '0');
      } finally {
        await rig.stop();
      }
    });
  }
});
