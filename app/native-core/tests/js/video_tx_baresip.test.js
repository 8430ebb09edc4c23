'use strict';
// The camera of a video call switched off and on (setVideoEnabled) with
// baresip (H.264 through avcodec) as the far end on 127.0.0.1. The agent's
// camera is the test add-on's flat-colour test camera, chosen as at an engine
// start; what the far end receives is read from baresip's status line
// ("video=<tx>/<rx> (bit/s)").
const test = require('node:test');
const assert = require('node:assert');
const { loadTestAddon, waitFor } = require('./support');
const { tempDir, freePort, logMessages, logEntries } = require('./engine_support');
const { startBaresipVideo } = require('./peers/baresip_video');

const core = loadTestAddon();

const PICTURE_FAST_UPDATE = '<?xml version="1.0" encoding="utf-8" ?>\r\n<media_control>\r\n <vc_primitive>\r\n' +
  '  <to_encoder>\r\n   <picture_fast_update/>\r\n  </to_encoder>\r\n </vc_primitive>\r\n</media_control>\r\n';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The video bit rate the far end last reported receiving.
function farVideoRx(far) {
  const all = [...far.log().matchAll(/video=(\d+)\/(\d+) \(bit\/s\)/g)];
  return all.length ? Number(all.at(-1)[2]) : 0;
}

// Waits until the far end receives video, or (receiving false) until it has
// received nothing for a while.
async function farReceives(far, receiving) {
  if (receiving) return waitFor(() => farVideoRx(far) > 0, 10000);
  await waitFor(() => farVideoRx(far) === 0, 10000);
  await sleep(1500);
  assert.strictEqual(farVideoRx(far), 0, 'the far end still receives video');
}

test('setVideoEnabled: argument shapes and thrown texts, calling nothing without an identifier', () => {
  const logDir = tempDir('video-tx-args-');
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', videoEnabled: true }, () => {}), true);
  try {
    for (const args of [[], ['c1'], ['c1', 'false'], ['c1', 0], [42, true], ['', true], [{}], [{ CallId: 5 }],
      [{ callId: '' }], [null, true]]) {
      assert.throws(() => core.setVideoEnabled(...args),
        (e) => e instanceof TypeError && e.message === 'setVideoEnabled requires CallId', JSON.stringify(args));
    }
    // Unknown calls: false and the WARN line with the identifier as given.
    assert.strictEqual(core.setVideoEnabled('nope-1', false), false);
    assert.strictEqual(core.setVideoEnabled({ CallId: 'nope-2', callId: 'other' }), false);
    assert.strictEqual(core.setVideoEnabled({ CallId: 7, callId: 'nope-3', enabled: 'yes' }), false);
  } finally {
    core.shutdown();
  }
  const lines = logMessages(logDir, 'sip.log', 'SipManager').filter((l) => l.startsWith('setVideoEnabled'));
  assert.deepStrictEqual(lines, ['setVideoEnabled: unknown call nope-1', 'setVideoEnabled: unknown call nope-2',
    'setVideoEnabled: unknown call nope-3']);
});

test('setVideoEnabled on a video call with baresip: off stops the pictures, on sends them again; off while held is ' +
  'queued and applied after the resume with one key-frame INFO', async () => {
  const far = await startBaresipVideo();
  const events = [];
  const logDir = tempDir('video-tx-');
  assert.strictEqual(core.initialize({ logDir, localPort: await freePort(), transport: 'udp', videoEnabled: true },
    (t) => events.push(JSON.parse(t))), true);
  const of = (type) => events.filter((e) => e.EventType === type).map((e) => e.Data);
  const control = () => of('call-control').filter((c) => c.op === 'apply-tx');
  try {
    assert.ok(core.testing.addTestCamera('Test camera', [81, 90, 240]) >= 0);
    assert.strictEqual(core.getVideoCapability().canTransmit, true);
    core.registerAccount({ server: `127.0.0.1:${far.port}`, username: 'agent', password: 'x', transport: 'udp' });
    await sleep(500);
    const id = core.makeCall({ Number: 'far', Name: 'Far', isVideoCall: true });
    assert.notStrictEqual(id, '');
    // The media state ("video-started") may be reported before the call's
    // state ("call-connected"): wait for both.
    await waitFor(() => of('video-started').length > 0 && of('call-connected').length > 0, 10000);
    const callId = of('call-connected')[0].CallId;
    await farReceives(far, true);
    const base = { CallId: callId, SessionUuid: '' };
    const vip = { IsVIP: false, VipLevel: 0 };
    const flags = (wantVideoTx) => ({ wantHeld: false, wantVideoTx, isHeld: false, videoTxEnabled: wantVideoTx });

    // Off on an idle call: applied at once.
    assert.strictEqual(core.setVideoEnabled({ CallId: id, Enabled: false }), true);
    await waitFor(() => control().length >= 2 && of('video-tx-changed').length >= 1, 5000);
    assert.deepStrictEqual(control(), [
      { ...base, phase: 'accepted', op: 'apply-tx', ...flags(false), ...vip },
      { ...base, phase: 'completed', op: 'apply-tx', ...flags(false), ...vip }]);
    assert.deepStrictEqual(of('video-tx-changed'), [{ ...base, enabled: false, ...vip }]);
    await farReceives(far, false);

    // On again (the object form's wish defaults to true); asking for the
    // state already applied only accepts.
    assert.strictEqual(core.setVideoEnabled({ callId: id }), true);
    await waitFor(() => of('video-tx-changed').length >= 2, 5000);
    assert.deepStrictEqual(of('video-tx-changed')[1], { ...base, enabled: true, ...vip });
    await farReceives(far, true);
    events.length = 0;
    assert.strictEqual(core.setVideoEnabled(callId, true), true);
    await sleep(500);
    assert.deepStrictEqual(events.map((e) => [e.EventType, e.Data.phase]), [['call-control', 'accepted']]);

    // Off while held: queued, applied by the resume, then one INFO asks the
    // far end for a key frame.
    assert.strictEqual(core.holdCall(id), true);
    await waitFor(() => of('call-hold').length > 0, 10000);
    events.length = 0;
    assert.strictEqual(core.setVideoEnabled(id, false), true);
    await waitFor(() => of('video-tx-changed').length >= 1 && control().length >= 1, 5000);
    assert.deepStrictEqual(of('video-tx-changed'), [{ ...base, enabled: false, queued: true, reason: 'held', ...vip }]);
    assert.deepStrictEqual(control(), [{ ...base, phase: 'accepted', op: 'apply-tx', wantHeld: true,
      wantVideoTx: false, isHeld: true, videoTxEnabled: false, reason: 'queued_while_held', ...vip }]);
    const sent = () => logEntries(logDir, 'sip.log', '[RAW-SIP] TX INFO:');
    assert.strictEqual(sent().length, 0);
    assert.strictEqual(core.unholdCall(id), true);
    await waitFor(() => of('video-tx-changed').length > 1, 10000);
    assert.deepStrictEqual(of('video-tx-changed')[1], { ...base, enabled: false, ...vip });
    await waitFor(() => sent().length > 0, 5000);
    assert.ok(sent()[0].endsWith('\r\n\r\n' + PICTURE_FAST_UPDATE.trimEnd()), sent()[0]);
    await farReceives(far, false);
    assert.strictEqual(of('call-disconnected').length, 0);

    // On after the resume: pictures again, without another INFO.
    assert.strictEqual(core.setVideoEnabled(id, true), true);
    await farReceives(far, true);
    assert.strictEqual(sent().length, 1);
    assert.strictEqual(of('call-disconnected').length, 0);

    core.hangupCall(id);
    await waitFor(() => of('call-disconnected').length > 0, 10000);

    // An audio-only call has no camera to switch.
    events.length = 0;
    const audio = core.makeCall({ Number: 'far', Name: 'Far', isVideoCall: false });
    await waitFor(() => of('call-connected').length > 0, 10000);
    assert.strictEqual(core.setVideoEnabled(audio, false), false);
    await sleep(300);
    assert.deepStrictEqual(of('call-control').concat(of('video-tx-changed')), []);
    core.hangupCall(audio);
    await waitFor(() => of('call-disconnected').length > 0, 10000);
  } finally {
    core.shutdown();
    await far.stop();
  }
  const lines = logMessages(logDir, 'sip.log', 'SipManager');
  assert.ok(lines.some((l) => /^setVideoEnabled: queued wantVideoTx=0 for /.test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('setVideoEnabled: call has no video media: ')), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('Stopped video TX (OpRunner) for call: ')));
});
