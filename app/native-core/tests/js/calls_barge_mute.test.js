'use strict';
// Barge-in, mute and DTMF through the real add-on, with sipp as the exchange
// and a UDP socket of the test as the far end's RTP port: the barge-in INVITE
// and its header on the wire, the barge modes and digits as RFC 4733
// telephone events (codes, end packets, durations), mute and unmute by every
// argument form, the refusals with their events and log lines, and the
// argument checks of the six functions.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const dgram = require('dgram');
const { mainBinary, waitFor } = require('./support');
const { tempDir, freePort, logMessages, startSippPeer } = require('./engine_support');
const { PASSWORD } = require('./call_support');

const core = require(mainBinary());
const NO_VIP = { IsVIP: false, VipLevel: 0 };
const INVALID_MODE = 'Invalid barge mode (must be 0-3)';

// Telephone events (payload type 101) received on a UDP socket, one entry
// per event (by RTP timestamp), in arrival order.
class RtpCapture {
  async start() {
    this.port = await freePort();
    this.packets = [];
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (m) => this.packets.push(m));
    await new Promise((resolve) => this.socket.bind(this.port, '127.0.0.1', resolve));
  }
  events() {
    const byTs = new Map();
    for (const p of this.packets) {
      if (p.length < 12 || (p[1] & 0x7f) !== 101) continue;
      const ts = p.readUInt32BE(4);
      if (!byTs.has(ts)) byTs.set(ts, { code: p[12], marker: false, ends: 0, duration: 0, size: p.length });
      const e = byTs.get(ts);
      e.marker = e.marker || (p[1] & 0x80) !== 0;
      if (p[13] & 0x80) e.ends += 1;
      e.duration = Math.max(e.duration, p.readUInt16BE(14));
    }
    return [...byTs.values()];
  }
  stop() { return new Promise((resolve) => this.socket.close(resolve)); }
}

class BargeRig {
  async start() {
    this.logDir = tempDir('barge-');
    this.rtp = new RtpCapture();
    await this.rtp.start();
    const scenario = path.join(this.logDir, 'barge_exchange.xml');
    fs.writeFileSync(scenario, fs.readFileSync(path.join(__dirname, 'peers', 'barge_exchange.xml'), 'utf8')
      .replaceAll('@RTPPORT@', String(this.rtp.port)));
    this.exchange = await startSippPeer(scenario, 'udp', 60);
    this.events = [];
    const ok = core.initialize({ logDir: this.logDir, dbPath: path.join(this.logDir, 'store.db'),
      localPort: await freePort(), transport: 'udp' }, (text) => this.events.push(JSON.parse(text)));
    if (ok !== true) throw new Error('initialize failed');
  }
  async register() {
    core.registerAccount({ server: `127.0.0.1:${this.exchange.port}`, username: '1001', password: PASSWORD,
      transport: 'udp' });
    await waitFor(() => core.isRegistered(), 8000);
  }
  async stop() {
    try {
      assert.strictEqual(core.shutdown(), true);
    } finally {
      await this.exchange.stop();
      await this.rtp.stop();
    }
  }
  of(type) { return this.events.filter((e) => e.EventType === type).map((e) => e.Data); }
  async waitEvent(type, pred = () => true, timeoutMs = 8000) {
    await waitFor(() => this.of(type).some(pred), timeoutMs);
    return this.of(type).find(pred);
  }
  // Events arrive on the JavaScript thread after the call that emitted them.
  async count(type, n) {
    await waitFor(() => this.of(type).length >= n, 5000);
    await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual(this.of(type).length, n, type);
  }
  async quiet() { await new Promise((r) => setTimeout(r, 150)); }
  sipLog() { return logMessages(this.logDir, 'sip.log', 'SipManager'); }
  snapshotMuted() { return JSON.parse(core.getStateSnapshot()).activeCalls.map((c) => c.isMuted); }
}

test('barge-in: the INVITE, the modes and digits as telephone events, mute and unmute, the hang-up', async () => {
  const rig = new BargeRig();
  await rig.start();
  try {
    await rig.register();
    // Number that is no string: TargetNumber names the target.
    const uuid = core.bargeIn({ Number: 5, TargetNumber: '1002' });
    assert.match(uuid, /^[0-9a-f-]{36}$/);
    await rig.count('barge-started', 1);
    assert.deepStrictEqual(rig.of('barge-started'), [{ CallId: uuid, Number: '1002', ...NO_VIP }]);
    assert.ok(rig.sipLog().some((m) => /^Barge-in call \[\d+\] to 1002$/.test(m)), rig.sipLog().join('\n'));
    const connected = await rig.waitEvent('call-connected');
    assert.strictEqual(connected.Number, '1002');
    assert.strictEqual(connected.Name, 'Barge: 1002');
    const callId = connected.CallId;
    await waitFor(() => logMessages(rig.logDir, 'sip.log', 'ActiveCall')
      .includes(`Audio media connected for call: ${callId}`), 5000);

    // On the wire: to the target at the server, the header, audio alone.
    const invite = rig.exchange.messages().find((m) => m.dir === 'received' && m.text.startsWith('INVITE '));
    assert.ok(invite.text.startsWith(`INVITE sip:1002@127.0.0.1:${rig.exchange.port} SIP/2.0`), invite.text);
    assert.match(invite.text, /^X-operatordialinbargin: 1002\r?$/m);
    assert.match(invite.text, /^m=audio /m);
    assert.doesNotMatch(invite.text, /^m=(video|text) /m);

    // Modes: as numbers, a string (mode 0), a fraction (dropped), none (0).
    const names = ['silent', 'agent-only', 'customer-only', 'conference'];
    const asked = [{ Mode: 3 }, { Mode: '2' }, { Mode: 2.7 }, { Mode: 1 }, {}];
    const sent = [3, 0, 2, 1, 0];
    for (let i = 0; i < asked.length; i++) {
      assert.strictEqual(core.switchBargeMode({ CallId: uuid, ...asked[i] }), true, JSON.stringify(asked[i]));
      // One digit at a time: each goes out whole (200 ms and the gap).
      await waitFor(() => rig.rtp.events().length === i + 1 && rig.rtp.events()[i].ends === 3, 3000);
    }
    await rig.count('barge-mode-changed', sent.length);
    assert.deepStrictEqual(rig.of('barge-mode-changed'), sent.map((m) => ({ CallId: uuid, Mode: m,
      ModeName: names[m], mode: m, modeName: names[m], ...NO_VIP })));
    assert.deepStrictEqual(rig.sipLog().filter((m) => m.startsWith('Barge mode switched')),
      sent.map((m) => `Barge mode switched to ${m} on call: ${uuid}`));

    // Digits, by the SIP Call-ID.
    assert.strictEqual(core.sendDTMF({ CallId: callId, Digit: '7#' }), true);
    await rig.count('dtmf-sent', 1);
    assert.deepStrictEqual(rig.of('dtmf-sent'), [{ CallId: callId, ...NO_VIP }]);
    assert.ok(rig.sipLog().includes(`DTMF sent: 7# on call: ${callId}`));
    await waitFor(() => rig.rtp.events().length === 7 && rig.rtp.events()[6].ends === 3, 3000);
    // Every event: its code, a marked first packet, three end packets, 200 ms at 8 kHz.
    assert.deepStrictEqual(rig.rtp.events(), [...sent, 7, 11].map((code) => ({ code, marker: true, ends: 3,
      duration: 1600, size: 16 })));

    // Mute and unmute by every form; the snapshot follows.
    assert.strictEqual(core.muteCall(uuid), true);
    await rig.count('call-muted', 1);
    assert.deepStrictEqual(rig.of('call-muted'), [{ CallId: callId, ...NO_VIP }]);
    assert.deepStrictEqual(rig.snapshotMuted(), [true]);
    // A CallId that is no string throws before anything is unmuted.
    assert.throws(() => core.unmuteCall({ CallId: 42 }), { name: 'TypeError', message: 'A string was expected' });
    await rig.quiet();
    assert.deepStrictEqual(rig.of('call-unmuted'), []);
    assert.deepStrictEqual(rig.snapshotMuted(), [true]);
    assert.strictEqual(core.unmuteCall({ CallId: uuid }), true);
    assert.deepStrictEqual(rig.snapshotMuted(), [false]);
    assert.strictEqual(core.muteCall(), true);  // every call
    await rig.count('call-muted', 2);
    assert.deepStrictEqual(rig.snapshotMuted(), [true]);
    assert.strictEqual(core.muteCall({ CallId: callId, mute: false }), true);
    assert.deepStrictEqual(rig.snapshotMuted(), [false]);
    await rig.count('call-unmuted', 2);
    assert.deepStrictEqual(rig.of('call-unmuted'), [{ CallId: callId, ...NO_VIP }, { CallId: callId, ...NO_VIP }]);
    assert.deepStrictEqual(rig.sipLog().filter((m) => /^(Muted|Unmuted) call: /.test(m)),
      [`Muted call: ${uuid}`, `Unmuted call: ${uuid}`, `Unmuted call: ${callId}`]);

    // The hang-up: BYE at the exchange, "barging-ended", the normal teardown.
    assert.strictEqual(core.disconnectBarge({ CallId: uuid }), true);
    await rig.count('barging-ended', 1);
    assert.deepStrictEqual(rig.of('barging-ended'), [{ CallId: uuid, ...NO_VIP }]);
    await rig.waitEvent('call-disconnected', (d) => d.CallId === callId);
    await waitFor(() => rig.exchange.messages().some((m) => m.dir === 'received' && m.text.startsWith('BYE ')), 5000);
    assert.strictEqual(core.disconnectBarge(uuid), false);
    await rig.quiet();
    assert.strictEqual(rig.of('barging-ended').length, 1);
  } finally {
    await rig.stop();
  }
});

test('barge-in, mode switch, DTMF and mute refusals: results, events, log lines', async () => {
  const rig = new BargeRig();
  await rig.start();
  try {
    // No account yet.
    assert.strictEqual(core.bargeIn({ Number: '1002' }), '');
    await rig.register();
    // Targets that are empty (a string argument is ignored; an empty Number
    // wins over TargetNumber) or no dialable number.
    for (const args of [['1002'], [{ Number: '', TargetNumber: '1002' }], [{}], [], [{ Number: '10>02' }]])
      assert.strictEqual(core.bargeIn(...args), '', JSON.stringify(args));
    await rig.count('barging-error', 6);
    assert.deepStrictEqual(rig.of('barging-error').map((d) => d.Message), [
      'Please Check Your Extention Configuration', 'Missing target number for barge-in',
      'Missing target number for barge-in', 'Missing target number for barge-in',
      'Missing target number for barge-in', 'Barge-in failed: invalid number']);
    assert.ok(rig.sipLog().includes('Cannot barge: not initialized or no account'));
    assert.strictEqual(rig.sipLog().filter((m) => m === 'Cannot barge: target number is empty').length, 4);
    assert.deepStrictEqual(rig.of('barge-started'), []);
    assert.deepStrictEqual(JSON.parse(core.getStateSnapshot()).activeCalls, []);
    assert.ok(!rig.exchange.messages().some((m) => m.text.startsWith('INVITE ')));

    // Modes out of range, checked before the call is looked for.
    rig.events.length = 0;
    assert.strictEqual(core.switchBargeMode({ CallId: 'x', Mode: 4 }), false);
    assert.strictEqual(core.switchBargeMode({ CallId: 'y', Mode: -1 }), false);
    await rig.count('barging-error', 2);
    assert.deepStrictEqual(rig.of('barging-error'), [{ CallId: 'x', Message: INVALID_MODE },
      { CallId: 'y', Message: INVALID_MODE }]);
    assert.deepStrictEqual(rig.sipLog().filter((m) => m.startsWith('Invalid barge mode: ')),
      ['Invalid barge mode: 4', 'Invalid barge mode: -1']);
    // No such call: false, a WARN line, no event; a string argument names no call.
    assert.strictEqual(core.switchBargeMode({ CallId: 'nope', Mode: 1 }), false);
    assert.strictEqual(core.switchBargeMode('nope'), false);
    assert.ok(rig.sipLog().includes('Barge call not found: nope'));
    assert.strictEqual(core.sendDTMF({ CallId: 'nope', Digit: '1' }), false);
    assert.strictEqual(core.sendDTMF('nope'), false);
    assert.strictEqual(core.muteCall('nope'), false);
    assert.strictEqual(core.unmuteCall({ CallId: 'nope' }), false);
    assert.strictEqual(core.disconnectBarge({ CallId: 'nope' }), false);
    await rig.quiet();
    assert.deepStrictEqual(rig.events.map((e) => e.EventType).filter((t) => !t.startsWith('registration')),
      ['barging-error', 'barging-error']);

    // Without calls: the mute of every call still answers true with an empty
    // event; an unmute whose CallId is no string throws and unmutes nothing.
    assert.strictEqual(core.muteCall({}), true);
    await rig.count('call-muted', 1);
    assert.deepStrictEqual(rig.of('call-muted'), [{}]);
    assert.throws(() => core.unmuteCall({ CallId: null }), { name: 'TypeError', message: 'A string was expected' });
    await rig.quiet();
    assert.deepStrictEqual(rig.of('call-unmuted'), []);
    assert.strictEqual(core.unmuteCall(), true);
    await rig.count('call-unmuted', 1);
    assert.deepStrictEqual(rig.of('call-unmuted'), [{}]);
  } finally {
    await rig.stop();
  }
});
