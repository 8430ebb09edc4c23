'use strict';
// Incoming calls through the real add-on, with sipp callers of the agent's
// extension: what the INVITE carries (X-FSUUID, CC_Q, display name) in the
// events and the snapshot, answer / decline / caller cancels with their
// records, single-call mode (486) and a fifth call refused by the stack;
// hang-ups that are torn down and leave single-call mode free for the next
// call; auto-answer putting the talking call on hold first.
const test = require('node:test');
const assert = require('node:assert');
const { mainBinary, waitFor, settle } = require('./support');
const { logMessages } = require('./engine_support');
const { CallRig, startCaller, statusCodes, requests } = require('./call_support');

const core = require(mainBinary());
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('callers: what the INVITE carries, answer, decline and cancel, with events, snapshot and records', async (t) => {
  const rig = new CallRig(core);
  await rig.start();
  const cases = [
    { name: 'VIP queue caller with a display name and X-FSUUID, answered and hung up by the agent',
      keys: { caller: '5550101', fromname: '"Alice Caller" ', hdr1: 'X-FSUUID: 6d1c0a6e-1111-2222-3333-444455556666',
        hdr2: 'CC_Q:  sales_AV ' },
      action: 'answer', number: '5550101', name: 'Alice Caller', session: '6d1c0a6e-1111-2222-3333-444455556666',
      queue: ' sales_AV ', vip: true, answered: true, final: [180, 200] },
    { name: 'plain caller, lower-case x-fsuuid without the blank, declined',
      keys: { caller: '5550102', hdr1: 'x-fsuuid:abc', hdr2: 'CC_Q: support' },
      action: 'reject', number: '5550102', name: '5550102', session: 'abc', queue: 'support', vip: false,
      answered: false, final: [180, 603] },
    { name: 'caller without session or queue headers who gives up',
      keys: { caller: '5550103', fromname: 'Bob ' }, scenario: 'call_caller_cancel.xml',
      action: 'none', number: '5550103', name: 'Bob', session: null, queue: '', vip: false, answered: false,
      final: [180, 200, 487] },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const from = rig.events.length;
        const caller = await startCaller(c.scenario || 'call_caller.xml', rig.agentAddress, { keys: c.keys });
        const incoming = await rig.waitEvent('incoming-call', (d) => d.Number === c.number);
        const callId = incoming.CallId;
        const vipFields = { IsVIP: c.vip, VipLevel: c.vip ? 10 : 0, ...(c.queue ? { CcQueue: c.queue } : {}) };
        assert.deepStrictEqual(incoming, { CallId: callId, Number: c.number, Name: c.name,
          SessionUuid: c.session || incoming.SessionUuid, isVideoCall: false, ...vipFields });
        if (!c.session) assert.match(incoming.SessionUuid, UUID_RE, 'the local identifier stands in');

        const announced = rig.callEventNames(from);
        assert.deepStrictEqual(announced, ['call-ringing', ...(c.vip ? ['vip-call-incoming'] : []), 'incoming-call']);
        assert.deepStrictEqual(rig.of('call-ringing').at(-1), { CallId: callId, ...vipFields });
        if (c.vip) {
          assert.deepStrictEqual(rig.of('vip-call-incoming').at(-1), { CallId: callId, Number: c.number,
            Name: c.name, VipLevel: 10, CcQueue: c.queue });
        }
        const ringing = rig.snapshot();
        assert.deepStrictEqual(ringing.activeCalls, [{ callId, callDirection: 'IN', callState: 'Ringing',
          callStatus: 'Active', remotePartyNumber: c.number, remotePartyName: c.name,
          sessionUuid: incoming.SessionUuid, isOnHold: false, isMuted: false, isParked: false, isRetrieving: false,
          retrieveSlot: '', callEpoch: ringing.activeCalls[0].callEpoch, answerEpoch: 0, isVipCall: c.vip,
          vipLevel: c.vip ? 10 : 0, ...(c.queue ? { ccQueue: c.queue } : {}) }]);
        assert.deepStrictEqual(ringing.summary, { activeCalls: 1, ringing: 1, answered: 0, onHold: 0, inProgress: 1,
          calling: 0, isMuted: false });

        if (c.action === 'answer') {
          // Video asked for, but the caller offered audio only.
          assert.strictEqual(core.answerCall({ CallId: callId, isVideoCall: true }), true);
          assert.deepStrictEqual(await rig.waitEvent('video-unavailable'), { CallId: callId, SessionUuid: c.session,
            Number: c.number, Reason: 'peer-offered-no-video' });
          assert.ok(logMessages(rig.logDir, 'native-bridge.log', 'NativeBridge')
            .includes(`AnswerCall: callId=${callId} withVideo=true`));
          const connected = await rig.waitEvent('call-connected', (d) => d.CallId === callId);
          assert.deepStrictEqual(connected, { CallId: callId, Number: c.number, Name: c.name,
            SessionUuid: c.session, Status: 'connected', Direction: 'IN', CallEpoch: connected.CallEpoch,
            AnswerEpoch: connected.AnswerEpoch, ...vipFields });
          assert.strictEqual(core.answerCall(callId), false, 'a second answer is ignored');
          assert.strictEqual(rig.snapshot().activeCalls[0].callState, 'Talking');
          assert.strictEqual(core.hangupCall(callId), true);
        } else if (c.action === 'reject') {
          assert.strictEqual(core.rejectCall(callId), true);
        } else {
          // Without X-FSUUID the session identifier is the call's local one,
          // which answering does not take.
          assert.strictEqual(core.answerCall(incoming.SessionUuid), false);
          assert.ok(logMessages(rig.logDir, 'sip.log', 'SipManager')
            .includes(`Call not found for answer: ${incoming.SessionUuid}`));
        }

        const gone = await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
        assert.deepStrictEqual(gone, { CallId: callId, Number: c.number, Name: c.name,
          SessionUuid: incoming.SessionUuid, Status: 'disconnected', Direction: 'IN', CallEpoch: gone.CallEpoch,
          AnswerEpoch: gone.AnswerEpoch, Message: '', ...vipFields });
        assert.strictEqual(gone.AnswerEpoch > 0, c.answered);
        const record = (await rig.waitEvent('cdr-record-added', (d) => d.record.callId === callId)).record;
        assert.deepStrictEqual([record.callerNumber, record.callerName, record.calleeNumber, record.direction,
          record.result], [c.number, c.name, '1001', 'IN', c.answered ? 'answered' : 'missed']);
        assert.deepStrictEqual(rig.snapshot().activeCalls, []);

        assert.strictEqual(await caller.exited, 0, 'the caller saw the flow it expected');
        assert.deepStrictEqual(statusCodes(caller, 'received').filter((s) => s !== 100), c.final);
        if (c.action === 'answer') assert.ok(requests(caller).some((r) => r.startsWith('BYE ')));
      });
    }
  } finally {
    await rig.stop();
  }
  assert.deepStrictEqual(rig.cdrRows().map((r) => [r.RemotePartyNumber, r.RemotePartyName, r.CallDirection,
    r.isAnswer]), [['5550101', 'Alice Caller', 'IN', 1], ['5550102', '5550102', 'IN', 0], ['5550103', 'Bob', 'IN', 0]]);
});

test('single-call mode: hang-ups while ringing out and talking are torn down, a second caller gets 486, ' +
  'the next call after a hang-up is admitted', async () => {
  const rig = new CallRig(core);
  await rig.start({ settings: { singleCallMode: true } });
  try {
    for (const [number, waitFor] of [['2004', 'call-ringing'], ['2001', 'call-connected']]) {
      const uuid = core.makeCall({ Number: number });
      const callId = (await rig.waitEvent('dial', (d) => d.Number === number)).CallId;
      await rig.waitEvent(waitFor, (d) => d.CallId === callId);
      assert.strictEqual(core.hangupCall(number === '2004' ? uuid : callId), true);
      await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
      await rig.waitEvent('cdr-record-added', (d) => d.record.callId === callId);
      assert.deepStrictEqual(rig.snapshot().activeCalls, []);
    }

    const first = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550201' } });
    const firstId = (await rig.waitEvent('incoming-call', (d) => d.Number === '5550201')).CallId;
    assert.strictEqual(core.answerCall(firstId), true);
    await rig.waitEvent('call-connected', (d) => d.CallId === firstId);

    const from = rig.events.length;
    const second = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550202' } });
    assert.strictEqual(await second.exited, 0);
    assert.deepStrictEqual(statusCodes(second, 'received').filter((s) => s !== 100), [486]);
    await settle(20);
    assert.deepStrictEqual(rig.callEventNames(from), [], 'a refused call produces no event');
    assert.ok(logMessages(rig.logDir, 'sip.log', 'SipManager').includes('Single call mode: rejecting additional call'));
    assert.strictEqual(rig.snapshot().summary.activeCalls, 1);

    assert.strictEqual(core.hangupCall(firstId), true);
    await rig.waitEvent('call-disconnected', (d) => d.CallId === firstId);
    assert.strictEqual(await first.exited, 0);

    const third = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550203' } });
    const thirdId = (await rig.waitEvent('incoming-call', (d) => d.Number === '5550203')).CallId;
    assert.strictEqual(core.rejectCall({ CallId: thirdId }), true);
    await rig.waitEvent('call-disconnected', (d) => d.CallId === thirdId);
    assert.strictEqual(await third.exited, 0);
  } finally {
    await rig.stop();
  }
  assert.strictEqual(rig.cdrRows().length, 4);
});

test('a fifth concurrent caller is refused by the stack; hangupAll ends the four with 603', async () => {
  const rig = new CallRig(core);
  await rig.start();
  let four;
  try {
    four = await startCaller('call_caller.xml', rig.agentAddress, { calls: 4 });
    await waitFor(() => rig.of('incoming-call').length === 4, 8000);
    const snap = rig.snapshot();
    assert.deepStrictEqual(snap.summary, { activeCalls: 4, ringing: 4, answered: 0, onHold: 0, inProgress: 4,
      calling: 0, isMuted: false });

    const fifth = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550305' } });
    assert.strictEqual(await fifth.exited, 0);
    assert.deepStrictEqual(statusCodes(fifth, 'received').filter((s) => s !== 100), [486]);
    assert.strictEqual(rig.of('incoming-call').length, 4);

    core.hangupAll();
    await waitFor(() => rig.of('call-disconnected').length === 4, 8000);
    assert.strictEqual(await four.exited, 0);
    assert.deepStrictEqual(statusCodes(four, 'received').filter((s) => s !== 100 && s !== 180),
      [603, 603, 603, 603]);
    assert.deepStrictEqual(rig.snapshot().activeCalls, []);
    core.hangupAll();  // nothing left: nothing happens
  } finally {
    if (four) await four.stop();
    await rig.stop();
  }
});

test('auto-answer holds the talking call before it answers the caller', async () => {
  const rig = new CallRig(core);
  await rig.start({ settings: { autoAnswer: true } });
  try {
    core.makeCall({ Number: '2001' });
    const talking = (await rig.waitEvent('call-connected')).CallId;
    const caller = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550401' } });
    const incoming = (await rig.waitEvent('incoming-call')).CallId;
    const announced = Date.now();
    await rig.waitEvent('call-connected', (d) => d.CallId === incoming, 5000);
    assert.ok(Date.now() - announced >= 900, 'answered about 1 s after the announcement');
    await rig.waitEvent('call-hold', (d) => d.CallId === talking, 5000);
    const states = Object.fromEntries(rig.snapshot().activeCalls.map((c) => [c.callId, c.callState]));
    assert.deepStrictEqual(states, { [talking]: 'Hold', [incoming]: 'Talking' });
    const sip = logMessages(rig.logDir, 'sip.log', 'SipManager');
    const held = sip.findIndex((l) => l.startsWith('Auto-hold requested [0]'));
    const answered = sip.indexOf(`Auto-answered call: ${incoming}`);
    assert.ok(held >= 0 && answered > held, 'the talking call is asked to hold before the answer');
    core.hangupAll();
    await waitFor(() => rig.of('call-disconnected').length === 2, 8000);
    assert.strictEqual(await caller.exited, 0);
  } finally {
    await rig.stop();
  }
});
