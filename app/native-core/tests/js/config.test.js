'use strict';
// parseSipConfig through the test add-on, which returns the record as JSON.
const test = require('node:test');
const assert = require('node:assert');
const { loadTestAddon } = require('./support');

const { testing } = loadTestAddon();
const parse = (obj) => JSON.parse(testing.parseSipConfig(obj));

const DEFAULTS = {
  server: '', port: 5060, username: '', password: '', transport: 'tcp', proxy: '', domain: '',
  localPort: 5088, registrationTimeout: 180, reRegistrationInterval: 120,
  echoCancel: true, ecTailLen: 20, echoCanceller: 'webrtc_aec3', vad: true,
  microphoneDevice: '', speakerDevice: '', speakerVolume: 100,
  microphoneTxLevelOverride: false, microphoneTxLevel: 1,
  localCallRecordingEnabled: false, localCallRecordingDir: '',
  mediaThreadCnt: 1, mediaThreadCntGiven: false, mediaClockRate: 8000,
  mediaSndClockRate: 0, mediaSndClockRateGiven: false,
  mediaSndUseSwClock: true, mediaSndUseSwClockGiven: false,
  mediaChannelCount: 1, mediaAudioFramePtime: 20,
  mediaSndAutoCloseTime: -1, mediaSndAutoCloseTimeGiven: false,
  mediaQuality: -1, mediaQualityGiven: false,
  mediaSndRecLatency: 0, mediaSndRecLatencyGiven: false,
  mediaSndPlayLatency: 0, mediaSndPlayLatencyGiven: false,
  mediaJbInit: -1, mediaJbInitGiven: false, mediaJbMinPre: -1, mediaJbMinPreGiven: false,
  mediaJbMaxPre: -1, mediaJbMaxPreGiven: false, mediaJbMax: -1, mediaJbMaxGiven: false,
  autoAnswer: false, singleCallMode: false, iceEnabled: false, srtpUse: 0, displayName: '', sipLogLevel: 5,
  incomingRingEnabled: true, incomingRingSource: 'builtin', incomingRingCustomFilePath: '',
  incomingRingBuiltinProfile: 'north-american', incomingRingVolume: 100, incomingRingFallback: 'builtin',
  incomingRingValidateAtStartup: true,
  videoEnabled: false, preferredVideoCodec: 'H264', videoFps: 30, videoWidth: 640, videoHeight: 480,
};

const GIVEN = ['mediaThreadCnt', 'mediaSndClockRate', 'mediaSndUseSwClock', 'mediaSndAutoCloseTime', 'mediaQuality',
  'mediaSndRecLatency', 'mediaSndPlayLatency', 'mediaJbInit', 'mediaJbMinPre', 'mediaJbMaxPre', 'mediaJbMax'];
const DERIVED = ['microphoneTxLevelOverride', 'microphoneTxLevel', 'preferredVideoCodec', 'videoFps', 'videoWidth',
  'videoHeight'];
const plainKeys = Object.keys(DEFAULTS).filter((k) => !k.endsWith('Given') && !DERIVED.includes(k));

test('an empty object gives the defaults, flags false', () => {
  assert.deepStrictEqual(parse({}), DEFAULTS);
  assert.deepStrictEqual(Object.keys(parse({})), Object.keys(DEFAULTS));
});

test('every key is read with its own type and ignored with any other', () => {
  const own = { number: 77, boolean: null, string: 'v\u00e4lue "q"' };
  const wrong = [null, undefined, '12', 12, true, false, {}, []];
  for (const key of plainKeys) {
    const type = typeof DEFAULTS[key];
    const value = type === 'boolean' ? !DEFAULTS[key] : own[type];
    const expected = { ...DEFAULTS, [key]: value };
    if (GIVEN.includes(key)) expected[`${key}Given`] = true;
    assert.deepStrictEqual(parse({ [key]: value }), expected, key);
    for (const w of wrong) {
      if (typeof w === type) continue;
      assert.deepStrictEqual(parse({ [key]: w }), DEFAULTS, `${key} = ${JSON.stringify(w)}`);
    }
  }
});

test('value rules', () => {
  const cases = [
    // [input, expected changes]
    [{ microphoneTxLevel: 4 }, { microphoneTxLevel: 4, microphoneTxLevelOverride: true }],
    [{ microphoneTxLevel: 1 }, { microphoneTxLevel: 1, microphoneTxLevelOverride: true }],
    [{ microphoneTxLevel: 2.5 }, { microphoneTxLevel: 2.5, microphoneTxLevelOverride: true }],
    [{ microphoneTxLevel: 4.01 }, {}],
    [{ microphoneTxLevel: 0.5 }, {}],
    [{ microphoneTxLevel: 0 }, {}],
    [{ microphoneTxLevel: NaN }, {}],
    [{ microphoneTxLevel: '2' }, {}],
    [{ preferredVideoCodec: 'h264' }, {}],
    [{ preferredVideoCodec: 'VP9' }, { preferredVideoCodec: 'VP9' }],
    [{ preferredVideoCodec: 'VP8' }, { preferredVideoCodec: 'VP8' }],
    [{ preferredVideoCodec: 'AV1' }, {}],
    [{ preferredVideoCodec: 8 }, {}],
    [{ videoFps: 0 }, { videoFps: 1 }],
    [{ videoFps: 120 }, { videoFps: 60 }],
    [{ videoFps: 25 }, { videoFps: 25 }],
    [{ videoWidth: 4096 }, { videoWidth: 1920 }],
    [{ videoWidth: 100 }, { videoWidth: 160 }],
    [{ videoHeight: -5 }, { videoHeight: 120 }],
    [{ videoHeight: 2000 }, { videoHeight: 1080 }],
    [{ videoHeight: '720' }, {}],
    [{ mediaQuality: 5 }, { mediaQuality: 5, mediaQualityGiven: true }],
    [{ mediaQuality: '5' }, {}],
    [{ mediaSndUseSwClock: false }, { mediaSndUseSwClock: false, mediaSndUseSwClockGiven: true }],
    [{ mediaSndUseSwClock: 0 }, {}],
    [{ mediaJbMax: -1 }, { mediaJbMaxGiven: true }],
    [{ autoAnswer: 1 }, {}],
    [{ transport: 'udp' }, { transport: 'udp' }],
    // Numbers become 32-bit integers: fraction dropped, not finite → 0, low 32 bits kept.
    [{ port: 7.9 }, { port: 7 }],
    [{ port: -1.5 }, { port: -1 }],
    [{ port: NaN }, { port: 0 }],
    [{ port: Infinity }, { port: 0 }],
    [{ port: 2 ** 32 + 5 }, { port: 5 }],
    [{ port: 2 ** 31 }, { port: -(2 ** 31) }],
    [{ port: 'abc' }, {}],
    [{ username: '' }, {}],
    [{ username: 'j\u00fcrgen' }, { username: 'j\u00fcrgen' }],
  ];
  for (const [input, changes] of cases) {
    assert.deepStrictEqual(parse(input), { ...DEFAULTS, ...changes }, JSON.stringify(input));
  }
});

test('inherited properties and functions are read like own properties', () => {
  const inherited = Object.create({ server: 'proto.example', localPort: 5099 });
  assert.deepStrictEqual(parse(inherited), { ...DEFAULTS, server: 'proto.example', localPort: 5099 });
  const fn = () => {};
  fn.domain = 'fn.example';
  assert.deepStrictEqual(parse(fn), { ...DEFAULTS, domain: 'fn.example' });
  assert.deepStrictEqual(parse({ unknownKey: 1, videoEnabled: true }), { ...DEFAULTS, videoEnabled: true });
});
