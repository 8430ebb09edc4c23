'use strict';
// Live listen and call replacement through the real add-on against sipp as
// the exchange and as callers: liveListen's and stopLiveListen's argument
// rules, the live-listen call on the wire (audio only, X-LiveCallSession)
// with its events in their exact texts, and an INVITE with Replaces that
// takes an answered VIP call over ("call-replaced").
const test = require('node:test');
const assert = require('node:assert');
const { mainBinary, settle, waitFor } = require('./support');
const { CallRig, startCaller, statusCodes } = require('./call_support');

const core = require(mainBinary());
const NO_VIP = { IsVIP: false, VipLevel: 0 };

function tagOf(text, header) {
  const line = text.split(/\r?\n/).find((l) => l.startsWith(header));
  const m = line && /;tag=([^;>\s]+)/.exec(line);
  return m ? m[1] : '';
}

test('liveListen and stopLiveListen: argument rules, refusals and a live-listen call', async () => {
  const rig = new CallRig(core);
  await rig.start({ settings: { domain: 'pbx.example', videoEnabled: true } });
  try {
    // Anything but an object with two non-empty strings is refused by the
    // engine with its error event; nothing throws.
    const refusals = [
      [[], 'Missing user extension for live listen'],
      [['2001', 'sess'], 'Missing user extension for live listen'],
      [[null], 'Missing user extension for live listen'],
      [[{ Extension: 2001, SessionId: 'sess' }], 'Missing user extension for live listen'],
      [[{ Extension: '2001' }], 'Missing live session identifier for live listen'],
      [[{ Extension: '2001', SessionId: 7 }], 'Missing live session identifier for live listen'],
    ];
    for (const [args, message] of refusals) {
      const from = rig.events.length;
      assert.strictEqual(core.liveListen(...args), '', JSON.stringify(args));
      await waitFor(() => rig.events.length > from);
      await settle(10);
      assert.deepStrictEqual(rig.events.slice(from), [{ EventType: 'live-listen-error', Data: { Message: message } }]);
    }
    // Stopping what is not there: false, no event, no throw (CallId of
    // another type counts as empty).
    const before = rig.events.length;
    for (const args of [[], [42], ['no-such-call'], [{ CallId: 42 }], [{ CallId: 'no-such-call' }]])
      assert.strictEqual(core.stopLiveListen(...args), false, JSON.stringify(args));
    await settle(20);
    assert.deepStrictEqual(rig.callEventNames(before), []);
    assert.deepStrictEqual(rig.snapshot().activeCalls, []);

    const from = rig.events.length;
    const uuid = core.liveListen({ Extension: '2001', SessionId: 'sess-77', Other: 1 });
    assert.match(uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const connected = await rig.waitEvent('call-connected', (d) => d.Number === '2001');
    const callId = connected.CallId;
    // The stack reports CALLING (dial) while the INVITE is placed, before
    // the start is announced.
    assert.deepStrictEqual(rig.callEventNames(from), ['dial', 'live-listen-started', 'call-ringing', 'call-connected']);
    assert.deepStrictEqual(rig.of('live-listen-started'), [{ CallId: uuid, Extension: '2001', SessionId: 'sess-77',
      ...NO_VIP }]);
    assert.deepStrictEqual(rig.of('dial').at(-1), { CallId: callId, Number: '2001', Name: 'Live Listen: sess-77',
      SessionUuid: '', ...NO_VIP });
    // The INVITE: the extension at the domain, the session header, audio
    // only although video is enabled.
    const invites = rig.exchange.messages().filter((m) => m.dir === 'received' && m.text.startsWith('INVITE sip:'));
    assert.strictEqual(invites.length, 1);
    assert.match(invites[0].text, /^INVITE sip:2001@pbx\.example SIP\/2\.0/);
    assert.match(invites[0].text, /^X-LiveCallSession: sess-77\r?$/m);
    assert.match(invites[0].text, /^m=audio /m);
    assert.doesNotMatch(invites[0].text, /^m=video/m);

    // Stopped by the object form with the SIP Call-ID.
    const stopFrom = rig.events.length;
    assert.strictEqual(core.stopLiveListen({ CallId: callId }), true);
    await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
    await rig.waitEvent('live-listen-ended');
    // The stack reports the disconnection on its own thread: either may come first.
    assert.deepStrictEqual(rig.callEventNames(stopFrom).slice(0, 2).sort(), ['call-disconnected', 'live-listen-ended']);
    assert.deepStrictEqual(rig.of('live-listen-ended'), [{ CallId: callId, ...NO_VIP }]);
    assert.deepStrictEqual(rig.snapshot().activeCalls, []);
  } finally {
    await rig.stop();
  }
});

test('an INVITE with Replaces takes an answered VIP call over; one naming no dialog gets 481, an ended one 603', async () => {
  const rig = new CallRig(core);
  await rig.start();
  try {
    const caller = await startCaller('call_caller.xml', rig.agentAddress,
      { keys: { caller: '5550301', fromname: '"Queue Caller" ', hdr1: 'CC_Q: sales_av' } });
    const oldCallId = (await rig.waitEvent('incoming-call', (d) => d.Number === '5550301')).CallId;
    assert.strictEqual(core.answerCall(oldCallId), true);
    await rig.waitEvent('call-connected', (d) => d.CallId === oldCallId);
    const ok = caller.messages().find((m) => m.dir === 'received' && m.text.startsWith('SIP/2.0 200'));
    const invite = caller.messages().find((m) => m.dir === 'sent' && m.text.startsWith('INVITE '));
    const ourTag = tagOf(ok.text, 'To:');
    const theirTag = tagOf(invite.text, 'From:');
    assert.ok(ourTag && theirTag);

    const stranger = await startCaller('replaces_caller.xml', rig.agentAddress,
      { keys: { caller: '5550302', replaces: `${oldCallId};to-tag=${ourTag};from-tag=${theirTag}x` } });
    assert.strictEqual(await stranger.exited, 0);
    assert.deepStrictEqual(statusCodes(stranger, 'received').filter((s) => s !== 100), [481]);

    const from = rig.events.length;
    const transferee = await startCaller('replaces_caller.xml', rig.agentAddress,
      { keys: { caller: '5550303', replaces: `${oldCallId};to-tag=${ourTag};from-tag=${theirTag}` } });
    const replaced = await rig.waitEvent('call-replaced');
    assert.deepStrictEqual(replaced, { oldCallId, newCallId: replaced.newCallId, Number: '5550301',
      Name: 'Queue Caller', channelIndex: 1, IsVIP: true, VipLevel: 10, CcQueue: 'sales_av' });
    assert.notStrictEqual(replaced.newCallId, oldCallId);
    await rig.waitEvent('call-disconnected', (d) => d.CallId === oldCallId);
    assert.strictEqual(await caller.exited, 0, 'the old caller got our BYE');
    const late = await startCaller('replaces_caller.xml', rig.agentAddress,
      { keys: { caller: '5550304', replaces: `${oldCallId};to-tag=${ourTag};from-tag=${theirTag}` } });
    assert.strictEqual(await late.exited, 0);
    assert.deepStrictEqual(statusCodes(late, 'received').filter((s) => s !== 100), [603], 'the old dialog has ended');
    assert.strictEqual(rig.of('call-replaced').length, 1);
    const newCall = rig.snapshot().activeCalls.find((c) => c.callId === replaced.newCallId);
    assert.strictEqual(newCall.callState, 'Talking');
    assert.strictEqual(newCall.callDirection, 'IN');
    assert.strictEqual(newCall.isVipCall, true);
    const ended = await rig.waitEvent('call-disconnected', (d) => d.CallId === replaced.newCallId);
    assert.deepStrictEqual([ended.IsVIP, ended.VipLevel, ended.CcQueue], [true, 10, 'sales_av']);
    assert.strictEqual(await transferee.exited, 0);
    assert.ok(!rig.callEventNames(from).includes('incoming-call'), 'the replacing INVITE is no new incoming call');
    assert.deepStrictEqual(rig.snapshot().activeCalls, []);
  } finally {
    await rig.stop();
  }
});
