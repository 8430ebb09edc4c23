'use strict';
// The SIP stack's media lines go through the stack's own log writer, like its
// signalling lines: into sip.log as "SIPLog" at the stack's levels, never
// into app.log.
const fs = require('fs');
const path = require('path');
const { tempDir, readLog } = require('./engine_support');

// A file-backed sound device, so that a device really opens (no hardware).
const alsaDir = tempDir('sipstack-log-alsa-');
fs.writeFileSync(path.join(alsaDir, 'asound.conf'), `
pcm.!default { type asym playback.pcm "speaker" capture.pcm "mic" hint { show on description "Test default" } }
pcm.speaker { type file slave.pcm "nullsink" file "${alsaDir}/played.raw" format "raw" }
pcm.mic { type file slave.pcm "nullsink" file "/dev/null" infile "/dev/zero" format "raw" }
pcm.nullsink { type null }
ctl.!default { type hw card 77 }
`);
process.env.ALSA_CONFIG_PATH = path.join(alsaDir, 'asound.conf');

const test = require('node:test');
const assert = require('node:assert');
const { mainBinary } = require('./support');

const core = require(mainBinary());

test('a sound-device line of the stack reaches sip.log through its writer, at its level', () => {
  const cases = [
    { sipLogLevel: 5, inSipLog: true },
    { sipLogLevel: 2, inSipLog: false },  // an info line, filtered by the stack's level
  ];
  for (const c of cases) {
    const logDir = tempDir('sipstack-log-');
    assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', sipLogLevel: c.sipLogLevel },
      () => {}), true);
    try {
      assert.strictEqual(core.setAudioDevice('input', '0'), true);
    } finally {
      assert.strictEqual(core.shutdown(), true);
    }
    const opened = readLog(logDir, 'sip.log').split('\n').filter((l) => l.includes('sound device opened'));
    if (c.inSipLog) {
      assert.strictEqual(opened.length >= 1, true, JSON.stringify(c));
      assert.match(opened[0], / INFO +SIPLog - .*sound device opened: capture 'default', playback 'default'/);
    } else {
      assert.deepStrictEqual(opened, [], JSON.stringify(c));
    }
    assert.doesNotMatch(readLog(logDir, 'app.log'), /sound device|sipstack\./, JSON.stringify(c));
  }
});
