'use strict';
// The desktop host's stand-in backend (app/main/backend) as the host runs it:
// its WebSocket connections for the pages and the sign-in bridge, sign-in
// with the SIP core against a sipp registrar, the pages' messages to
// handleGuiMessage, the SIP core's events to the pages, sign-out with 42.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const path = require('path');
const { WebSocket } = require('ws');
const { tempDir, freePort, startSippPeer } = require('./engine_support');

const backendScript = path.join(__dirname, '../../../main/backend');
const KEY = 'f00dfeedf00dfeedf00dfeedf00dfeed';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await sleep(10);
  }
  return check();
}

async function startBackend({ stdin = 'ignore' } = {}) {
  const config = tempDir('host-backend-');
  const appData = path.join(config, 'valto-vennari-sip-client');
  fs.mkdirSync(appData, { recursive: true });
  const port = await freePort();
  const pagesPort = await freePort();
  fs.writeFileSync(path.join(appData, 'config.json'), JSON.stringify({ port: String(port) }));
  const child = spawn(process.execPath, [backendScript], {
    env: { ...process.env, XDG_CONFIG_HOME: config, VALTO_BRIDGE_KEY: KEY, VALTO_PAGES_PORT: String(pagesPort),
      VALTO_SIP_LOCAL_PORT: String(await freePort()) },
    stdio: [stdin, 'inherit', 'inherit'],
  });
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const backend = { child, appData, port, pagesPort, origin: `http://127.0.0.1:${port}` };
  assert.ok(await until(() => fs.existsSync(path.join(appData, 'backend.ready'))), 'backend ready');
  return backend;
}

// A connection with its received messages; rejects when refused.
function connect(url, origin) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { origin });
    ws.received = [];
    ws.on('message', (data) => ws.received.push(JSON.parse(String(data))));
    ws.on('open', () => resolve(ws));
    ws.on('unexpected-response', (req, res) => reject(new Error(`refused ${res.statusCode}`)));
    ws.on('error', reject);
  });
}
async function connectWhenUp(url, origin) {
  for (let i = 0; ; i += 1) {
    try { return await connect(url, origin); } catch (e) { if (i > 100 || /refused 4/.test(e.message)) throw e; }
    await sleep(50);
  }
}
const sendMessage = (ws, type, data) => ws.send(JSON.stringify({ EventType: type, Data: data }));
const ofType = (ws, type) => ws.received.filter((m) => m.EventType === type);

test('only connections with this run\'s key are taken, and only the sign-in bridge gets the saved credentials',
  async () => {
    const b = await startBackend();
    try {
      const bridgeUrl = `ws://127.0.0.1:${b.port}/sign-in/${KEY}`;
      const pagesUrl = `ws://127.0.0.1:${b.pagesPort}/pages/${KEY}`;
      const bridge = await connectWhenUp(bridgeUrl, 'null');
      (await connectWhenUp(pagesUrl, b.origin)).close();
      // Without the key (or with another) nothing connects, whatever the Origin:
      // "null" is what a sandboxed frame or a data: page of any site sends.
      for (const origin of ['null', 'file://', b.origin, undefined, 'https://evil.example']) {
        for (const url of [`ws://127.0.0.1:${b.pagesPort}`, `ws://127.0.0.1:${b.pagesPort}/pages/`,
          `ws://127.0.0.1:${b.pagesPort}/pages/${KEY.slice(1)}x`, `ws://127.0.0.1:${b.port}/sign-in/wrong`,
          `ws://127.0.0.1:${b.port}/sign-in/${KEY}/more`, `ws://127.0.0.1:${b.pagesPort}/pages/${KEY}?x=1`,
          `ws://127.0.0.1:${b.port}/`]) {
          await assert.rejects(connect(url, origin), /refused 403/, `${url} ${origin}`);
        }
      }
      // The key with a foreign Origin is refused too.
      await assert.rejects(connect(bridgeUrl, 'https://evil.example'), /refused 403/);
      await assert.rejects(connect(pagesUrl, 'https://evil.example'), /refused 403/);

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
      for (const [url, origin] of [[pagesUrl, b.origin], [`ws://127.0.0.1:${b.port}/pages/${KEY}`, 'file://']]) {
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
      const page = await connectWhenUp(`ws://127.0.0.1:${b.pagesPort}/pages/${KEY}`, b.origin);
      const bridge = await connectWhenUp(`ws://127.0.0.1:${b.port}/sign-in/${KEY}`, 'null');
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
    const bridge = await connectWhenUp(`ws://127.0.0.1:${b.port}/sign-in/${KEY}`, 'null');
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
    const url = `ws://127.0.0.1:${b.port}/sign-in/${KEY}`;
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
