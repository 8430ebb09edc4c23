'use strict';
// The engine's SIP transport through the real add-on: a port held on
// 127.0.0.1 only fails the start, a registrar on 127.0.0.1 sees our
// 127.0.0.1 address, and a process that already holds more than 1,024
// descriptors starts the engine and is answered over TCP.
const test = require('node:test');
const assert = require('node:assert');
const net = require('net');
const dgram = require('dgram');
const { spawnSync } = require('child_process');
const { mainBinary, waitFor } = require('./support');
const { tempDir, freePort, startSippPeer, logMessages } = require('./engine_support');

const core = require(mainBinary());
const noop = () => {};

test('a port held on 127.0.0.1 only makes initialize fail with its ERROR line', async () => {
  const logDir = tempDir('transport-held-');
  const holders = {
    udp: async () => {
      const s = dgram.createSocket('udp4');
      await new Promise((r) => s.bind(0, '127.0.0.1', r));
      return { port: s.address().port, close: () => new Promise((r) => s.close(r)) };
    },
    tcp: async () => {
      const s = net.createServer();
      await new Promise((r) => s.listen(0, '127.0.0.1', r));
      return { port: s.address().port, close: () => new Promise((r) => s.close(r)) };
    },
  };
  for (const [transport, hold] of Object.entries(holders)) {
    const held = await hold();
    try {
      assert.strictEqual(core.initialize({ logDir, transport, localPort: held.port }, noop), false, transport);
    } finally {
      await held.close();
    }
    const failures = logMessages(logDir, 'sip.log', 'SipManager').filter((m) => m.startsWith('PJSIP initialization failed: '));
    assert.ok(failures.some((m) => m.includes(`cannot bind 127.0.0.1:${held.port}`)), failures.join('\n'));
    // Once the port is free again the engine starts on it.
    assert.strictEqual(core.initialize({ logDir, transport, localPort: held.port }, noop), true, transport);
    assert.strictEqual(core.shutdown(), true);
  }
});

test('a registrar on 127.0.0.1 sees our 127.0.0.1 address in Via and Contact', async () => {
  const logDir = tempDir('transport-reg-');
  const sipp = await startSippPeer('reg_registrar.xml', 'udp');
  const sippPort = sipp.port;
  const localPort = await freePort();
  const events = [];
  try {
    assert.strictEqual(core.initialize({ logDir, transport: 'udp', localPort }, (e) => events.push(JSON.parse(e))), true);
    assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${sippPort}`, username: '1001', password: 's3cret',
      transport: 'udp' }), true);
    await waitFor(() => events.some((e) => e.EventType === 'registration-state'), 8000);
    assert.strictEqual(core.isRegistered(), true);
    const regs = sipp.registers();
    assert.ok(regs.length >= 1);
    for (const r of regs) {
      assert.match(r.via, new RegExp(`^SIP/2\\.0/UDP 127\\.0\\.0\\.1:${localPort};`));
      assert.match(r.contact, new RegExp(`^<sip:1001@127\\.0\\.0\\.1:${localPort}>`));
    }
  } finally {
    core.shutdown();
    await sipp.stop();
  }
});

test('a process holding 1,100 open files starts the engine and is answered over TCP', async () => {
  const localPort = await freePort();
  const script = `
    const fs = require('fs');
    const net = require('net');
    const held = [];
    for (let i = 0; i < 1100; i++) held.push(fs.openSync('/dev/null', 'r'));
    const core = require(${JSON.stringify(mainBinary())});
    const ok = core.initialize({ transport: 'tcp', localPort: ${localPort} }, () => {});
    if (!ok) { console.log(JSON.stringify({ ok })); process.exit(0); }
    const sock = net.connect(${localPort}, '127.0.0.1', () => {
      sock.write('OPTIONS sip:127.0.0.1:${localPort} SIP/2.0\\r\\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bKfds\\r\\n' +
        'Max-Forwards: 70\\r\\nTo: <sip:127.0.0.1>\\r\\nFrom: <sip:peer@127.0.0.1>;tag=fds\\r\\nCall-ID: fds\\r\\n' +
        'CSeq: 1 OPTIONS\\r\\nContent-Length: 0\\r\\n\\r\\n');
    });
    let got = '';
    const timer = setTimeout(() => done('no answer'), 5000);
    let finished = false;
    const done = (answer) => { if (finished) return; finished = true; clearTimeout(timer); sock.removeAllListeners('data');
      console.log(JSON.stringify({ ok, answer, fd: held[held.length - 1] })); sock.destroy(); core.shutdown(); };
    sock.on('data', (d) => { got += d; if (got.includes('\\r\\n\\r\\n')) done(got.split('\\r\\n')[0]); });
    sock.on('error', (e) => done(String(e)));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.strictEqual(out.ok, true, r.stderr);
  assert.ok(out.fd > 1024);
  assert.strictEqual(out.answer, 'SIP/2.0 200 OK');
});
