'use strict';
// The desktop host's stand-in backend (app/main/backend) as the host runs it:
// its WebSocket connections for the pages and the sign-in bridge, sign-in
// with the SIP core against a sipp registrar, the pages' messages to
// handleGuiMessage, the SIP core's events to the pages, sign-out with 42.
const test = require('node:test');
const assert = require('node:assert');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { startSippPeer, freePort } = require('./engine_support');
const { PAGES_KEY, SIGN_IN_KEY, sleep, until, startBackend, connect, connectWhenUp, sendMessage, ofType } =
  require('./host_support');

test('each key opens its own path only, from its own pages, and only the sign-in bridge gets the saved credentials',
  async () => {
    const b = await startBackend();
    try {
      const signIn = (port, key) => `ws://127.0.0.1:${port}/sign-in/${key}`;
      const pages = (port, key) => `ws://127.0.0.1:${port}/pages/${key}`;
      const bridgeUrl = signIn(b.port, SIGN_IN_KEY);
      const pagesUrl = pages(b.pagesPort, PAGES_KEY);
      const bridge = await connectWhenUp(bridgeUrl, 'null');
      (await connectWhenUp(pagesUrl, b.origin)).close();
      // The sign-in bridge runs in a local page; the pages' shim there or in the application.
      for (const [url, origin] of [[bridgeUrl, 'file://'], [pagesUrl, 'null'], [pagesUrl, 'file://'],
        [pages(b.pagesPort, PAGES_KEY), `http://localhost:${b.port}`]]) {
        (await connect(url, origin)).close();
      }
      const refused = [
        // A key opens no other path: a page that got hold of the pages' key
        // neither signs in nor reads the saved credentials.
        [signIn(b.port, PAGES_KEY), 'null'], [signIn(b.port, PAGES_KEY), b.origin], [signIn(b.pagesPort, PAGES_KEY), 'file://'],
        [pages(b.pagesPort, SIGN_IN_KEY), b.origin], [pages(b.pagesPort, SIGN_IN_KEY), 'null'],
        // The application's pages never reach the sign-in path, not even with its key.
        [bridgeUrl, b.origin], [bridgeUrl, `http://localhost:${b.port}`],
        // The right key from a foreign page.
        [bridgeUrl, 'https://evil.example'], [pagesUrl, 'https://evil.example'], [pagesUrl, undefined],
      ];
      // Without the key (or with another) nothing connects, whatever the Origin:
      // "null" is what a sandboxed frame or a data: page of any site sends.
      for (const origin of ['null', 'file://', b.origin, undefined, 'https://evil.example']) {
        for (const url of [`ws://127.0.0.1:${b.pagesPort}`, `ws://127.0.0.1:${b.pagesPort}/pages/`,
          pages(b.pagesPort, `${PAGES_KEY.slice(1)}x`), signIn(b.port, 'wrong'), `${bridgeUrl}/more`, `${pagesUrl}?x=1`,
          `ws://127.0.0.1:${b.port}/`]) {
          refused.push([url, origin]);
        }
      }
      for (const [url, origin] of refused) await assert.rejects(connect(url, origin), /refused 403/, `${url} ${origin}`);

      // The stand-in sign-in (no SIP server): answered, then sent to the application.
      sendMessage(bridge, 'login', { domain: '', username: 'agent', password: 'pw' });
      assert.ok(await until(() => ofType(bridge, 'post-login-complete').length === 1));
      assert.deepStrictEqual(bridge.received, [
        { EventType: 'login-result', Data: { success: true } },
        { EventType: 'post-login-complete', Data: { embeddedUrl: `${b.origin}/app` } }]);
      const saved = path.join(b.appData, 'last-login.json');
      assert.deepStrictEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), { domain: '', username: 'agent' });
      assert.strictEqual(fs.statSync(saved).mode & 0o777, 0o600);
      sendMessage(bridge, 'login', { domain: '', username: 'agent', password: '' });
      assert.ok(await until(() => ofType(bridge, 'login-error').length === 1));
      assert.deepStrictEqual(ofType(bridge, 'login-error')[0].Data, { message: 'Enter a user name and a password' });

      sendMessage(bridge, 'get-saved-credentials', { _reqId: 1 });
      assert.ok(await until(() => ofType(bridge, 'response').length === 1));
      assert.deepStrictEqual(ofType(bridge, 'response')[0].Data, { _reqId: 1, domain: '', username: 'agent' });
      // A page's connection (of either port) is refused the saved credentials and the sign-in.
      const registrar = dgram.createSocket('udp4');
      const datagrams = [];
      registrar.on('message', (m) => datagrams.push(String(m)));
      await new Promise((resolve) => registrar.bind(0, '127.0.0.1', resolve));
      for (const [url, origin] of [[pagesUrl, b.origin], [pages(b.port, PAGES_KEY), 'file://']]) {
        const page = await connect(url, origin);
        sendMessage(page, 'get-saved-credentials', { _reqId: 5 });
        sendMessage(page, 'login', { domain: `127.0.0.1:${registrar.address().port}`, username: 'intruder', password: 'x' });
        assert.ok(await until(() => ofType(page, 'response').length === 1 && ofType(page, 'login-error').length === 1));
        assert.deepStrictEqual(ofType(page, 'response')[0].Data,
          { _reqId: 5, error: 'Saved credentials are given to the sign-in page only' }, url);
        assert.deepStrictEqual(ofType(page, 'login-error')[0].Data,
          { message: 'Sign-in is accepted from the sign-in page only' }, url);
        page.close();
      }
      await sleep(1000);
      registrar.close();
      assert.deepStrictEqual(datagrams, [], 'nothing was registered at the page\'s registrar');
      assert.deepStrictEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), { domain: '', username: 'agent' });
      bridge.close();
    } finally {
      b.child.kill('SIGKILL');
    }
  });

test('sign-in registers with the SIP core; page messages reach handleGuiMessage, events reach the pages; sign-out ends with 42',
  async () => {
    const sipp = await startSippPeer('reg_registrar.xml', 'udp');
    const b = await startBackend();
    try {
      const page = await connectWhenUp(`ws://127.0.0.1:${b.pagesPort}/pages/${PAGES_KEY}`, b.origin);
      const bridge = await connectWhenUp(`ws://127.0.0.1:${b.port}/sign-in/${SIGN_IN_KEY}`, 'null');
      sendMessage(bridge, 'login', { domain: `127.0.0.1:${sipp.port}`, username: '1001', password: 'wrong' });
      assert.ok(await until(() => ofType(bridge, 'login-error').length === 1, 15000), JSON.stringify(bridge.received));
      assert.match(ofType(bridge, 'login-error')[0].Data.message, /^Registration failed \(\d+\)$/);

      sendMessage(bridge, 'login', { domain: `127.0.0.1:${sipp.port}`, username: '1001', password: 's3cret' });
      assert.ok(await until(() => ofType(bridge, 'post-login-complete').length === 1, 15000), JSON.stringify(bridge.received));
      assert.deepStrictEqual(ofType(bridge, 'login-progress').at(-1).Data,
        { message: `Registering 1001 at 127.0.0.1:${sipp.port}` });
      assert.deepStrictEqual(ofType(bridge, 'login-result').at(-1).Data, { success: true });
      // The SIP core's events reach the pages unchanged, not the bridge.
      assert.ok(await until(() => ofType(page, 'registration-state').some((e) => e.Data.isRegistered)));
      assert.strictEqual(ofType(bridge, 'registration-state').length, 0);

      const core = require('../..');
      sendMessage(page, 'get-audio-devices', {});
      if (typeof core.handleGuiMessage === 'function') {
        assert.ok(await until(() => ofType(page, 'audio-devices').length === 1));
      } else {
        assert.ok(await until(() => ofType(page, 'error').length === 1));
        assert.deepStrictEqual(ofType(page, 'error')[0].Data,
          { message: 'handleGuiMessage is not available', request: 'get-audio-devices' });
      }

      sendMessage(page, 'logout', {});
      assert.strictEqual(await Promise.race([b.child.exited, sleep(15000).then(() => 'still running')]), 42);
    } finally {
      b.child.kill('SIGKILL');
      await sipp.stop();
    }
  });

test('a backend whose standard input (the host\'s pipe) ends signs the account off and ends', async () => {
  const sipp = await startSippPeer('reg_registrar.xml', 'udp');
  const b = await startBackend({ stdin: 'pipe' });
  try {
    const bridge = await connectWhenUp(`ws://127.0.0.1:${b.port}/sign-in/${SIGN_IN_KEY}`, 'null');
    sendMessage(bridge, 'login', { domain: `127.0.0.1:${sipp.port}`, username: '1001', password: 's3cret' });
    assert.ok(await until(() => ofType(bridge, 'post-login-complete').length === 1, 15000), JSON.stringify(bridge.received));
    await sleep(300);
    assert.strictEqual(b.child.exitCode, null, 'runs while the host holds the pipe');
    // The host ended, whichever way: its end of the pipe is closed.
    b.child.stdin.end();
    assert.strictEqual(await Promise.race([b.child.exited, sleep(15000).then(() => 'still running')]), 0);
    const unRegisters = sipp.registers().filter((h) => h.expires === '0' || /expires=0/.test(h.contact || ''));
    assert.strictEqual(unRegisters.length, 1, JSON.stringify(sipp.registers()));
  } finally {
    b.child.kill('SIGKILL');
    await sipp.stop();
  }
});

test('a message in many fragments is taken whole, one over 1 MiB and a binary one close the connection', async () => {
  const b = await startBackend();
  try {
    const url = `ws://127.0.0.1:${b.port}/sign-in/${SIGN_IN_KEY}`;
    const bridge = await connectWhenUp(url, 'null');
    const sendInFragments = (ws, text, size) => {
      for (let i = 0; i < text.length; i += size) ws.send(text.slice(i, i + size), { fin: i + size >= text.length });
    };
    // 4000 fragments of 100 bytes.
    const request = JSON.stringify({ EventType: 'get-saved-credentials', Data: { _reqId: 7, pad: 'x'.repeat(399930) } });
    sendInFragments(bridge, request, 100);
    assert.ok(await until(() => ofType(bridge, 'response').length === 1, 15000));
    assert.strictEqual(ofType(bridge, 'response')[0].Data._reqId, 7);

    const closedWith = (ws) => new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    const big = await connect(url, 'null');
    const bigClosed = closedWith(big);
    sendInFragments(big, 'y'.repeat((1 << 20) + 100), 65536);
    assert.strictEqual(await bigClosed, 1009);
    const binary = await connect(url, 'null');
    const binaryClosed = closedWith(binary);
    binary.send(Buffer.from([1, 2, 3]));
    assert.strictEqual(await binaryClosed, 1003);
    // The first connection is still served.
    sendMessage(bridge, 'get-saved-credentials', { _reqId: 8 });
    assert.ok(await until(() => ofType(bridge, 'response').length === 2));
    bridge.close();
  } finally {
    b.child.kill('SIGKILL');
  }
});

// The host decides from the listeners marker, at once, whether the backend
// took a port: a port another program holds is named with the error.
test('the backend writes down which of its ports it took and which it could not', async () => {
  const squatter = net.createServer();
  const pagesPort = await freePort();
  await new Promise((resolve) => squatter.listen(pagesPort, '127.0.0.1', resolve));
  const b = await startBackend({ pagesPort });
  try {
    const marker = path.join(b.appData, 'backend.listeners');
    const lines = () => { try { return fs.readFileSync(marker, 'utf8').split('\n'); } catch (e) { return []; } };
    assert.ok(await until(() => lines().length === 4), lines().join('|'));
    const [pid, ...ports] = lines();
    assert.strictEqual(pid, String(b.child.pid));
    assert.deepStrictEqual(ports.sort(), ['', `${b.port} listening`, `${pagesPort} EADDRINUSE`].sort());
    // Only the whole marker is ever in its place (written beside it, then renamed).
    assert.deepStrictEqual(fs.readdirSync(b.appData).filter((f) => f.startsWith('backend.listeners')), ['backend.listeners']);
    // The sign-in port is the backend's all the same.
    (await connect(`ws://127.0.0.1:${b.port}/sign-in/${SIGN_IN_KEY}`, 'null')).close();
  } finally {
    b.child.kill('SIGKILL');
    squatter.close();
  }
});
