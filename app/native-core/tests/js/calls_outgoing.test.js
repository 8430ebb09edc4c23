'use strict';
// Outgoing calls through the real add-on against sipp as the exchange
// (registrar, and far end answering by the dialled number): the events of
// each outcome in their exact texts, the snapshot while ringing, talking and
// after everything ended, the call records, the INVITE on the wire, the
// argument and number checks, a call over TCP, and a fifth call that the
// stack refuses while the talking call it held is resumed.
const test = require('node:test');
const assert = require('node:assert');
const { mainBinary, waitFor, settle } = require('./support');
const { logMessages } = require('./engine_support');
const { CallRig, startCaller, requests } = require('./call_support');

const core = require(mainBinary());
const FSUUID = '0b7e9a52-aaaa-bbbb-cccc-0123456789ab';
const NO_VIP = { IsVIP: false, VipLevel: 0 };

// The INVITEs (initial, not re-INVITEs) the exchange received for a number.
function invitesTo(rig, number) {
  return rig.exchange.messages().filter((m) => m.dir === 'received' && m.text.startsWith(`INVITE sip:${number}@`) &&
    !/^To:.*;tag=/m.test(m.text));
}

const EMPTY_SNAPSHOT = {
  activeCalls: [],
  summary: { activeCalls: 0, ringing: 0, answered: 0, onHold: 0, inProgress: 0, calling: 0, isMuted: false },
  registrationStatus: 'Registered', agentStatus: 'Available', extension: '1001', isMuted: false,
};

for (const transport of ['udp', 'tcp']) {
  test(`outgoing calls over ${transport}: each outcome's events, snapshot and call record`, async (t) => {
    const rig = new CallRig(core);
    await rig.start({ transport });
    try {
      // number, how the call ends, what the far end did.
      const cases = transport === 'udp' ? [
        { number: '2001', name: 'Far One', end: 'agent-bye', answered: true},
        { number: '2002', name: '', end: 'far-bye', answered: true },
        { number: '2003', name: 'Busy', end: 'refused', answered: false },
        { number: '2004', name: 'Ringer', end: 'agent-cancel', answered: false },
      ] : [{ number: '2001', name: 'Far One', end: 'agent-bye', answered: true}];

      for (const c of cases) {
        await t.test(`${c.number} (${c.end})`, async () => {
          const from = rig.events.length;
          const video = c.number === '2002';
          const uuid = core.makeCall({ Number: c.number, Name: c.name, SessionUuid: `s-${c.number}`,
            isVideoCall: video });
          assert.match(uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
          const dial = await rig.waitEvent('dial', (d) => d.Number === c.number);
          const name = c.name || c.number;
          assert.deepStrictEqual(dial, { CallId: dial.CallId, Number: c.number, Name: name,
            SessionUuid: `s-${c.number}`, ...NO_VIP });
          const callId = dial.CallId;
          assert.ok(callId.length > 0);
          if (video) {
            // Video is off in this engine: the call goes out audio-only after saying so.
            assert.deepStrictEqual(rig.of('video-unavailable'), [{ CallId: '', SessionUuid: `s-${c.number}`,
              Number: c.number, Reason: 'disabled-by-config' }]);
          }

          if (c.end === 'agent-cancel') {
            await rig.waitEvent('call-ringing', (d) => d.CallId === callId);
            const snap = rig.snapshot();
            assert.strictEqual(snap.activeCalls.length, 1);
            assert.deepStrictEqual(snap.activeCalls[0], { callId, callDirection: 'OUT', callState: 'Ringing',
              callStatus: 'Active', remotePartyNumber: c.number, remotePartyName: name, sessionUuid: `s-${c.number}`,
              isOnHold: false, isMuted: false, isParked: false, isRetrieving: false, retrieveSlot: '',
              callEpoch: snap.activeCalls[0].callEpoch, answerEpoch: 0, isVipCall: false, vipLevel: 0 });
            assert.deepStrictEqual(snap.summary, { activeCalls: 1, ringing: 1, answered: 0, onHold: 0, inProgress: 1,
              calling: 0, isMuted: false });
            assert.strictEqual(core.hangupCall(uuid), true, 'hang-up by the local identifier');
          }
          if (c.end === 'agent-bye') {
            const connected = await rig.waitEvent('call-connected', (d) => d.CallId === callId);
            assert.deepStrictEqual(connected, { CallId: callId, Number: c.number, Name: name,
              SessionUuid: `s-${c.number}`, Status: 'connected', Direction: 'OUT', CallEpoch: connected.CallEpoch,
              AnswerEpoch: connected.AnswerEpoch, ...NO_VIP });
            const snap = rig.snapshot();
            assert.strictEqual(snap.activeCalls[0].callState, 'Talking');
            assert.strictEqual(snap.activeCalls[0].sessionUuid, FSUUID, 'the answer\'s X-FSUUID replaces it');
            assert.deepStrictEqual(snap.summary, { activeCalls: 1, ringing: 0, answered: 1, onHold: 0, inProgress: 1,
              calling: 0, isMuted: false });
            assert.strictEqual(core.hangupCall(callId), true);
          }

          const gone = await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
          const record = await rig.waitEvent('cdr-record-added', (d) => d.record.callId === callId);
          assert.ok(gone.CallEpoch > 0);
          assert.strictEqual(gone.AnswerEpoch > 0, c.answered);
          assert.deepStrictEqual(gone, { CallId: callId, Number: c.number, Name: name,
            SessionUuid: c.answered ? FSUUID : `s-${c.number}`, Status: 'disconnected', Direction: 'OUT',
            CallEpoch: gone.CallEpoch, AnswerEpoch: gone.AnswerEpoch, Message: '', ...NO_VIP });
          assert.strictEqual(record.record.result, c.answered ? 'answered' : 'no-answer');
          assert.strictEqual(record.record.calleeNumber, c.number);
          assert.strictEqual(record.record.callerNumber, '1001');
          assert.strictEqual(record.record.callerName, 'Agent One');

          const names = rig.callEventNames(from);
          const expected = video ? ['video-unavailable', 'dial'] : ['dial'];
          if (c.number !== '2003') expected.push('call-ringing');
          if (c.answered) expected.push('call-connected');
          expected.push('call-disconnected', 'cdr-record-added');
          assert.deepStrictEqual(names, expected);

          // The INVITE: Request-URI on the registration's host, no custom header.
          const invites = invitesTo(rig, c.number);
          assert.strictEqual(invites.length, 1);
          assert.match(invites[0].text.split(/\r?\n/)[0],
            new RegExp(`^INVITE sip:${c.number}@127\\.0\\.0\\.1:${rig.exchange.port} SIP/2\\.0$`));
          assert.ok(!/^X-/mi.test(invites[0].text), 'a plain call carries no custom header');
          const ending = { 'agent-cancel': 'CANCEL ', 'agent-bye': 'BYE ' }[c.end];
          if (ending) await waitFor(() => requests(rig.exchange).some((r) => r.startsWith(ending)));
          assert.deepStrictEqual(rig.snapshot(), EMPTY_SNAPSHOT, 'every channel released');
        });
      }
    } finally {
      await rig.stop();
    }
    const rows = rig.cdrRows();
    assert.strictEqual(rows.length, transport === 'udp' ? 4 : 1);
    for (const row of rows) {
      assert.strictEqual(row.CallDirection, 'OUT');
      assert.strictEqual(row.LoginUser, 'agent1');
    }
    if (transport === 'udp') {
      assert.deepStrictEqual(rows.map((r) => [r.RemotePartyNumber, r.RemotePartyName, r.isAnswer]),
        [['2001', 'Far One', 1], ['2002', '2002', 1], ['2003', 'Busy', 0], ['2004', 'Ringer', 0]]);
    }
  });
}

test('makeCall refuses before anything goes out: arguments, no account, numbers a SIP URI cannot carry', async () => {
  const rig = new CallRig(core);
  await rig.start({ register: false });
  try {
    const typeErrors = [
      [[], 'Expected (params: Object)'],
      [['2001'], 'Expected (params: Object)'],
      [[null], 'Expected (params: Object)'],
      [[{}], 'Number is required'],
      [[{ Number: 2001 }], 'Number is required'],
      [[{ Number: '' }], 'Number is required'],
    ];
    for (const [args, message] of typeErrors)
      assert.throws(() => core.makeCall(...args), { name: 'TypeError', message });
    // A CallId that is not a string: the answer ignores it, hang-up and reject leave a TypeError.
    assert.strictEqual(core.answerCall({ CallId: 42 }), false);
    for (const fn of ['hangupCall', 'rejectCall'])
      assert.throws(() => core[fn]({ CallId: 42 }), { name: 'TypeError' }, fn);
    for (const arg of [undefined, 7, { CallId: 'nobody' }, 'nobody'])
      assert.strictEqual(core.hangupCall(arg), false);
    assert.strictEqual(core.hangupAll(), undefined);

    assert.strictEqual(core.makeCall({ Number: '2001' }), '');
    await rig.waitEvent('error');
    assert.deepStrictEqual(rig.of('error'), [{ Message: 'Please Check Your Extention Configuration' }]);

    core.registerAccount({ server: `127.0.0.1:${rig.exchange.port}`, username: '1001', password: 's3cret',
      transport: 'udp' });
    await waitFor(() => core.isRegistered(), 8000);
    const bad = ['2001\r\nX-Injected: 1', '2001\nX', '20 01', '2001@evil', '<2001>', '2001"', 'sip:2001',
      '2001%zz', '\u00e9'];
    for (const number of bad) {
      rig.events.length = 0;
      assert.strictEqual(core.makeCall({ Number: number }), '', JSON.stringify(number));
      await rig.waitEvent('error');
      assert.deepStrictEqual(rig.of('error'), [{ Message: 'Call failed: invalid number' }]);
    }
    await settle(20);
    assert.strictEqual(invitesTo(rig, '2001').length, 0, 'nothing reached the wire');
    assert.ok(!rig.exchange.messages().some((m) => /X-Injected/.test(m.text)));
    assert.ok(logMessages(rig.logDir, 'sip.log', 'SipManager')
      .includes('Error making call to 2001\\x0D\\x0AX-Injected: 1: invalid number'));
    assert.deepStrictEqual(rig.snapshot(), EMPTY_SNAPSHOT);
    // Characters a SIP user part may carry go out as they are.
    const ok = core.makeCall({ Number: '2004*9%41+1', Name: 'Marks' });
    assert.notStrictEqual(ok, '');
    await waitFor(() => invitesTo(rig, '2004*9%41+1').length === 1);
    core.hangupCall(ok);
    await rig.waitEvent('call-disconnected');
  } finally {
    await rig.stop();
  }
});

test('a fifth call fails in the stack; the talking call it held is resumed', async () => {
  const rig = new CallRig(core);
  await rig.start();
  let ringing;
  try {
    core.makeCall({ Number: '2001' });
    const talking = (await rig.waitEvent('call-connected')).CallId;
    // Three incoming calls ring: the stack's four calls are taken.
    ringing = await startCaller('call_caller.xml', rig.agentAddress, { calls: 3 });
    await waitFor(() => rig.of('incoming-call').length === 3, 8000);
    const from = rig.events.length;

    assert.strictEqual(core.makeCall({ Number: '2001', Name: 'Fifth' }), '');
    await rig.waitEvent('error');
    const failed = rig.of('error');
    assert.strictEqual(failed.length, 1);
    assert.match(failed[0].Message, /^Call failed: .*ETOOMANY/);

    await rig.waitEvent('call-unhold', (d) => d.CallId === talking, 12000);
    const holdEvents = rig.events.slice(from).filter((e) => ['call-hold', 'call-unhold'].includes(e.EventType));
    assert.deepStrictEqual(holdEvents.map((e) => [e.EventType, e.Data]), [
      ['call-hold', { CallId: talking, SessionUuid: FSUUID, ...NO_VIP }],
      ['call-unhold', { CallId: talking, SessionUuid: FSUUID, ...NO_VIP }],
    ]);
    const reinvites = rig.exchange.messages().filter((m) => m.dir === 'received' && m.text.startsWith('INVITE ') &&
      /^To:.*;tag=/m.test(m.text));
    assert.deepStrictEqual(reinvites.map((m) => /a=(sendonly|sendrecv|inactive|recvonly)/.exec(m.text)[1]),
      ['sendonly', 'sendrecv']);
    const snap = rig.snapshot();
    assert.strictEqual(snap.summary.activeCalls, 4);
    assert.strictEqual(snap.activeCalls.find((c) => c.callId === talking).callState, 'Talking');

    core.hangupAll();
    await waitFor(() => rig.of('call-disconnected').length === 4, 8000);
    assert.strictEqual(rig.snapshot().summary.activeCalls, 0);
  } finally {
    if (ringing) await ringing.stop();
    await rig.stop();
  }
});
