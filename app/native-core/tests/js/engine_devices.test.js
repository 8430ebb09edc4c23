'use strict';
// Sound devices through the real add-on under a test ALSA configuration
// (file- and null-backed PCMs, no sound hardware): listing per direction,
// selection by id and by remembered name, volumes and microphone gain with
// their events, the null-device path, the monitor's lost/restored reports and
// what the monitor's device checks write to the log.
const fs = require('fs');
const path = require('path');
const { tempDir, logMessages } = require('./engine_support');

// ALSA reads its configuration at first use: point it at ours before loading.
const alsaDir = tempDir('engine-alsa-');
const alsaConf = path.join(alsaDir, 'asound.conf');
// Two-way "default" and "headset", a playback-only "deskspeaker" and a
// capture-only "deskmic". ALSA complains about "gonecard" (its card is
// missing) whenever the devices are looked up.
const PLAYBACK_ONLY = `
pcm.deskspeaker { type asym playback.pcm "deskfile" hint { show on description "Desk speaker" } }
pcm.deskfile { type file slave.pcm "nullsink" file "${alsaDir}/desk.raw" format "raw" }
pcm.speaker { type file slave.pcm "nullsink" file "${alsaDir}/played.raw" format "raw" }
pcm.mic { type file slave.pcm "nullsink" file "/dev/null" infile "/dev/zero" format "raw" }
pcm.gonecard { type plug slave.pcm { @func concat strings [ "hw:" { @func card_id card 29 } ] }
  hint { show on description "Unplugged card" } }
pcm.nullsink { type null }
ctl.!default { type hw card 77 }
`;
const WITH_DEVICES = `
pcm.!default { type asym playback.pcm "speaker" capture.pcm "mic" hint { show on description "Test default" } }
pcm.headset { type asym playback.pcm "speaker" capture.pcm "mic" hint { show on description "USB headset" } }
${PLAYBACK_ONLY}
pcm.deskmic { type asym capture.pcm "mic" hint { show on description "Desk microphone" } }
`;
const NO_DEVICES = 'pcm.nullsink { type null }\nctl.!default { type hw card 77 }\n';
let writes = 0;
function writeAlsa(text) {
  fs.writeFileSync(alsaConf, text);
  const later = new Date(Date.now() + 1000 * ++writes);  // a new mtime makes ALSA reload
  fs.utimesSync(alsaConf, later, later);
}
writeAlsa(WITH_DEVICES);
process.env.ALSA_CONFIG_PATH = alsaConf;

const test = require('node:test');
const assert = require('node:assert');
const { mainBinary, waitFor, settle } = require('./support');

const core = require(mainBinary());
const events = [];
const onEvent = (text) => events.push(JSON.parse(text));
// The Data of the delivered events of one type (all events are dropped).
const take = async (type) => {
  await settle();
  const got = events.filter((e) => e.EventType === type).map((e) => e.Data);
  events.length = 0;
  return got;
};

test('devices are listed per direction and selected by id', async () => {
  const logDir = tempDir('engine-dev-');
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp' }, onEvent), true);
  try {
    const list = core.getAudioDevices();
    assert.deepStrictEqual(list.devices.map((d) => `${d.id}/${d.type}/${d.name}/${d.driver}`), [
      '0/input/default/ALSA', '0/output/default/ALSA', '1/input/headset/ALSA', '1/output/headset/ALSA',
      '2/output/deskspeaker/ALSA', '3/input/deskmic/ALSA']);
    assert.deepStrictEqual(Object.keys(list), ['devices', 'activeCaptureDeviceId', 'activePlaybackDeviceId',
      'activeCaptureDeviceName', 'activePlaybackDeviceName', 'activeDeviceId', 'speakerVolume',
      'microphoneTxLevelOverride', 'microphoneTxLevel', 'audioSubsystem']);
    assert.strictEqual(list.activeCaptureDeviceId, -1);
    assert.strictEqual(list.activePlaybackDeviceId, -2);
    assert.deepStrictEqual(list.audioSubsystem, { backend: 'alsa', routing: 'n/a', healthy: true, message: null });
    await take();

    const cases = [
      { args: ['input', '1'], ok: true, event: { type: 'input', deviceId: '1', deviceName: 'headset' } },
      { args: [{ DeviceID: '2' }], ok: true, event: { type: 'output', deviceId: '2', deviceName: 'deskspeaker' } },
      // A string device id is read whatever the first argument is, and the
      // object form is then not read.
      { args: [undefined, '1'], ok: true, event: { type: 'output', deviceId: '1', deviceName: 'headset' } },
      { args: [{ Type: 'input', DeviceID: '3' }, '2'], ok: true,
        event: { type: 'output', deviceId: '2', deviceName: 'deskspeaker' } },
      { args: ['output', 'abc'], ok: false },
      { args: ['output', '7'], ok: false },
      { args: ['input', '2'], ok: false },
      { args: ['output', '3'], ok: false },
      { args: ['input', 3], ok: true, event: { type: 'input', deviceId: '', deviceName: '' } },
      { args: ['input', '1'], ok: true, event: { type: 'input', deviceId: '1', deviceName: 'headset' } },
    ];
    for (const c of cases) {
      assert.strictEqual(core.setAudioDevice(...c.args), c.ok, JSON.stringify(c.args));
      assert.deepStrictEqual(await take('audio-device-changed'), c.ok ? [c.event] : [], JSON.stringify(c.args));
    }
    const after = core.getAudioDevices();
    assert.strictEqual(after.activeCaptureDeviceId, 1);
    assert.strictEqual(after.activeCaptureDeviceName, 'headset');
    assert.strictEqual(after.activePlaybackDeviceId, 2);
    assert.strictEqual(after.activeDeviceId, 2);
    assert.strictEqual(after.activePlaybackDeviceName, 'deskspeaker');
    const sip = logMessages(logDir, 'sip.log', 'SipManager');
    assert.ok(sip.includes('Error resolving output device abc: invalid stoi argument'));
    assert.ok(sip.includes('Switched input device to: headset'));
    assert.ok(sip.includes('setAudioDevice: device 2 has no capture channels'));
    assert.ok(sip.includes('setAudioDevice: device 3 has no playback channels'));
  } finally {
    assert.strictEqual(core.shutdown(), true);
  }
});

test('remembered devices are found by name; volumes and gain report their events', async () => {
  const logDir = tempDir('engine-pref-');
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', microphoneDevice: 'HEAD',
    speakerDevice: 'gone' }, onEvent), true);
  try {
    assert.strictEqual(core.applyPreferredAudioDevices(), true);
    const list = core.getAudioDevices();
    assert.strictEqual(list.activeCaptureDeviceName, 'headset');
    assert.strictEqual(list.activePlaybackDeviceId, -2);
    assert.ok(logMessages(logDir, 'sip.log', 'SipManager').includes("Saved speaker 'gone' not found — using System Default"));

    // The test PCMs have no mixer: refused while the device is open, stored
    // (and reported) once the idle device has closed.
    await take();
    assert.strictEqual(core.setAudioVolume('output', 150), false);
    assert.deepStrictEqual(await take('audio-volume-changed'), []);
    assert.ok(logMessages(logDir, 'sip.log', 'SipManager').some((m) =>
      m.startsWith('setAudioVolume(output,100) unsupported on this device: ')));
    let stored = false;
    for (let i = 0; i < 60 && !stored; i++) {
      await new Promise((r) => setTimeout(r, 100));
      stored = core.setAudioVolume('output', 60);
    }
    assert.strictEqual(stored, true);
    assert.deepStrictEqual(await take('audio-volume-changed'), [{ type: 'output', level: 60 }]);
    assert.strictEqual(core.setAudioVolume('input', -5), true);
    assert.strictEqual(core.setAudioVolume(), true);
    assert.deepStrictEqual(await take('audio-volume-changed'), [{ type: 'input', level: 0 }, { type: 'output', level: 100 }]);
    assert.strictEqual(core.setAudioVolume('output', 60), true);
    assert.strictEqual(core.getAudioDevices().speakerVolume, 60);
    await take();

    for (const bad of [0.5, 4.5, '2', NaN, undefined]) assert.strictEqual(core.setMicrophoneTxLevel(bad), false, String(bad));
    assert.deepStrictEqual(await take('audio-tx-level-changed'), []);
    assert.strictEqual(core.setMicrophoneTxLevel(2.5), true);
    assert.deepStrictEqual(await take('audio-tx-level-changed'), [{ type: 'input', level: 2.5 }]);
    let now = core.getAudioDevices();
    assert.strictEqual(now.microphoneTxLevelOverride, true);
    assert.strictEqual(now.microphoneTxLevel, 2.5);
    assert.strictEqual(core.resetMicrophoneTxLevel(), true);
    assert.deepStrictEqual(await take('audio-tx-level-changed'), [{ type: 'input', level: 1, reset: true }]);
    now = core.getAudioDevices();
    assert.strictEqual(now.microphoneTxLevelOverride, false);
    assert.strictEqual(now.microphoneTxLevel, null);
  } finally {
    assert.strictEqual(core.shutdown(), true);
  }
});

test('without devices the null device is used; the monitor reports restored and lost', async () => {
  const logDir = tempDir('engine-null-');
  writeAlsa(NO_DEVICES);
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp' }, onEvent), true);
  try {
    const list = core.getAudioDevices();
    assert.deepStrictEqual(list.devices, []);
    assert.deepStrictEqual(list.audioSubsystem, { backend: 'alsa', routing: 'n/a', healthy: false,
      message: 'No audio hardware detected — calls will work without audio' });
    const sip = logMessages(logDir, 'sip.log', 'SipManager');
    assert.ok(sip.includes('Audio devices available: 0'));
    assert.ok(sip.includes('Null sound device activated — calls will work without audio hardware'));
    await take();

    writeAlsa(WITH_DEVICES);
    await waitFor(() => events.some((e) => e.EventType === 'audio-device-changed'), 8000);
    assert.deepStrictEqual(await take('audio-device-changed'), [{ event: 'restored', hasInput: 'true', hasOutput: 'true' }]);
    assert.strictEqual(core.getAudioDevices().audioSubsystem.healthy, true);

    writeAlsa(NO_DEVICES);
    await waitFor(() => events.some((e) => e.EventType === 'audio-device-changed'), 8000);
    assert.deepStrictEqual(await take('audio-device-changed'), [{ event: 'lost', hasInput: 'false', hasOutput: 'false' }]);
    assert.strictEqual(core.getAudioDevices().audioSubsystem.healthy, false);
  } finally {
    assert.strictEqual(core.shutdown(), true);
    writeAlsa(WITH_DEVICES);
  }
});

// ALSA's own messages in any of the log files.
const alsaLines = (logDir) => fs.readdirSync(logDir).flatMap((day) => fs.readdirSync(path.join(logDir, day))
  .flatMap((f) => fs.readFileSync(path.join(logDir, day, f), 'utf8').split('\n')))
  .filter((l) => /alsa \S+: .*\[\w+\.c:\d+\]/.test(l)).length;
const periods = (n) => new Promise((r) => setTimeout(r, n * 3000 + 500));

test('capture devices unplugged and plugged back in are lost and restored; quiet checks log nothing', async () => {
  const logDir = tempDir('engine-oneway-');
  writeAlsa(WITH_DEVICES);
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp' }, onEvent), true);
  try {
    assert.strictEqual(core.getAudioDevices().audioSubsystem.healthy, true);
    await take();
    const atStart = alsaLines(logDir);
    assert.ok(atStart > 0, 'the first look-up shows what ALSA said');
    await periods(2);
    assert.strictEqual(alsaLines(logDir), atStart, 'checks that find nothing changed log nothing of ALSA');
    writeAlsa(WITH_DEVICES);  // looked up again, with the same result
    await periods(1);
    assert.strictEqual(alsaLines(logDir), atStart);
    assert.deepStrictEqual(await take('audio-device-changed'), []);

    writeAlsa(PLAYBACK_ONLY);
    await waitFor(() => events.some((e) => e.EventType === 'audio-device-changed'), 8000);
    assert.deepStrictEqual(await take('audio-device-changed'), [{ event: 'lost', hasInput: 'false', hasOutput: 'true' }]);
    assert.deepStrictEqual(core.getAudioDevices().devices.map((d) => `${d.type}/${d.name}`), ['output/deskspeaker']);
    assert.strictEqual(core.getAudioDevices().audioSubsystem.healthy, false);
    assert.ok(alsaLines(logDir) > atStart, 'a change shows what ALSA said');

    writeAlsa(WITH_DEVICES);
    await waitFor(() => events.some((e) => e.EventType === 'audio-device-changed'), 8000);
    assert.deepStrictEqual(await take('audio-device-changed'), [{ event: 'restored', hasInput: 'true', hasOutput: 'true' }]);
    assert.strictEqual(core.getAudioDevices().audioSubsystem.healthy, true);
  } finally {
    assert.strictEqual(core.shutdown(), true);
  }
});
