'use strict';
// Engine start and stop through the real add-on: initialize/shutdown twice in
// one process, start-up failures, the echo-canceller choice in the log, the
// database step, and a process that ends by itself after shutdown or after a
// failed start.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const net = require('net');
const dgram = require('dgram');
const { spawnSync } = require('child_process');
const { mainBinary } = require('./support');
const { tempDir, logMessages } = require('./engine_support');

const core = require(mainBinary());
const noop = () => {};

test('initialize and shutdown run twice in one process; a second initialize keeps the first settings', () => {
  const logDir = tempDir('engine-life-');
  for (const transport of ['udp', 'tcp']) {
    assert.strictEqual(core.initialize({ logDir, localPort: 0, transport }, noop), true);
    assert.strictEqual(core.initialize({ logDir, localPort: 0, transport, username: 'other' }, noop), true);
    assert.strictEqual(core.shutdown(), true);
  }
  assert.strictEqual(core.shutdown(), true);
  const sip = logMessages(logDir, 'sip.log', 'SipManager');
  assert.strictEqual(sip.filter((m) => m === 'SIP Manager initialized successfully').length, 2);
  assert.strictEqual(sip.filter((m) => m === 'SIP Manager shutdown complete').length, 2);
  assert.strictEqual(sip.filter((m) => m === 'Already initialized').length, 2);
  assert.ok(sip.includes('Already initialized: new settings ignored (username); shut down first to apply them'));
  assert.ok(sip.includes('shutdown() called while already shut down — no-op'));
  // The stack's own log reaches sip.log through the engine's log writer.
  assert.ok(logMessages(logDir, 'sip.log', 'SIPLog').some((m) => /transport listening/.test(m)));
  const bridge = logMessages(logDir, 'native-bridge.log', 'NativeBridge');
  assert.strictEqual(bridge.filter((m) => m === 'Native bridge shutdown requested').length, 3);
});

test('tls and a busy port make initialize return false; the next start works', async () => {
  const logDir = tempDir('engine-fail-');
  assert.strictEqual(core.initialize({ logDir, transport: 'tls', localPort: 0 }, noop), false);

  const udp = dgram.createSocket('udp4');
  await new Promise((r) => udp.bind(0, '0.0.0.0', r));
  const tcp = net.createServer();
  await new Promise((r) => tcp.listen(0, '0.0.0.0', r));
  try {
    assert.strictEqual(core.initialize({ logDir, transport: 'udp', localPort: udp.address().port }, noop), false);
    assert.strictEqual(core.initialize({ logDir, transport: 'tcp', localPort: tcp.address().port }, noop), false);
  } finally {
    udp.close();
    tcp.close();
  }
  assert.strictEqual(core.shutdown(), true);  // nothing was started
  assert.strictEqual(core.initialize({ logDir, transport: 'udp', localPort: 0 }, noop), true);
  assert.strictEqual(core.shutdown(), true);

  const failures = logMessages(logDir, 'sip.log', 'SipManager').filter((m) => m.startsWith('PJSIP initialization failed: '));
  assert.strictEqual(failures.length, 3);
  assert.match(failures[0], /TLS/);
});

test('the echo-canceller choice and the media line in sip.log', () => {
  const cases = [
    { cfg: {}, lines: ["EC backend 'webrtc_aec3' unavailable — falling back to 'webrtc'",
      'Echo canceller active: algo=3, tailLen=20ms)'] },
    { cfg: { echoCanceller: 'aec3', ecTailLen: 64 }, lines: ["EC backend 'webrtc_aec3' unavailable — falling back to 'webrtc'",
      'Echo canceller active: algo=3, tailLen=64ms)'] },
    { cfg: { echoCanceller: 'WebRTC' }, lines: ["Unknown echoCanceller 'WebRTC' — falling back to webrtc_aec3",
      "EC backend 'webrtc_aec3' unavailable — falling back to 'webrtc'", 'Echo canceller active: algo=3, tailLen=20ms)'] },
    { cfg: { echoCanceller: 'speex' }, lines: ['Echo canceller active: algo=1, tailLen=20ms)'] },
    { cfg: { echoCancel: false }, lines: [] },
  ];
  for (const c of cases) {
    const logDir = tempDir('engine-ec-');
    assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', ...c.cfg }, noop), true, JSON.stringify(c.cfg));
    assert.strictEqual(core.shutdown(), true);
    const sip = logMessages(logDir, 'sip.log', 'SipManager');
    const ec = sip.filter((m) => /echo|EC backend/i.test(m));
    assert.deepStrictEqual(ec, c.lines, JSON.stringify(c.cfg));
    if (c.cfg.echoCancel === false) {
      assert.ok(sip.includes('PJSIP media config: threadCnt=omit clockRate=8000 sndClockRate=omit sndUseSwClock=omit ' +
        'channelCount=1 ptime=20 sndAutoClose=omit quality=omit sndRecLatency=omit sndPlayLatency=omit jbInit=omit ' +
        'jbMinPre=omit jbMaxPre=omit jbMax=omit localRecording=off'));
    }
  }
  const logDir = tempDir('engine-media-');
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', mediaJbInit: -1, mediaThreadCnt: 2,
    mediaSndUseSwClock: false, localCallRecordingEnabled: true }, noop), true);
  assert.strictEqual(core.shutdown(), true);
  assert.ok(logMessages(logDir, 'sip.log', 'SipManager').some((m) =>
    m.startsWith('PJSIP media config: threadCnt=2 clockRate=8000 sndClockRate=omit sndUseSwClock=0 ') &&
    m.includes(' jbInit=-1 ') && m.endsWith(' localRecording=on')));
});

test('ring-tone report lines at start-up', () => {
  const dir = tempDir('engine-ring-');
  const cases = [
    { cfg: { incomingRingEnabled: false }, line: 'Incoming ring: disabled (silent, visual notification only)' },
    { cfg: { incomingRingSource: 'Custom' }, line: 'Incoming ring: builtin (north-american)' },
    { cfg: { incomingRingSource: 'custom', incomingRingCustomFilePath: path.join(dir, 'x.mp3'), incomingRingFallback: 'silent' },
      line: `Incoming ring: custom WAV '${path.join(dir, 'x.mp3')}' failed startup validation (file does not exist or is not a regular file) — will fall back to 'silent' at ring time` },
    { cfg: { incomingRingSource: 'custom', incomingRingCustomFilePath: '/x.wav', incomingRingValidateAtStartup: false },
      line: 'Incoming ring: custom WAV configured (/x.wav), startup validation skipped' },
  ];
  for (const c of cases) {
    const logDir = tempDir('engine-ringlog-');
    assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', ...c.cfg }, noop), true);
    assert.strictEqual(core.shutdown(), true);
    const ring = logMessages(logDir, 'sip.log', 'SipManager').filter((m) => m.startsWith('Incoming ring'));
    assert.deepStrictEqual(ring, [c.line]);
  }
});

test('argument checks of initialize and initDatabase; the database step', () => {
  assert.throws(() => core.initialize({}), { name: 'TypeError', message: 'Expected (config: Object, callback: Function)' });
  assert.throws(() => core.initialize('x', noop), { name: 'TypeError' });
  assert.throws(() => core.initDatabase('a.db'), { name: 'TypeError', message: 'Expected (dbPath: string, loginUser: string)' });
  assert.throws(() => core.initDatabase('a.db', 5), { name: 'TypeError' });

  const dir = tempDir('engine-db-');
  assert.strictEqual(core.initDatabase(path.join(dir, 'ok.db'), 'agent1'), true);
  assert.strictEqual(core.initDatabase(path.join(dir, 'missing', 'folder', 'x.db'), 'agent1'), false);

  const logDir = tempDir('engine-dblog-');
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', username: '1001',
    dbPath: path.join(dir, 'missing', 'x.db') }, noop), true);
  assert.strictEqual(core.shutdown(), true);
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp', username: '1001',
    dbPath: path.join(dir, 'agent.db') }, noop), true);
  assert.strictEqual(core.shutdown(), true);
  const bridge = logMessages(logDir, 'native-bridge.log', 'NativeBridge');
  assert.ok(bridge.includes('Database could not be opened for user: 1001'));
  assert.strictEqual(bridge.filter((m) => m === 'Database initialized for user: 1001').length, 1);
  assert.ok(fs.existsSync(path.join(dir, 'agent.db')));
});

test('after shutdown the Node process ends by itself; without it the event channel keeps it alive', () => {
  const script = (withShutdown) => `
    const core = require(${JSON.stringify(mainBinary())});
    const ok = core.initialize({ localPort: 0, transport: 'udp' }, () => {});
    ${withShutdown ? 'console.log(ok, core.shutdown());' : 'console.log(ok);'}`;
  let r = spawnSync(process.execPath, ['-e', script(true)], { encoding: 'utf8', timeout: 15000 });
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'true true');

  r = spawnSync(process.execPath, ['-e', script(false)], { encoding: 'utf8', timeout: 5000 });
  assert.strictEqual(r.signal, 'SIGTERM');
  assert.strictEqual(r.stdout.trim(), 'true');
});

// A child process whose initialize() fails, with the cause held by the child
// only until initialize() returns. Each prints what initialize() returned.
test('a failed initialize leaves nothing that keeps the process alive; a later start still delivers events', () => {
  const holdUdp = `const s = require('dgram').createSocket('udp4');
    await new Promise((r) => s.bind(0, '127.0.0.1', r));
    const config = { transport: 'udp', localPort: s.address().port };
    const release = () => new Promise((r) => s.close(r));`;
  const holdTcp = `const s = require('net').createServer();
    await new Promise((r) => s.listen(0, '127.0.0.1', r));
    const config = { transport: 'tcp', localPort: s.address().port };
    const release = () => new Promise((r) => s.close(r));`;
  const plain = (config) => `const config = ${JSON.stringify(config)}; const release = async () => {};`;
  const cases = [
    { name: 'UDP port held', hold: holdUdp },
    { name: 'TCP port held', hold: holdTcp },
    { name: 'tls transport', hold: plain({ transport: 'tls', localPort: 0 }) },
    { name: 'setting out of range', hold: plain({ transport: 'udp', localPort: 0, mediaClockRate: -1 }) },
  ];
  const script = (c, startAgain) => `
    const core = require(${JSON.stringify(mainBinary())});
    (async () => {
      ${c.hold}
      const stale = [];
      const failed = core.initialize(config, (e) => stale.push(JSON.parse(e).EventType));
      await release();
      if (!${startAgain}) {
        // The channel stays open for as long as something else keeps the process.
        const asked = core.handleGuiMessage('{"EventType":"get-state-snapshot"}');
        const end = Date.now() + 5000;
        while (!stale.includes('state-snapshot') && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
        console.log(JSON.stringify({ failed, asked, stale }));
        return;
      }
      const events = [];
      const started = core.initialize({ transport: 'udp', localPort: 0 }, (e) => events.push(JSON.parse(e).EventType));
      const asked = core.handleGuiMessage('{"EventType":"get-state-snapshot"}');
      const end = Date.now() + 5000;
      while (!events.includes('state-snapshot') && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
      console.log(JSON.stringify({ failed, started, asked, events, stale, stopped: core.shutdown() }));
    })();`;
  for (const c of cases) {
    // Nothing left open: the process ends once the script's own work is done.
    let r = spawnSync(process.execPath, ['-e', script(c, false)], { encoding: 'utf8', timeout: 15000 });
    assert.strictEqual(r.signal, null, `${c.name}: still running after 15 s`);
    assert.strictEqual(r.status, 0, `${c.name}: ${r.stderr}`);
    assert.deepStrictEqual(JSON.parse(r.stdout), { failed: false, asked: true, stale: ['state-snapshot'] }, c.name);

    r = spawnSync(process.execPath, ['-e', script(c, true)], { encoding: 'utf8', timeout: 15000 });
    assert.strictEqual(r.signal, null, `${c.name}, started again: still running after 15 s`);
    assert.strictEqual(r.status, 0, `${c.name}: ${r.stderr}`);
    const out = JSON.parse(r.stdout);
    assert.deepStrictEqual([out.failed, out.started, out.asked, out.stopped], [false, true, true, true], c.name);
    assert.ok(out.events.includes('state-snapshot'), `${c.name}: ${r.stdout}`);
    assert.deepStrictEqual(out.stale, [], c.name);
  }
});
