(function () {
  'use strict';
  // The connection's path carries this run's key, which the backend knows
  // from the host: only this page is given the saved credentials.
  var WS_URL = 'ws://127.0.0.1:' + __VALTO_BRIDGE_PORT__ + '/sign-in/' + __VALTO_BRIDGE_KEY__;
  var ws = null;
  var pendingRequests = {};
  var reqId = 0;
  var loginResultCbs = [];
  var loginErrorCbs = [];
  var progressCbs = [];

  function typeOf(msg) { return msg.EventType || msg.eventType; }
  function payloadOf(msg) { return msg.Data || msg.data; }

  function dispatch(event) {
    var msg;
    try { msg = JSON.parse(event.data); } catch (e) { return; }
    try {
      var type = typeOf(msg);
      if (type === 'response') {
        if (msg.Data && msg.Data._reqId) {
          var resolve = pendingRequests[msg.Data._reqId];
          if (resolve) {
            delete pendingRequests[msg.Data._reqId];
            resolve(msg.Data);
          }
        }
      } else if (type === 'loginResponse') {
        loginResultCbs.forEach(function (cb) { cb(payloadOf(msg)); });
      } else if (type === 'login-error') {
        loginErrorCbs.forEach(function (cb) { cb(payloadOf(msg)); });
      } else if (type === 'login-progress') {
        progressCbs.forEach(function (cb) { cb(payloadOf(msg)); });
      } else if (type === 'post-login-complete') {
        var data = payloadOf(msg) || {};
        var target = data.embeddedUrl;
        if (!target && data.domain && data.protocol) target = data.protocol + '://' + data.domain + '/home-page/embedded';
        if (target) {
          console.log('[valtoAPI] post-login-complete, navigating to: ' + target);
          window.location.href = target;
        } else {
          console.error('[valtoAPI] post-login-complete with no embeddedUrl');
        }
      }
    } catch (e) { /* the rest of this message's handling is skipped */ }
  }

  function ensureWs() {
    return new Promise(function (resolve, reject) {
      if (ws && ws.readyState === 1) { resolve(ws); return; }
      try {
        var socket = new WebSocket(WS_URL);
        ws = socket;
        socket.onopen = function () { resolve(ws); };
        socket.onerror = function () { reject(new Error('WebSocket connection failed')); };
        socket.onclose = function () { if (ws === socket) ws = null; };
        socket.onmessage = dispatch;
      } catch (e) {
        reject(e);
      }
    });
  }

  function sendRequest(type, data) {
    return ensureWs().then(function (socket) {
      return new Promise(function (resolve, reject) {
        var id = ++reqId;
        var payload = data || {};
        payload._reqId = id;
        pendingRequests[id] = resolve;
        socket.send(JSON.stringify({ EventType: type, Data: payload }));
        setTimeout(function () {
          if (pendingRequests[id]) {
            delete pendingRequests[id];
            reject(new Error('Request timeout'));
          }
        }, 30000);
      });
    });
  }

  function login(domain, username, password, externalLinkBrowser, interfaceMode, alwaysOnTop) {
    return ensureWs().then(function (socket) {
      return new Promise(function (resolve, reject) {
        socket.send(JSON.stringify({
          EventType: 'login',
          Data: {
            domain: domain,
            username: username,
            password: password,
            externalLinkBrowser: externalLinkBrowser || 'system-default',
            interfaceMode: interfaceMode || 'full',
            alwaysOnTop: !!alwaysOnTop,
          },
        }));
        var timer = null;
        function listener(event) {
          var msg;
          try { msg = JSON.parse(event.data); } catch (e) { return; }
          var type = typeOf(msg);
          if (type === 'login-result') {
            socket.removeEventListener('message', listener);
            clearTimeout(timer);
            resolve(payloadOf(msg));
          } else if (type === 'login-error') {
            socket.removeEventListener('message', listener);
            clearTimeout(timer);
            var data = msg.Data || {};
            resolve({ success: false, error: data.message || 'Login failed' });
          }
        }
        socket.addEventListener('message', listener);
        timer = setTimeout(function () {
          socket.removeEventListener('message', listener);
          reject(new Error('Login timeout'));
        }, 30000);
      });
    });
  }

  window.valtoAPI = {
    login: login,
    getLastLogin: function () { return sendRequest('get-saved-credentials', {}); },
    onLoginResult: function (cb) { loginResultCbs.push(cb); },
    onLoginError: function (cb) { loginErrorCbs.push(cb); },
    onProgress: function (cb) { progressCbs.push(cb); },
  };

  ensureWs().catch(function () { /* the next operation tries again */ });
  if (typeof window.__refreshLoginPreferences === 'function') window.__refreshLoginPreferences();
})();
