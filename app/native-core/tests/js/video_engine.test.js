'use strict';
// The engine's video start-up through the real add-on: the in-page video
// device registered with the stack, the device choice (the colour-bar test
// source is no camera), the preflight and what getVideoCapability and
// getVideoDevices report, with video switched off and on. This machine has no
// camera.
const test = require('node:test');
const assert = require('node:assert');
const { tempDir, logMessages, freePort } = require('./engine_support');
const { mainBinary } = require('./support');

const core = require(mainBinary());

async function start(extra) {
  const logDir = tempDir('video-engine-');
  const ok = core.initialize({ logDir, localPort: await freePort(), transport: 'udp', ...extra }, () => {});
  assert.strictEqual(ok, true);
  return logDir;
}

test('video switched off: nothing is scanned and the reason says so', async () => {
  const logDir = await start({ videoEnabled: false, videoWidth: 320, videoHeight: 240, videoFps: 15 });
  try {
    assert.deepStrictEqual(core.getVideoCapability(), {
      configEnabled: false, available: false, canTransmit: false, codecCount: core.getVideoCapability().codecCount,
      deviceCount: 0, activeCodec: core.getVideoCapability().activeCodec, reason: 'disabled-by-config',
      width: 320, height: 240, fps: 15,
    });
    assert.deepStrictEqual(Object.keys(core.getVideoCapability()),
      ['configEnabled', 'available', 'canTransmit', 'codecCount', 'deviceCount', 'activeCodec', 'reason',
        'width', 'height', 'fps']);
    assert.deepStrictEqual(core.getVideoDevices('ignored', 1), { devices: [], available: false, reason: 'disabled-by-config' });
  } finally {
    core.shutdown();
  }
  const sip = logMessages(logDir, 'sip.log', 'SipManager');
  assert.ok(sip.includes('Video disabled in config — skipping video device enumeration'));
  assert.ok(!sip.some((l) => l.startsWith('Video devices available')));
  assert.ok(!logMessages(logDir, 'app.log', 'VideoSink').some((l) => l.includes('registered with pjmedia')));
});

test('video switched on without a camera: the in-page devices render, video is receive-only at best', async () => {
  for (let round = 0; round < 2; round++) {  // a restarted engine registers the device again
    const logDir = await start({ videoEnabled: true, videoWidth: 1280, videoHeight: 720, videoFps: 25 });
    let cap;
    let devs;
    try {
      cap = core.getVideoCapability();
      devs = core.getVideoDevices();
    } finally {
      core.shutdown();
    }
    const sip = logMessages(logDir, 'sip.log', 'SipManager');
    const sink = logMessages(logDir, 'app.log', 'VideoSink');
    assert.ok(sink.includes('Valto UI video sink registered with pjmedia'), sink.join('\n'));
    assert.ok(sink.includes('Valto UI video sink factory destroyed'), 'the stack shutdown ends the driver');
    // The colour-bar source is listed by the stack but is no camera.
    assert.ok(sip.some((l) => /^ {2}Video device \[\d+\]: Colorbar generator driver=Colorbar dir=1$/.test(l)), sip.join('\n'));
    const render = sip.find((l) => l.startsWith('Default video render: '));
    assert.match(render, /^Default video render: \[\d+\] Valto UI video \(ValtoUI\)$/);
    assert.ok(sip.some((l) => /^Self-view render: \[\d+\]$/.test(l)));
    assert.ok(sip.includes('No real system camera found (Colorbar-only or empty list)'));
    assert.deepStrictEqual(devs.devices, []);
    assert.strictEqual(cap.configEnabled, true);
    assert.strictEqual(cap.deviceCount, 0);
    assert.strictEqual(cap.canTransmit, false);
    assert.deepStrictEqual([cap.width, cap.height, cap.fps], [1280, 720, 25]);
    if (cap.codecCount === 0) {
      assert.strictEqual(cap.reason, 'no-video-codec');
      assert.strictEqual(cap.available, false);
      assert.ok(sip.includes('Video enabled but no video codec could be activated (OpenH264 missing or unsupported) — calls stay audio-only'));
    } else {
      assert.strictEqual(cap.reason, 'no-capture-device-receive-only');
      assert.strictEqual(cap.available, true);
      const renderId = render.match(/\[(\d+)\]/)[1];
      assert.ok(sip.some((l) => l.startsWith(`Video preflight OK: codec=${cap.activeCodec} codecs=${cap.codecCount} cameras=0 captureDev=-3 renderDev=${renderId} previewDev=`)
        && l.endsWith(' geometry=1280x720@25 (no-capture-device-receive-only)')), sip.join('\n'));
    }
    assert.deepStrictEqual({ available: devs.available, reason: devs.reason }, { available: cap.available, reason: cap.reason });
  }
});
