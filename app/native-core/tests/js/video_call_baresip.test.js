'use strict';
// Video calls through the real add-on with baresip (H.264 through avcodec) as
// the far end on 127.0.0.1, sending the 75 % colour bars at 640x480. Video is
// switched on in initialize only: registration takes it from there. This
// machine has no camera, so the agent receives video and sends none; the
// self-view is the colour-bar test source's preview on the in-page preview
// device. Frames reach the JavaScript callback as "VVF1" Buffers.
const test = require('node:test');
const assert = require('node:assert');
const { loadTestAddon, waitFor } = require('./support');
const { tempDir, freePort, logMessages, logEntries, readLog } = require('./engine_support');
const { startBaresipVideo } = require('./peers/baresip_video');

const core = loadTestAddon();

// The 75 % bars (BT.601 limited range): white, yellow, cyan, green, magenta,
// red, blue, black.
const BARS = [[180, 128, 128], [162, 44, 142], [131, 156, 44], [112, 72, 58],
  [84, 184, 198], [65, 100, 212], [35, 212, 114], [16, 128, 128]];
const PICTURE_FAST_UPDATE = '<?xml version="1.0" encoding="utf-8" ?>\r\n<media_control>\r\n <vc_primitive>\r\n' +
  '  <to_encoder>\r\n   <picture_fast_update/>\r\n  </to_encoder>\r\n </vc_primitive>\r\n</media_control>\r\n';
// ffmpeg's pal75bars, baresip's picture, has a full white first bar.
const PAL75_BARS = [[235, 128, 128], ...BARS.slice(1)];

// The header of a "VVF1" Buffer, checked, and its I420 planes.
function parse(buf) {
  assert.strictEqual(buf.toString('latin1', 0, 4), 'VVF1');
  assert.strictEqual(buf[4], 1);
  assert.strictEqual(buf.readUInt16LE(6), 0);
  assert.strictEqual(buf.readUInt32LE(28), 0);
  const w = buf.readUInt32LE(8);
  const h = buf.readUInt32LE(12);
  const cw = (w + 1) >> 1;
  const ch = (h + 1) >> 1;
  assert.strictEqual(buf.length, 32 + w * h + 2 * cw * ch);
  return { role: buf[5], w, h, seq: buf.readUInt32LE(16), ts: Number(buf.readBigUInt64LE(20)),
    y: buf.subarray(32, 32 + w * h), u: buf.subarray(32 + w * h, 32 + w * h + cw * ch),
    v: buf.subarray(32 + w * h + cw * ch), cw };
}

// Each bar's mean Y, U and V over the middle half of its columns and rows.
function barsMeans(f) {
  const out = [];
  for (let i = 0; i < 8; i++) {
    const x0 = Math.floor((i * f.w) / 8);
    const x1 = Math.floor(((i + 1) * f.w) / 8);
    const q = Math.floor((x1 - x0) / 4);
    out.push([[f.y, f.w, 1], [f.u, f.cw, 2], [f.v, f.cw, 2]].map(([plane, stride, sub]) => {
      let sum = 0;
      let n = 0;
      const rows = Math.floor(f.h / sub);
      for (let y = Math.floor(rows / 4); y < Math.floor((3 * rows) / 4); y++) {
        for (let x = Math.floor((x0 + q) / sub); x < Math.floor((x1 - q) / sub); x++) { sum += plane[y * stride + x]; n++; }
      }
      return Math.round(sum / n);
    }));
  }
  return out;
}

// Largest distance of any bar's mean Y, U or V from the pattern.
function barsError(f, pattern = BARS) {
  return Math.max(...barsMeans(f).flatMap((m, i) => m.map((v, p) => Math.abs(v - pattern[i][p]))));
}

test('a video call from the agent to baresip: remote and self-view frames, hold and resume with a key-frame INFO', async () => {
  const far = await startBaresipVideo();
  const events = [];
  const logDir = tempDir('video-call-');
  const frames = [];
  core.setVideoFrameCallback((buf) => frames.push({ at: Date.now(), f: parse(buf) }));
  assert.strictEqual(core.initialize({ logDir, localPort: await freePort(), transport: 'udp', videoEnabled: true },
    (t) => events.push(JSON.parse(t))), true);
  const of = (type) => events.filter((e) => e.EventType === type).map((e) => e.Data);
  try {
    const cap = core.getVideoCapability();
    assert.strictEqual(cap.available, true);
    assert.strictEqual(cap.reason, 'no-capture-device-receive-only');
    // Video only in initialize: the registration does not switch it off.
    core.registerAccount({ server: `127.0.0.1:${far.port}`, username: 'agent', password: 'x', transport: 'udp' });
    await new Promise((r) => setTimeout(r, 500));
    const id = core.makeCall({ Number: 'far', Name: 'Far', isVideoCall: true });
    assert.notStrictEqual(id, '');
    await waitFor(() => of('call-connected').length > 0, 10000);
    await waitFor(() => of('video-started').length > 0, 10000);
    assert.strictEqual(of('video-started')[0].rendered, true);
    assert.strictEqual(of('video-started')[0].Direction, 'OUT');
    // The stack's window of the call's incoming video.
    assert.ok(of('video-started')[0].videoWindowId >= 0, JSON.stringify(of('video-started')[0]));

    const since = Date.now();
    await waitFor(() => frames.filter((x) => x.f.role === 0).length >= 10, 15000);
    const remote = frames.filter((x) => x.f.role === 0 && x.at >= since);
    for (const { f } of remote) {
      assert.deepStrictEqual([f.w, f.h], [640, 480]);
    }
    // Decoded H.264 of the bars: close to the pattern.
    const last = remote.at(-1).f;
    assert.ok(barsError(last, PAL75_BARS) <= 12, JSON.stringify(barsMeans(last)));
    // At most one frame per 66 ms was packed: sequences and timestamps (the
    // times the sink's limit was measured on) agree.
    for (let i = 1; i < remote.length; i++) {
      assert.ok(remote[i].f.seq > remote[i - 1].f.seq);
      assert.ok(remote[i].f.ts - remote[i - 1].f.ts >= 66,
        `no two remote frames within 66 ms: ${remote[i - 1].f.ts}, ${remote[i].f.ts}`);
    }
    const span = remote.at(-1).f.ts - remote[0].f.ts;
    assert.ok(remote.at(-1).f.seq - remote[0].f.seq <= span / 66 + 1);

    // The self-view: the colour-bar test source previewed on the in-page
    // preview device.
    const wid = core.testing.startVideoPreview('Colorbar', 'Colorbar generator');
    assert.ok(wid >= 0);
    await waitFor(() => frames.filter((x) => x.f.role === 1).length >= 5, 10000);
    const local = frames.filter((x) => x.f.role === 1);
    assert.deepStrictEqual([local.at(-1).f.w, local.at(-1).f.h], [cap.width, cap.height]);
    assert.ok(barsError(local.at(-1).f) <= 2, `self-view bars error ${barsError(local.at(-1).f)}`);
    for (let i = 1; i < local.length; i++) assert.ok(local[i].f.ts - local[i - 1].f.ts >= 66);
    core.testing.stopVideoPreview('Colorbar', 'Colorbar generator');

    // Hold and resume: the camera state is applied again and, once the call
    // has settled, one INFO with a picture fast update asks the far end for
    // a key frame; its pictures keep coming.
    assert.strictEqual(core.holdCall(id), true);
    await waitFor(() => of('call-hold').length > 0, 10000);
    assert.strictEqual(core.unholdCall(id), true);
    await waitFor(() => of('call-unhold').length > 0, 10000);
    await waitFor(() => of('video-tx-changed').length > 0, 5000);
    assert.deepStrictEqual(of('video-tx-changed')[0], { CallId: of('call-connected')[0].CallId, SessionUuid: '',
      enabled: true, IsVIP: false, VipLevel: 0 });
    const sent = () => logEntries(logDir, 'sip.log', '[RAW-SIP] TX INFO:');
    await waitFor(() => sent().length > 0, 5000);
    const info = sent()[0];
    assert.ok(info.includes('\r\nContent-Type: application/media_control+xml\r\n'), info);
    assert.ok(info.endsWith('\r\n\r\n' + PICTURE_FAST_UPDATE.trimEnd()), info);
    const resumed = Date.now();
    await waitFor(() => frames.some((x) => x.f.role === 0 && x.at > resumed), 5000);

    core.hangupCall(id);
    await waitFor(() => of('call-disconnected').length > 0, 10000);
  } finally {
    core.clearVideoFrameCallback();
    core.shutdown();
    await far.stop();
  }
  const app = logMessages(logDir, 'app.log', 'VideoSink');
  assert.ok(app.some((l) => l.startsWith('Opened remote sink 640x480')), app.join('\n'));
});

test('a video call from baresip answered with video: remote frames reach the callback', async () => {
  const far = await startBaresipVideo();
  const events = [];
  const logDir = tempDir('video-call-in-');
  const frames = [];
  core.setVideoFrameCallback((buf) => frames.push(parse(buf)));
  const port = await freePort();
  assert.strictEqual(core.initialize({ logDir, localPort: port, transport: 'udp', videoEnabled: true },
    (t) => events.push(JSON.parse(t))), true);
  const of = (type) => events.filter((e) => e.EventType === type).map((e) => e.Data);
  try {
    core.registerAccount({ server: `127.0.0.1:${far.port}`, username: 'agent', password: 'x', transport: 'udp' });
    await far.dial(`sip:agent@127.0.0.1:${port}`);
    await waitFor(() => of('incoming-call').length > 0, 10000).catch((e) => {
      throw new Error(`${e.message} for "incoming-call"\n--- baresip\n${far.log()}\n--- sip.log\n${readLog(logDir, 'sip.log')}`);
    });
    const incoming = of('incoming-call')[0];
    assert.strictEqual(incoming.isVideoCall, true);
    assert.strictEqual(core.answerCall(incoming.CallId, true), true);
    await waitFor(() => of('video-started').length > 0, 10000);
    assert.strictEqual(of('video-started')[0].Direction, 'IN');
    await waitFor(() => frames.filter((f) => f.role === 0).length >= 5, 15000);
    const last = frames.filter((f) => f.role === 0).at(-1);
    assert.deepStrictEqual([last.w, last.h], [640, 480]);
    assert.ok(barsError(last, PAL75_BARS) <= 12, JSON.stringify(barsMeans(last)));
    core.hangupCall(incoming.CallId);
    await waitFor(() => of('call-disconnected').length > 0, 10000);
  } finally {
    core.clearVideoFrameCallback();
    core.shutdown();
    await far.stop();
  }
});

// The agent's camera is the test add-on's flat-colour test camera; no
// preview is started by hand: the call's own self-view reaches the callback.
test('a video call with a camera: the self-view comes with the call, paced, and goes with it', async () => {
  const far = await startBaresipVideo();
  const events = [];
  const logDir = tempDir('video-self-');
  const frames = [];
  core.setVideoFrameCallback((buf) => frames.push({ at: Date.now(), f: parse(buf) }));
  assert.strictEqual(core.initialize({ logDir, localPort: await freePort(), transport: 'udp', videoEnabled: true },
    (t) => events.push(JSON.parse(t))), true);
  const of = (type) => events.filter((e) => e.EventType === type).map((e) => e.Data);
  const TEST_CAMERA = [81, 90, 240];
  const flatError = (f) => Math.max(...[f.y, f.u, f.v].map((plane, p) => {
    let worst = 0;
    for (let i = 0; i < plane.length; i += 97) worst = Math.max(worst, Math.abs(plane[i] - TEST_CAMERA[p]));
    return worst;
  }));
  try {
    const camera = core.testing.addTestCamera('Test camera', TEST_CAMERA);
    assert.ok(camera >= 0);
    const cap = core.getVideoCapability();
    assert.strictEqual(cap.canTransmit, true);
    core.registerAccount({ server: `127.0.0.1:${far.port}`, username: 'agent', password: 'x', transport: 'udp' });
    await new Promise((r) => setTimeout(r, 500));
    assert.strictEqual(frames.filter((x) => x.f.role === 1).length, 0, 'no self-view before the call');
    const id = core.makeCall({ Number: 'far', Name: 'Far', isVideoCall: true });
    assert.notStrictEqual(id, '');
    await waitFor(() => of('video-started').length > 0, 10000);
    const started = of('video-started')[0];
    assert.ok(started.videoWindowId >= 0, JSON.stringify(started));

    // Both roles: the remote's bars and the camera's own picture at the
    // configured size, each at most one per 66 ms on the sink's clock.
    await waitFor(() => frames.filter((x) => x.f.role === 1).length >= 8 &&
      frames.filter((x) => x.f.role === 0).length >= 5, 15000);
    const local = frames.filter((x) => x.f.role === 1).map((x) => x.f);
    const remote = frames.filter((x) => x.f.role === 0).map((x) => x.f);
    assert.deepStrictEqual([local.at(-1).w, local.at(-1).h], [cap.width, cap.height]);
    assert.ok(flatError(local.at(-1)) <= 2, `self-view differs from the camera by ${flatError(local.at(-1))}`);
    assert.ok(barsError(remote.at(-1), PAL75_BARS) <= 12, JSON.stringify(barsMeans(remote.at(-1))));
    for (const role of [local, remote]) {
      for (let i = 1; i < role.length; i++) assert.ok(role[i].ts - role[i - 1].ts >= 66, 'paced at 66 ms');
    }

    // The call's end releases the camera: no self-view after it, the
    // preview role cleared, the self-view window and the call's stream
    // window gone.
    core.hangupCall(id);
    await waitFor(() => of('call-disconnected').length > 0, 10000);
    await new Promise((r) => setTimeout(r, 600));  // past the deferred deletion's second release
    const ended = Date.now();
    await new Promise((r) => setTimeout(r, 600));
    assert.strictEqual(frames.filter((x) => x.f.role === 1 && x.at > ended).length, 0, 'self-view after the end');
    assert.deepStrictEqual(core.testing.videoRoleStats(1), { accepted: 0, dropped: 0, delivered: 0, width: 0,
      height: 0 });
  } finally {
    core.clearVideoFrameCallback();
    core.shutdown();
    await far.stop();
  }
  const app = logMessages(logDir, 'app.log', 'VideoSink');
  // The self-view opened on the preview device (a hidden open of the remote
  // device is taken as the preview too), and closed again.
  assert.ok(app.some((l) => /^Opened preview sink \d+x\d+/.test(l) ||
    l.startsWith('Remapped hidden remote open to preview sink')), app.join('\n'));
  assert.ok(app.includes('Closed preview sink'), app.join('\n'));
  const sip = logMessages(logDir, 'sip.log', 'SipManager');
  assert.ok(sip.some((l) => /^Video started for call \[\d+\] callId=.* windowId=\d+$/.test(l)), sip.join('\n'));
});
