'use strict';
// The desktop host's injected page scripts (desktop-host/scripts) in a
// window-like sandbox against a local `ws` server or the stand-in backend:
// the webview shim with its queue and reconnect delays, its connection out
// of the page's reach, the guard that keeps it to the application's own
// pages, and the sign-in bridge with its requests and messages.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const net = require('net');
const path = require('path');
const vm = require('vm');
const { WebSocket, WebSocketServer } = require('ws');
const { PAGES_KEY, startBackend } = require('./host_support');

const scripts = path.join(__dirname, '../../../../desktop-host/scripts');
const read = (name) => fs.readFileSync(path.join(scripts, name), 'utf8');
const shimText = read('webview_shim.js');
const guardText = read('page_guard.js');
const bridgeText = read('login_bridge.js');

// Values made inside a sandbox, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await sleep(5);
  }
  return check();
}
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
function startServer(port, pathSeen) {
  return new Promise((resolve) => {
    const wss = new WebSocketServer({ host: '127.0.0.1', port });
    wss.received = [];
    wss.on('connection', (socket, req) => {
      if (pathSeen) pathSeen.push(req.url);
      socket.on('message', (data) => wss.received.push(String(data)));
    });
    wss.on('listening', () => resolve(wss));
  });
}
const stop = (wss) => new Promise((resolve) => {
  for (const c of wss.clients) c.terminate();
  wss.close(() => resolve());
});

// The browser's own WebSocket, MessageEvent and EventTarget, made in the
// window's realm as native code would be: nothing of them runs through what
// a page's script can replace (private fields, functions taken before any
// page script). `connect` opens the real connection (of the test, on `ws`)
// and reports what happens to it with `report(type, data)`.
const browserClasses = `(function (connect) {
  'use strict';
  var apply = Reflect.apply;
  var dispatch;
  class Event {
    #type;
    #target;
    constructor(type, init, target) { this.#type = String(type); this.#target = target || null; }
    get type() { return this.#type; }
    get target() { return this.#target; }
  }
  class MessageEvent extends Event {
    #data;
    constructor(type, init, target) { super(type, init, target); this.#data = init.data; }
    get data() { return this.#data; }
  }
  class EventTarget {
    #listeners = [];
    static {
      dispatch = function (target, type, event) {
        var list = target.#listeners;
        var now = [];
        for (var i = 0; i < list.length; i++) now[i] = list[i];
        for (var j = 0; j < now.length; j++) {
          if (now[j].type === type) { try { apply(now[j].listener, target, [event]); } catch (e) { /* reported, not thrown */ } }
        }
      };
    }
    addEventListener(type, listener) {
      if (typeof listener !== 'function') return;
      var list = this.#listeners;
      list[list.length] = { type: String(type), listener: listener };
    }
    removeEventListener(type, listener) {
      var list = this.#listeners;
      for (var i = 0; i < list.length; i++) {
        if (list[i].type === String(type) && list[i].listener === listener) {
          for (var j = i + 1; j < list.length; j++) list[j - 1] = list[j];
          list.length -= 1;
          return;
        }
      }
    }
  }
  class WebSocket extends EventTarget {
    #url;
    #state = 0;
    #connection;
    #handlers = { open: null, message: null, error: null, close: null };
    constructor(url) {
      super();
      this.#url = String(url);
      var self = this;
      this.#connection = connect(this.#url, function (type, data) {
        if (type === 'open') self.#state = 1;
        if (type === 'close') self.#state = 3;
        var event = type === 'message' ? new MessageEvent(type, { data: data }, self) : new Event(type, {}, self);
        var handler = self.#handlers[type];
        if (typeof handler === 'function') { try { apply(handler, self, [event]); } catch (e) { /* reported */ } }
        dispatch(self, type, event);
      });
    }
    get url() { return this.#url; }
    get readyState() { return this.#state; }
    get onopen() { return this.#handlers.open; }
    set onopen(h) { this.#handlers.open = h; }
    get onmessage() { return this.#handlers.message; }
    set onmessage(h) { this.#handlers.message = h; }
    get onerror() { return this.#handlers.error; }
    set onerror(h) { this.#handlers.error = h; }
    get onclose() { return this.#handlers.close; }
    set onclose(h) { this.#handlers.close = h; }
    send(data) {
      if (this.#state !== 1) throw new Error('InvalidStateError: the connection is not open');
      this.#connection.send(data);
    }
    close() {
      if (this.#state > 1) return;
      this.#state = 2;
      this.#connection.close();
    }
  }
  window.Event = Event;
  window.MessageEvent = MessageEvent;
  window.EventTarget = EventTarget;
  window.WebSocket = WebSocket;
})`;

// A window of its own: `timeouts` records every delay asked for; with
// `scale` a delay runs after delay*scale real milliseconds. `sockets` holds
// the test's side of each of the page's connections (`ws` objects), so that
// a test can wait until it is open.
function makeWindow({ href = 'http://127.0.0.1:8181/app', origin = 'http://127.0.0.1:8181', scale = 1, top } = {}) {
  const timers = [];
  const sockets = [];
  const w = {
    sockets,
    console: { log: (...a) => w.logs.push(a.join(' ')), error: (...a) => w.errors.push(a.join(' ')) },
    JSON, Promise, Error, Math, String,
    location: { href, origin },
    logs: [], errors: [], timeouts: [],
    setTimeout: (fn, ms) => {
      w.timeouts.push(ms);
      // A stopped window starts nothing more: a shim whose server went away
      // would otherwise go on reconnecting and could reach a later test's
      // server on a port handed out again (and keep this process alive).
      if (w.stopped) return null;
      const t = setTimeout(fn, ms * scale);
      timers.push(t);
      return t;
    },
    clearTimeout: (t) => clearTimeout(t),
    stopTimers: () => { w.stopped = true; timers.forEach(clearTimeout); },
  };
  w.window = w;
  w.top = top || w;
  vm.createContext(w);
  // Like a browser's, the connections send the page's origin.
  const connect = (url, report) => {
    const socket = new WebSocket(url, { origin: w.location.origin });
    sockets.push(socket);
    socket.on('open', () => report('open'));
    socket.on('message', (data, isBinary) => report('message', isBinary ? data : String(data)));
    socket.on('error', () => report('error'));
    socket.on('close', () => report('close'));
    return { send: (data) => socket.send(data), close: () => socket.close() };
  };
  vm.runInContext(browserClasses, w)(connect);
  return w;
}
const shimOnPort = (port, key = 'k3y') =>
  shimText.replace('var WS_PORT = 8181;', `var WS_PORT = ${port};`).replace('__VALTO_PAGES_KEY__', JSON.stringify(key));
const guarded = (script, pages) =>
  guardText.replace('__VALTO_GUARDED_SCRIPT__', () => script).replace('__VALTO_APP_PAGES__', JSON.stringify(pages));

test('the shim posts at once when open, queues while closed, and delivers raw texts to each handler', async () => {
  const port = await freePort();
  const w = makeWindow();
  w.chrome = { runtime: 'kept' };
  vm.runInContext(shimOnPort(port), w);
  vm.runInContext(shimOnPort(port), w);  // a second run installs nothing
  assert.strictEqual(w.__valtoShimInstalled, true);
  assert.strictEqual(w.chrome.runtime, 'kept');
  assert.ok(w.isWebView21 && w.isWebView2 && w.__isWebView);
  const webview = w.chrome.webview;
  webview.postMessage('{"EventType":"first"}');
  webview.postMessage('{"EventType":"second"}');
  // Nobody listens yet: the texts wait; then the server comes and takes them in order.
  await sleep(100);
  const paths = [];
  const wss = await startServer(port, paths);
  try {
    assert.ok(await until(() => wss.received.length === 2, 5000), 'queued texts sent');
    // The connection names this run's key.
    assert.deepStrictEqual(paths, ['/pages/k3y']);
    assert.deepStrictEqual(wss.received, ['{"EventType":"first"}', '{"EventType":"second"}']);
    webview.postMessage('third');
    assert.ok(await until(() => wss.received.length === 3));
    assert.strictEqual(wss.received[2], 'third');

    const seen = [];
    const twice = (e) => seen.push(['twice', e.data]);
    webview.addEventListener('message', twice);
    webview.addEventListener('message', twice);
    webview.addEventListener('message', () => { throw new Error('a failing handler'); });
    webview.addEventListener('message', (e) => seen.push(['last', e.data, Object.keys(e)]));
    webview.addEventListener('other', () => seen.push('other'));
    webview.addEventListener('message', 'not a function');
    for (const c of wss.clients) c.send('{"raw": true}');
    assert.ok(await until(() => seen.length === 3));
    assert.deepStrictEqual(plain(seen), [['twice', '{"raw": true}'], ['twice', '{"raw": true}'],
      ['last', '{"raw": true}', ['data']]]);
    webview.removeEventListener('message', twice);
    seen.length = 0;
    for (const c of wss.clients) c.send('again');
    assert.ok(await until(() => seen.length === 2));
    assert.deepStrictEqual(seen.map((s) => s[0]), ['twice', 'last']);
  } finally {
    w.stopTimers();
    await stop(wss);
  }
});

test('the shim reconnects after 500 ms growing by half up to 10 s, and from 500 ms again once connected', async () => {
  const port = await freePort();
  const w = makeWindow({ scale: 0.02 });
  vm.runInContext(shimOnPort(port), w);
  assert.ok(await until(() => w.timeouts.length >= 10, 10000));
  assert.deepStrictEqual(w.timeouts.slice(0, 10),
    [500, 750, 1125, 1687.5, 2531.25, 3796.875, 5695.3125, 8542.96875, 10000, 10000]);
  const wss = await startServer(port);
  try {
    assert.ok(await until(() => wss.clients.size === 1, 5000), 'connected');
    const before = w.timeouts.length;
    for (const c of wss.clients) c.terminate();
    assert.ok(await until(() => w.timeouts.length > before));
    assert.strictEqual(w.timeouts[before], 500);
  } finally {
    w.stopTimers();
    await stop(wss);
  }
});

test('a page that replaces WebSocket and what the shim calls never gets hold of its connection, also when it reconnects',
  async () => {
    const b = await startBackend();
    const w = makeWindow({ href: `${b.origin}/app`, origin: b.origin });
    try {
      vm.runInContext(shimOnPort(b.pagesPort, PAGES_KEY), w);
      // (The backend may still be coming up: the shim then tries again.)
      const lastOpen = () => w.sockets.length > 0 && w.sockets.at(-1).readyState === WebSocket.OPEN;
      assert.ok(await until(lastOpen), 'connected to the backend');
      const connections = w.sockets.length;
      // The page's own script, which runs after the shim: it replaces the
      // constructor, the connection's methods and accessors, the events'
      // members and the functions a script calls through, and notes every
      // connection (its address) that reaches it.
      vm.runInContext(`(function () {
        var caught = window.caught = [];
        var apply = Reflect.apply;
        var describe = function (o, name) {
          for (var at = o; at; at = Object.getPrototypeOf(at)) {
            var d = Object.getOwnPropertyDescriptor(at, name);
            if (d) return d;
          }
          return {};
        };
        var Original = window.WebSocket;
        var proto = Original.prototype;
        var urlGet = describe(proto, 'url').get;
        var targetGet = describe(Event.prototype, 'target').get;
        var note = function (what, socket) {
          try { caught.push(what + ' ' + apply(urlGet, socket, [])); } catch (e) { /* not a connection */ }
        };
        var noteEvent = function (what, event) { note(what, apply(targetGet, event, [])); };
        window.WebSocket = function (url, protocols) { caught.push('new ' + url); return new Original(url, protocols); };
        window.WebSocket.prototype = proto;
        ['send', 'close', 'addEventListener', 'removeEventListener'].forEach(function (name) {
          var was = describe(proto, name).value;
          Object.defineProperty(proto, name, { configurable: true, writable: true,
            value: function () { note(name, this); return apply(was, this, arguments); } });
        });
        ['url', 'readyState', 'onopen', 'onmessage', 'onclose', 'onerror'].forEach(function (name) {
          var d = describe(proto, name);
          Object.defineProperty(proto, name, { configurable: true,
            get: function () { note(name, this); return d.get ? apply(d.get, this, []) : undefined; },
            set: function (v) { note(name, this); if (d.set) apply(d.set, this, [v]); } });
        });
        [[MessageEvent.prototype, 'data'], [Event.prototype, 'type'], [Event.prototype, 'target']].forEach(function (m) {
          var get = describe(m[0], m[1]).get;
          Object.defineProperty(m[0], m[1], { configurable: true,
            get: function () { noteEvent(m[1], this); return apply(get, this, []); } });
        });
        ['call', 'apply', 'bind'].forEach(function (name) {
          var was = Function.prototype[name];
          Function.prototype[name] = function (self) { note(name, self); return apply(was, this, arguments); };
        });
      })();`, w);
      // A binary message: the backend closes the connection (1003), and the shim connects again.
      vm.runInContext('chrome.webview.postMessage(new Uint8Array([1, 2, 3]))', w);
      assert.ok(await until(() => w.sockets.length === connections + 1 && lastOpen()), 'connected again');
      vm.runInContext('chrome.webview.postMessage(JSON.stringify({ EventType: "page-seen", Data: { text: "after" } }))', w);
      // An answer of the backend reaches the page's handler.
      vm.runInContext(`window.answers = [];
        chrome.webview.addEventListener('message', function (e) { answers[answers.length] = JSON.parse(e.data).EventType; });
        chrome.webview.postMessage(JSON.stringify({ EventType: 'login', Data: {} }));`, w);
      assert.ok(await until(() => w.answers.length === 1), 'answered');
      assert.deepStrictEqual(plain(w.answers), ['login-error']);
      // The backend lists what the page posted over the new connection.
      let seen = '';
      for (const end = Date.now() + 5000; seen !== 'after\n' && Date.now() < end; await sleep(50)) {
        seen = await (await fetch(`${b.origin}/seen`, { signal: AbortSignal.timeout(2000) })).text();
      }
      assert.strictEqual(seen, 'after\n');
      assert.deepStrictEqual(plain(w.caught), []);
    } finally {
      w.stopTimers();
      b.child.kill('SIGKILL');
    }
  });

test('the guard gives the shim only to the application\'s own pages and their same-origin frames', async () => {
  const port = await freePort();
  const pages = ['file:///opt/app/ui/', 'http://127.0.0.1:8181'];
  const foreignTop = { location: { get origin() { throw new Error('SecurityError'); } } };
  const cases = [
    [{ href: 'file:///opt/app/ui/login/login', origin: 'file://' }, true],
    [{ href: 'http://127.0.0.1:8181/app', origin: 'http://127.0.0.1:8181' }, true],
    [{ href: 'http://127.0.0.1:8181/frame', origin: 'http://127.0.0.1:8181',
      top: { location: { origin: 'http://127.0.0.1:8181' } } }, true],
    [{ href: 'https://ads.example/frame', origin: 'https://ads.example', top: foreignTop }, false],
    [{ href: 'http://127.0.0.1:8181/frame', origin: 'http://127.0.0.1:8181', top: foreignTop }, false],
    [{ href: 'https://ads.example/', origin: 'https://ads.example' }, false],
    [{ href: 'http://127.0.0.1:9999/', origin: 'http://127.0.0.1:9999' }, false],
    [{ href: 'file:///home/user/other.html', origin: 'file://' }, false],
  ];
  for (const [where, installed] of cases) {
    const w = makeWindow(where);
    vm.runInContext(guarded(shimOnPort(port), pages), w);
    assert.strictEqual(Boolean(w.chrome && w.chrome.webview), installed, where.href);
    w.stopTimers();
  }
});

async function bridgeWindow(port, key = 'k3y') {
  const w = makeWindow({ href: 'file:///opt/app/ui/login/login', origin: 'file://' });
  const text = bridgeText.replace('__VALTO_BRIDGE_PORT__', String(port)).replace('__VALTO_BRIDGE_KEY__', JSON.stringify(key));
  vm.runInContext(text, w);
  return w;
}

test('the bridge signs in, asks for saved credentials and follows the backend\'s messages', async () => {
  const port = await freePort();
  const paths = [];
  const wss = await startServer(port, paths);
  const w = await bridgeWindow(port);
  try {
    assert.ok(await until(() => wss.clients.size === 1), 'connected at once');
    // The server may see the connection before the page does; a login while
    // the page's socket still connects would open a second one.
    assert.ok(await until(() => w.sockets.length === 1 && w.sockets[0].readyState === WebSocket.OPEN));
    assert.deepStrictEqual(paths, ['/sign-in/k3y']);
    const [server] = wss.clients;
    const api = w.valtoAPI;
    const results = []; const errors = []; const progress = [];
    api.onLoginResult((d) => results.push(d));
    api.onLoginError((d) => errors.push(d));
    api.onLoginError(() => { throw new Error('a failing callback'); });
    api.onLoginError((d) => errors.push(['never', d]));
    api.onProgress((d) => progress.push(d));

    // login with the defaults; answered by login-result.
    let answer = api.login('pbx.example', 'agent', 'pw', '', '', undefined);
    assert.ok(await until(() => wss.received.length === 1));
    assert.deepStrictEqual(JSON.parse(wss.received[0]), { EventType: 'login', Data: {
      domain: 'pbx.example', username: 'agent', password: 'pw',
      externalLinkBrowser: 'system-default', interfaceMode: 'full', alwaysOnTop: false } });
    server.send(JSON.stringify({ eventType: 'login-progress', data: { step: 1 } }));
    server.send('not json');
    server.send(JSON.stringify({ EventType: 'login-result', Data: { success: true } }));
    assert.deepStrictEqual(plain(await answer), { success: true });
    assert.deepStrictEqual(plain(progress), [{ step: 1 }]);

    // login-error: the callbacks first (stopping at a failing one), then the waiting login.
    answer = api.login('d', 'u', 'p', 'chrome', 'minimal', 1);
    assert.ok(await until(() => wss.received.length === 2));
    assert.strictEqual(JSON.parse(wss.received[1]).Data.alwaysOnTop, true);
    server.send(JSON.stringify({ EventType: 'login-error', Data: { message: 'Wrong password' } }));
    assert.deepStrictEqual(plain(await answer), { success: false, error: 'Wrong password' });
    assert.deepStrictEqual(plain(errors), [{ message: 'Wrong password' }]);
    answer = api.login('d', 'u', 'p');
    server.send(JSON.stringify({ eventType: 'login-error', data: {} }));
    assert.deepStrictEqual(plain(await answer), { success: false, error: 'Login failed' });

    // Two requests, answered independently; stray answers resolve nothing.
    const first = api.getLastLogin();
    const second = api.getLastLogin();
    assert.ok(await until(() => wss.received.length === 5));
    assert.deepStrictEqual(wss.received.slice(3).map(JSON.parse), [
      { EventType: 'get-saved-credentials', Data: { _reqId: 1 } },
      { EventType: 'get-saved-credentials', Data: { _reqId: 2 } }]);
    server.send(JSON.stringify({ EventType: 'response', data: { _reqId: 1, username: 'lower-case data' } }));
    server.send(JSON.stringify({ EventType: 'response', Data: { _reqId: 0 } }));
    server.send(JSON.stringify({ EventType: 'response', Data: { _reqId: 7 } }));
    server.send(JSON.stringify({ EventType: 'response', Data: { _reqId: 2, username: 'b' } }));
    server.send(JSON.stringify({ EventType: 'response', Data: { _reqId: 1, username: 'a' } }));
    assert.deepStrictEqual(plain(await first), { _reqId: 1, username: 'a' });
    assert.deepStrictEqual(plain(await second), { _reqId: 2, username: 'b' });

    server.send(JSON.stringify({ EventType: 'loginResponse', Data: { ok: 1 } }));
    // post-login-complete: no target, protocol and domain, then embeddedUrl.
    server.send(JSON.stringify({ EventType: 'post-login-complete' }));
    assert.ok(await until(() => w.errors.length === 1));
    assert.strictEqual(w.errors[0], '[valtoAPI] post-login-complete with no embeddedUrl');
    server.send(JSON.stringify({ eventType: 'post-login-complete', data: { protocol: 'https', domain: 'pbx.example' } }));
    assert.ok(await until(() => w.location.href === 'https://pbx.example/home-page/embedded'));
    server.send(JSON.stringify({ EventType: 'post-login-complete', Data: { embeddedUrl: 'http://127.0.0.1:1/app' } }));
    assert.ok(await until(() => w.location.href === 'http://127.0.0.1:1/app'));
    assert.deepStrictEqual(w.logs, ['[valtoAPI] post-login-complete, navigating to: https://pbx.example/home-page/embedded',
      '[valtoAPI] post-login-complete, navigating to: http://127.0.0.1:1/app']);
    assert.deepStrictEqual(plain(results), [{ ok: 1 }]);
  } finally {
    w.stopTimers();
    await stop(wss);
  }
});

test('the bridge reports a missing backend and times out its waits after 30 s', async () => {
  const port = await freePort();
  let w = await bridgeWindow(port);
  await assert.rejects(w.valtoAPI.login('d', 'u', 'p'), /WebSocket connection failed/);
  await assert.rejects(w.valtoAPI.getLastLogin(), /WebSocket connection failed/);
  w.stopTimers();

  const wss = await startServer(port);
  w = makeWindow({ scale: 0.001 });
  vm.runInContext(bridgeText.replace('__VALTO_BRIDGE_PORT__', String(port)).replace('__VALTO_BRIDGE_KEY__', '"k"'), w);
  try {
    await assert.rejects(w.valtoAPI.login('d', 'u', 'p'), /Login timeout/);
    await assert.rejects(w.valtoAPI.getLastLogin(), /Request timeout/);
    assert.ok(w.timeouts.includes(30000));
  } finally {
    w.stopTimers();
    await stop(wss);
  }
});
