'use strict';
// Shared by the tests of the desktop host's stand-in backend and page
// scripts: the backend started as the host starts it (its own keys in its
// environment, the application-data folder in a folder of the test's), and
// WebSocket connections to it.
const assert = require('node:assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { WebSocket } = require('ws');
const { tempDir, freePort } = require('./engine_support');

const backendScript = path.join(__dirname, '../../../main/backend');
// The two keys the host gives each backend: one for the pages, one for the sign-in bridge.
const PAGES_KEY = 'f00dfeedf00dfeedf00dfeedf00dfeed';
const SIGN_IN_KEY = 'c0ffee00c0ffee00c0ffee00c0ffee00';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await sleep(10);
  }
  return check();
}

// The backend, ready (it wrote backend.ready). `pagesPort`: the pages' port
// (a free one when not given); `stdin`: as for child_process.spawn.
async function startBackend({ stdin = 'ignore', pagesPort } = {}) {
  const config = tempDir('host-backend-');
  const appData = path.join(config, 'valto-vennari-sip-client');
  fs.mkdirSync(appData, { recursive: true });
  const port = await freePort();
  if (pagesPort === undefined) pagesPort = await freePort();
  fs.writeFileSync(path.join(appData, 'config.json'), JSON.stringify({ port: String(port) }));
  const child = spawn(process.execPath, [backendScript], {
    env: { ...process.env, XDG_CONFIG_HOME: config, VALTO_PAGES_KEY: PAGES_KEY, VALTO_SIGN_IN_KEY: SIGN_IN_KEY,
      VALTO_PAGES_PORT: String(pagesPort), VALTO_SIP_LOCAL_PORT: String(await freePort()) },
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
// The same, tried again while the backend does not listen yet.
async function connectWhenUp(url, origin) {
  for (let i = 0; ; i += 1) {
    try { return await connect(url, origin); } catch (e) { if (i > 100 || /refused 4/.test(e.message)) throw e; }
    await sleep(50);
  }
}
const sendMessage = (ws, type, data) => ws.send(JSON.stringify({ EventType: type, Data: data }));
const ofType = (ws, type) => ws.received.filter((m) => m.EventType === type);

module.exports = { PAGES_KEY, SIGN_IN_KEY, sleep, until, startBackend, connect, connectWhenUp, sendMessage, ofType };
