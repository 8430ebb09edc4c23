(function () {
  'use strict';
  if (window.__valtoShimInstalled) return;
  window.__valtoShimInstalled = true;

  var WS_PORT = 8181;
  // The path carries this run's key, which the backend knows from the host:
  // the backend takes no connection without it.
  var WS_URL = 'ws://127.0.0.1:' + WS_PORT + '/pages/' + __VALTO_PAGES_KEY__;
  var ws = null;
  var messageHandlers = [];
  var pendingMessages = [];
  var reconnectTimer = null;
  var reconnectDelay = 500;
  var maxReconnectDelay = 10000;

  function scheduleReconnect() {
    if (reconnectTimer) return;
    reconnectTimer = setTimeout(function () {
      reconnectTimer = null;
      connect();
      reconnectDelay = Math.min(reconnectDelay * 1.5, maxReconnectDelay);
    }, reconnectDelay);
  }

  function connect() {
    if (ws && (ws.readyState === 0 || ws.readyState === 1)) return;
    var socket;
    try {
      socket = new WebSocket(WS_URL);
    } catch (e) {
      scheduleReconnect();
      return;
    }
    ws = socket;
    socket.onopen = function () {
      reconnectDelay = 500;
      while (pendingMessages.length > 0) {
        var text = pendingMessages.shift();
        try { socket.send(text); } catch (e) { /* dropped */ }
      }
    };
    socket.onmessage = function (event) {
      var message = { data: event.data };
      messageHandlers.slice().forEach(function (handler) {
        try { handler(message); } catch (e) { /* the next handler still runs */ }
      });
    };
    socket.onclose = function () {
      if (ws === socket) ws = null;
      scheduleReconnect();
    };
    socket.onerror = function () { /* the close that follows reconnects */ };
  }

  if (typeof window.chrome === 'undefined') window.chrome = {};
  window.chrome.webview = {
    postMessage: function (text) {
      if (ws && ws.readyState === 1) {
        ws.send(text);
      } else {
        pendingMessages.push(text);
        connect();
      }
    },
    addEventListener: function (name, handler) {
      if (name === 'message' && typeof handler === 'function') messageHandlers.push(handler);
    },
    removeEventListener: function (name, handler) {
      if (name !== 'message') return;
      var at = messageHandlers.indexOf(handler);
      if (at >= 0) messageHandlers.splice(at, 1);
    },
  };
  window.isWebView21 = true;
  window.isWebView2 = true;
  window.__isWebView = true;

  connect();
})();
