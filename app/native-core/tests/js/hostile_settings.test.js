'use strict';
// Hostile configuration objects: numeric settings outside what the stack
// supports, getters that throw, and native exceptions inside exported
// functions. Every case runs the add-on in a child process, so that a crash,
// an abort or a hang shows as that child's result.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const { mainBinary, testBinary } = require('./support');
const { tempDir, logMessages } = require('./engine_support');

// Runs script in a fresh node; its last stdout line is JSON.
function child(script, timeoutMs = 60000) {
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', timeout: timeoutMs, env: { ...process.env, CORE: mainBinary(), TEST_CORE: testBinary() },
  });
  assert.strictEqual(r.signal, null, `child killed by ${r.signal}\n${r.stdout}\n${r.stderr}`);
  assert.strictEqual(r.status, 0, `child exit ${r.status}\n${r.stdout}\n${r.stderr}`);
  const lines = r.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// What the parser makes of a number: a 32-bit integer.
const int32 = (v) => v | 0;

// The start-up settings and their ranges; zeroToo: 0 is accepted besides.
const RANGES = [
  { key: 'localPort', min: 0, max: 65535 },
  { key: 'ecTailLen', min: 0, max: 1000 },
  { key: 'mediaThreadCnt', min: 0, max: 16 },
  { key: 'mediaClockRate', min: 8000, max: 48000 },
  { key: 'mediaSndClockRate', min: 8000, max: 48000, zeroToo: true },
  { key: 'mediaChannelCount', min: 1, max: 2 },
  { key: 'mediaAudioFramePtime', min: 10, max: 100 },
  { key: 'mediaSndAutoCloseTime', min: -1, max: 2 ** 31 - 1 },
  { key: 'mediaQuality', min: 1, max: 10 },
  { key: 'mediaSndRecLatency', min: 0, max: 1000 },
  { key: 'mediaSndPlayLatency', min: 0, max: 1000 },
  { key: 'mediaJbInit', min: -1, max: 10000 },
  { key: 'mediaJbMinPre', min: -1, max: 10000 },
  { key: 'mediaJbMaxPre', min: -1, max: 10000 },
  { key: 'mediaJbMax', min: -1, max: 10000 },
  { key: 'sipLogLevel', min: 0, max: 6 },
];

const HOSTILE = [-1, 0, 1e6, 2 ** 31 - 1, -(2 ** 31), NaN, Infinity, -Infinity, 2 ** 32 + 1];
const valuesFor = (r) => [...HOSTILE, r.min + 0.5, r.min - 1, r.max, r.max + 1];
const accepted = (r, v) => (int32(v) >= r.min && int32(v) <= r.max) || (!!r.zeroToo && int32(v) === 0);
const rangeText = (r) => `${r.zeroToo ? '0 or ' : ''}${r.min}..${r.max}`;

// Starts and stops the engine once per value of one key; prints the results
// and the child's peak resident memory.
const startEach = (logDir, key, values) => `
  const core = require(process.env.CORE);
  const values = ${JSON.stringify(values.map(String))}.map(Number);
  const results = [];
  for (const v of values) {
    results.push(core.initialize({ logDir: ${JSON.stringify(logDir)}, localPort: 0, transport: 'udp', [${JSON.stringify(key)}]: v }, () => {}));
    if (!core.shutdown()) throw new Error('shutdown failed');
  }
  console.log(JSON.stringify({ results, maxRssKb: process.resourceUsage().maxRSS }));`;

test('every numeric start-up setting outside its range is refused by name, with no crash and little memory', () => {
  for (const r of RANGES) {
    // The port cases bind nothing fixed: only 0 (any port) may start.
    const values = valuesFor(r).filter((v) => r.key !== 'localPort' || !accepted(r, v) || int32(v) === 0);
    const logDir = tempDir('hostile-start-');
    const out = child(startEach(logDir, r.key, values));
    assert.deepStrictEqual(out.results, values.map((v) => accepted(r, v)), r.key);
    assert.ok(out.maxRssKb < 160 * 1024, `${r.key}: peak ${out.maxRssKb} KiB`);
    const failures = logMessages(logDir, 'sip.log', 'SipManager').filter((m) => m.startsWith('PJSIP initialization failed: '));
    const expected = values.filter((v) => !accepted(r, v)).map((v) =>
      `PJSIP initialization failed: Setting out of range: ${r.key}=${int32(v)} (supported: ${rangeText(r)})`);
    assert.deepStrictEqual(failures, expected, r.key);
  }
});

test('optional settings that are not given, and a canceller that is off, are not checked', () => {
  const logDir = tempDir('hostile-skip-');
  const out = child(`
    const core = require(process.env.CORE);
    const results = [];
    for (const cfg of [{}, { echoCancel: false, ecTailLen: -1 }, { mediaSndClockRate: 0, mediaThreadCnt: 16, mediaJbMax: -1 }]) {
      results.push(core.initialize({ logDir: ${JSON.stringify(logDir)}, localPort: 0, transport: 'udp', ...cfg }, () => {}));
      core.shutdown();
    }
    console.log(JSON.stringify({ results }));`);
  assert.deepStrictEqual(out.results, [true, true, true]);
});

test('numeric settings with a clamp of their own, or read by nothing at start-up, never stop it', () => {
  const keys = ['port', 'speakerVolume', 'incomingRingVolume', 'registrationTimeout', 'reRegistrationInterval', 'srtpUse',
    'videoFps', 'videoWidth', 'videoHeight', 'microphoneTxLevel'];
  const logDir = tempDir('hostile-clamped-');
  for (const key of keys) {
    const values = [...HOSTILE, 0.5];
    const out = child(startEach(logDir, key, values));
    assert.deepStrictEqual(out.results, values.map(() => true), key);
    assert.ok(out.maxRssKb < 160 * 1024, `${key}: peak ${out.maxRssKb} KiB`);
  }
});

test('registerAccount refuses account settings outside their range by name', () => {
  const logDir = tempDir('hostile-reg-');
  const cases = [
    [{ registrationTimeout: -1 }, 'registrationTimeout=-1 (supported: 0..2147483647)'],
    [{ registrationTimeout: -(2 ** 31) }, 'registrationTimeout=-2147483648 (supported: 0..2147483647)'],
    [{ reRegistrationInterval: -5 }, 'reRegistrationInterval=-5 (supported: 0..2147483647)'],
    [{ srtpUse: 3 }, 'srtpUse=3 (supported: 0..2)'],
    [{ srtpUse: -1 }, 'srtpUse=-1 (supported: 0..2)'],
  ];
  const out = child(`
    const core = require(process.env.CORE);
    if (!core.initialize({ logDir: ${JSON.stringify(logDir)}, localPort: 0, transport: 'udp' }, () => {})) throw new Error('start');
    const results = ${JSON.stringify(cases.map((c) => c[0]))}.map((p) =>
      core.registerAccount({ server: '127.0.0.1:9', username: '1001', password: 'pw', transport: 'udp', ...p }));
    core.shutdown();
    console.log(JSON.stringify({ results }));`);
  assert.deepStrictEqual(out.results, cases.map(() => false));
  const failures = logMessages(logDir, 'sip.log', 'SipManager').filter((m) => m.startsWith('SIP registration failed: '));
  assert.deepStrictEqual(failures, cases.map((c) => `SIP registration failed: Setting out of range: ${c[1]}`));
});

test('a getter that throws stops initialize and registerAccount; nothing is started on the defaults', () => {
  // The throwing key: first of the record, in the middle, a logger option,
  // a database key.
  for (const key of ['server', 'mediaClockRate', 'logDir', 'dbPath']) {
    const logDir = tempDir('hostile-getter-');
    const out = child(`
      const core = require(process.env.CORE);
      const bad = { localPort: 0, transport: 'udp' };
      Object.defineProperty(bad, ${JSON.stringify(key)}, { get() { throw new Error('boom ' + ${JSON.stringify(key)}); } });
      let thrown = null;
      try { core.initialize(bad, () => {}); } catch (e) { thrown = e.message; }
      const next = core.initialize({ logDir: ${JSON.stringify(logDir)}, localPort: 0, transport: 'udp' }, () => {});
      const acct = { server: '127.0.0.1:9', transport: 'udp' };
      Object.defineProperty(acct, 'username', { get() { throw new Error('boom username'); } });
      let regThrown = null;
      try { core.registerAccount(acct); } catch (e) { regThrown = e.message; }
      const down = core.shutdown();
      console.log(JSON.stringify({ thrown, next, regThrown, down }));`, 20000);
    assert.deepStrictEqual(out, { thrown: `boom ${key}`, next: true, regThrown: 'boom username', down: true }, key);
    const sip = logMessages(logDir, 'sip.log', 'SipManager');
    // The good start was the first one: the throwing call started nothing.
    assert.ok(sip.includes('SIP Manager initialized successfully'), key);
    assert.ok(!sip.includes('Already initialized'), key);
    const bridge = logMessages(logDir, 'native-bridge.log', 'NativeBridge');
    assert.ok(!bridge.some((m) => m.startsWith('RegisterAccount called')), key);
  }
});

test('a native exception inside an exported function becomes its empty result and an ERROR line', () => {
  // The result type of each exported function decides its empty value:
  // false for a Boolean, "" for a string, undefined otherwise.
  const booleans = ['initialize', 'shutdown', 'registerAccount', 'answerCall', 'rejectCall', 'hangupCall', 'holdCall',
    'unholdCall', 'muteCall', 'unmuteCall', 'sendDTMF', 'blindTransfer', 'attendedTransfer', 'completeTransfer',
    'cancelTransfer', 'startConference', 'mergeCalls', 'switchBargeMode', 'disconnectBarge', 'stopLiveListen',
    'setAudioDevice', 'setAudioVolume', 'setMicrophoneTxLevel', 'resetMicrophoneTxLevel', 'applyPreferredAudioDevices',
    'setVideoEnabled', 'setVideoFrameCallback', 'clearVideoFrameCallback', 'parkCall', 'isRegistered', 'initDatabase',
    'addBuddy', 'removeBuddy', 'handleGuiMessage'];
  const strings = ['makeCall', 'bargeIn', 'liveListen', 'retrieveParkedCall', 'getStateSnapshot', 'getExtension'];
  const emptyOf = (name) => (booleans.includes(name) ? false : strings.includes(name) ? '' : 'undefined');
  const kinds = ['bad_alloc', 'system_error', 'runtime_error', 'int'];
  const logDir = tempDir('hostile-native-');
  const out = child(`
    const { testing } = require(process.env.TEST_CORE);
    testing.loggerState({ logDir: ${JSON.stringify(logDir)} });
    const attached = testing.exportTable().filter((row) => row[1]).map((row) => row[0]);
    const results = {};
    for (const name of attached)
      results[name] = ${JSON.stringify(kinds)}.map((k) => { const r = testing.throwingExport(name, k)(); return r === undefined ? 'undefined' : r; });
    console.log(JSON.stringify({ results }));`);
  assert.ok(Object.keys(out.results).includes('initialize'));
  for (const [name, results] of Object.entries(out.results))
    assert.deepStrictEqual(results, kinds.map(() => emptyOf(name)), name);
  const errors = logMessages(logDir, 'native-bridge.log', 'NativeBridge').filter((m) => m.startsWith('getExtension failed: '));
  assert.deepStrictEqual(errors, ['getExtension failed: std::bad_alloc', 'getExtension failed: thread: Resource temporarily unavailable',
    'getExtension failed: speex_resampler_init failed', 'getExtension failed: unknown error']);
});
