'use strict';
// A media frame of 1000 s: the clock's next tick is always far away, and no
// JavaScript call may wait for it. Run in a child process, bounded in time.
const test = require('node:test');
const assert = require('node:assert');
const { runChild } = require('./support');
const { tempDir } = require('./engine_support');

test('initialize, device calls and shutdown return promptly with mediaAudioFramePtime 1e6', () => {
  const logDir = tempDir('media-clock-');
  const r = runChild(`
    const core = require(process.env.TEST_ADDON);
    const t0 = Date.now();
    const ok = core.initialize({ logDir: ${JSON.stringify(logDir)}, localPort: 0, transport: 'udp',
      mediaAudioFramePtime: 1e6 }, () => {});
    const devices = core.getAudioDevices();
    const down = core.shutdown();
    console.log(JSON.stringify({ ok, devices: Array.isArray(devices.devices), down, ms: Date.now() - t0 }));
  `, 20000);
  assert.strictEqual(r.signal, null, `hung: killed after ${r.ms} ms`);
  assert.strictEqual(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.strictEqual(out.devices, true);
  assert.strictEqual(out.down, true);
  assert.ok(out.ms < 10000, `took ${out.ms} ms`);
});
