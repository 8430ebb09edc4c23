'use strict';
// holdCall and unholdCall through the real add-on: an answered caller is put
// on hold and taken back with re-INVITEs (a=sendonly, then a=sendrecv), each
// step reported in "call-control" and the change in "call-hold" /
// "call-unhold"; unknown identifiers give false, a CallId that is not a
// string throws the runtime's TypeError.
const test = require('node:test');
const assert = require('node:assert');
const { mainBinary } = require('./support');
const { CallRig, startCaller } = require('./call_support');

const core = require(mainBinary());

// The a= direction of each re-INVITE the caller received.
function reinviteDirections(peer) {
  return peer.messages().filter((m) => m.dir === 'received' && m.text.startsWith('INVITE '))
    .map((m) => (/a=(sendonly|recvonly|sendrecv|inactive)/.exec(m.text) || [])[1]);
}

test('holdCall and unholdCall put an answered call on hold and take it back', async () => {
  const rig = new CallRig(core);
  await rig.start();
  try {
    const caller = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550701' } });
    const incoming = await rig.waitEvent('incoming-call');
    const callId = incoming.CallId;
    assert.strictEqual(core.answerCall(callId), true);
    await rig.waitEvent('call-connected', (d) => d.CallId === callId);

    assert.strictEqual(core.holdCall(callId), true);
    await rig.waitEvent('call-control', (d) => d.phase === 'completed' && d.op === 'hold');
    await rig.waitEvent('call-hold', (d) => d.CallId === callId);
    assert.strictEqual(rig.snapshot().activeCalls[0].callState, 'Hold');
    assert.strictEqual(core.unholdCall({ CallId: callId }), true);
    await rig.waitEvent('call-unhold', (d) => d.CallId === callId);
    await rig.waitEvent('call-control', (d) => d.phase === 'completed' && d.op === 'unhold');

    const base = { CallId: callId, SessionUuid: incoming.SessionUuid };
    const step = (phase, op, wantHeld, isHeld) => ({ ...base, phase, op, wantHeld, wantVideoTx: true, isHeld,
      videoTxEnabled: true, IsVIP: false, VipLevel: 0 });
    assert.deepStrictEqual(rig.of('call-control'), [step('accepted', 'hold', true, false),
      step('completed', 'hold', true, true), step('accepted', 'unhold', false, true),
      step('completed', 'unhold', false, false)]);
    assert.deepStrictEqual(rig.of('call-hold'), [{ ...base, IsVIP: false, VipLevel: 0 }]);
    assert.deepStrictEqual(rig.of('call-unhold'), [{ ...base, IsVIP: false, VipLevel: 0 }]);
    assert.deepStrictEqual(reinviteDirections(caller), ['sendonly', 'sendrecv']);

    assert.strictEqual(core.holdCall('no-such-call'), false);
    assert.strictEqual(core.unholdCall(), false);
    assert.throws(() => core.holdCall({ CallId: 42 }), TypeError);
    assert.strictEqual(rig.of('call-control').length, 4);

    core.hangupCall(callId);
    await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
    assert.strictEqual(await caller.exited, 0);
  } finally {
    await rig.stop();
  }
});
