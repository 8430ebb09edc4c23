'use strict';
// The account and call functions never wait for the network: against a
// registrar that never answers (or answers the REGISTER but never the
// un-REGISTER), replacing the account, unregistering it and the call
// functions return at once, measured from outside each call; the
// un-REGISTERs still go out, and shutdown (which may wait for them) ends.
const test = require('node:test');
const assert = require('node:assert');
const dgram = require('dgram');
const net = require('net');
const { mainBinary, waitFor } = require('./support');

const core = require(mainBinary());

// Each call returns within this bound: far below the 4 s that the stack waits
// for an un-REGISTER's answer at its shutdown, far above what a call that
// only sends takes, also under the sanitizers on a loaded machine. It grows
// with what the first registration (which never waited) took on this build.
const BOUND_MS = (firstMs) => Math.min(3000, Math.max(1000, 20 * firstMs));

function timed(fn) {
  const t0 = process.hrtime.bigint();
  const result = fn();
  return { result, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

const header = (text, name) => {
  const m = text.match(new RegExp(`^${name}:[^\\r\\n]*`, 'gmi'));
  return m ? m : [];
};
const isUnregister = (text) => /expires=0/i.test(header(text, 'Contact').join('')) ||
  /^Expires:\s*0\s*$/mi.test(text);

// A registrar on 127.0.0.1 that reads every request and answers none
// ('silent'), or answers a REGISTER 200 but never an un-REGISTER
// ('no-unregister'). UDP, or TCP ('silent' only).
async function startRegistrar(transport, mode) {
  const received = [];
  if (transport === 'tcp') {
    const sockets = new Set();
    const server = net.createServer((s) => {
      sockets.add(s);
      s.on('data', (d) => received.push(d.toString('latin1')));
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { port: server.address().port, received,
      close: () => { for (const s of sockets) s.destroy(); server.close(); } };
  }
  const sock = dgram.createSocket('udp4');
  sock.on('message', (msg, rinfo) => {
    const text = msg.toString('latin1');
    received.push(text);
    if (mode !== 'no-unregister' || !text.startsWith('REGISTER ') || isUnregister(text)) return;
    const ok = ['SIP/2.0 200 OK', ...header(text, 'Via'), ...header(text, 'From'),
      `${header(text, 'To')[0]};tag=reg${received.length}`, ...header(text, 'Call-ID'), ...header(text, 'CSeq'),
      `${header(text, 'Contact')[0].replace(/;expires=\d+/, '')};expires=120`, 'Content-Length: 0', '', ''].join('\r\n');
    sock.send(ok, rinfo.port, rinfo.address);
  });
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  return { port: sock.address().port, received, close: () => sock.close() };
}

const cases = [
  { name: 'UDP registrar that never answers', transport: 'udp', mode: 'silent' },
  { name: 'UDP registrar that never answers the un-REGISTER', transport: 'udp', mode: 'no-unregister' },
  { name: 'TCP registrar that never answers', transport: 'tcp', mode: 'silent' },
];

for (const c of cases) {
  test(`account and call functions return at once: ${c.name}`, { timeout: 90000 }, async () => {
    const registrar = await startRegistrar(c.transport, c.mode);
    const events = [];
    const registered = () => events.filter((e) => e.EventType === 'registration-state' && e.Data.isRegistered);
    const account = (displayName) => ({ server: `127.0.0.1:${registrar.port}`, username: '1001', password: 'x',
      transport: c.transport, displayName });
    const times = [];
    const call = (name, fn) => {
      const t = timed(fn);
      times.push({ name, ms: t.ms });
      return t.result;
    };
    try {
      assert.strictEqual(core.initialize({ localPort: 0, transport: c.transport },
        (e) => events.push(JSON.parse(e))), true);
      const first = timed(() => core.registerAccount(account('First')));
      assert.strictEqual(first.result, true);
      const bound = BOUND_MS(first.ms);

      // Replacements: each old account's un-REGISTER (or a REGISTER still
      // under way) is left to the stack.
      for (let i = 0; i < 4; i++) {
        if (c.mode === 'no-unregister') await waitFor(() => registered().length > i, 8000);
        assert.strictEqual(call(`registerAccount (replacing) #${i + 1}`, () => core.registerAccount(account(`R${i}`))),
          true);
      }
      if (c.mode === 'no-unregister') await waitFor(() => registered().length >= 5, 8000);
      call('forceReRegistration', () => core.forceReRegistration());

      // The call functions, on a call whose INVITE nobody answers.
      const id = call('makeCall', () => core.makeCall({ Number: '2001' }));
      assert.notStrictEqual(id, '');
      call('holdCall', () => core.holdCall(id));
      call('muteCall', () => core.muteCall(id));
      call('sendDTMF', () => core.sendDTMF({ CallId: id, Digit: '1' }));
      call('blindTransfer', () => core.blindTransfer({ CallId: id, Number: '2002' }));
      call('getStateSnapshot', () => core.getStateSnapshot());
      call('hangupCall', () => core.hangupCall(id));
      call('hangupAll', () => core.hangupAll());

      call('unregisterAccount', () => core.unregisterAccount());
      assert.strictEqual(core.isRegistered(), false);
      call('unregisterAccount (no account)', () => core.unregisterAccount());
      call('registerAccount (after unregister)', () => core.registerAccount(account('Again')));
      call('unregisterAccount (REGISTER under way)', () => core.unregisterAccount());

      const slow = times.filter((t) => t.ms >= bound);
      assert.deepStrictEqual(slow, [], `bound ${bound.toFixed(0)} ms; first registration ${first.ms.toFixed(1)} ms`);

      if (c.mode === 'no-unregister') {
        // Every registered account's un-REGISTER went out: the four replaced
        // ones and the one unregistered (one Call-ID for all of them, each
        // its own CSeq; resends repeat theirs).
        await waitFor(() => new Set(registrar.received.filter((m) => m.startsWith('REGISTER ') && isUnregister(m))
          .map((m) => `${header(m, 'Call-ID')[0]} ${header(m, 'CSeq')[0]}`)).size >= 5, 5000);
      }
    } finally {
      // May wait (bounded) for the un-REGISTERs still under way.
      const stop = timed(() => core.shutdown());
      registrar.close();
      assert.strictEqual(stop.result, true);
      assert.ok(stop.ms < 20000, `shutdown took ${stop.ms} ms`);
    }
  });
}
