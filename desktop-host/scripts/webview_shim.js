(function () {
  'use strict';
  if (window.__valtoShimInstalled) return;
  window.__valtoShimInstalled = true;

  // Everything the shim does with its connections goes through functions
  // taken now, at document start, before any script of the page has run. A
  // page that later replaces WebSocket, its methods and accessors, the
  // message event's data, addEventListener or Function.prototype.call never
  // gets hold of a connection (and so of its address with the key): not
  // when the shim reconnects, nor when it sends or receives.
  var bindCall = Function.prototype.bind.bind(Function.prototype.call);
  var getPrototypeOf = Object.getPrototypeOf;
  var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  function member(object, name) {
    for (var at = object; at; at = getPrototypeOf(at)) {
      var found = getOwnPropertyDescriptor(at, name);
      if (found) return found;
    }
    return {};
  }
  var Socket = window.WebSocket;
  var send = bindCall(member(Socket.prototype, 'send').value);
  var readyStateOf = bindCall(member(Socket.prototype, 'readyState').get);
  var listen = bindCall(member(Socket.prototype, 'addEventListener').value);
  var dataOf = bindCall(member(window.MessageEvent.prototype, 'data').get);
  var later = bindCall(window.setTimeout, window);

  var WS_PORT = 8181;
  // The path carries this run's pages' key, which the backend knows from the
  // host: the backend takes no connection to the pages' path without it.
  var WS_URL = 'ws://127.0.0.1:' + WS_PORT + '/pages/' + __VALTO_PAGES_KEY__;
  var ws = null;
  var messageHandlers = [];
  var pendingMessages = [];
  var reconnectTimer = null;
  var reconnectDelay = 500;
  var maxReconnectDelay = 10000;

  function scheduleReconnect() {
    if (reconnectTimer) return;
    reconnectTimer = later(function () {
      reconnectTimer = null;
      connect();
      reconnectDelay = reconnectDelay * 1.5;
      if (reconnectDelay > maxReconnectDelay) reconnectDelay = maxReconnectDelay;
    }, reconnectDelay);
  }

  function isOpen(socket) { return readyStateOf(socket) === 1; }

  function connect() {
    if (ws && (readyStateOf(ws) === 0 || isOpen(ws))) return;
    var socket;
    try {
      socket = new Socket(WS_URL);
    } catch (e) {
      scheduleReconnect();
      return;
    }
    ws = socket;
    listen(socket, 'open', function () {
      reconnectDelay = 500;
      while (pendingMessages.length > 0) {
        var text = pendingMessages[0];
        // Taken off the queue without the page's Array methods.
        for (var i = 1; i < pendingMessages.length; i++) pendingMessages[i - 1] = pendingMessages[i];
        pendingMessages.length -= 1;
        try { send(socket, text); } catch (e) { /* dropped */ }
      }
    });
    listen(socket, 'message', function (event) {
      var message = { data: dataOf(event) };
      var handlers = [];
      for (var i = 0; i < messageHandlers.length; i++) handlers[i] = messageHandlers[i];
      for (var j = 0; j < handlers.length; j++) {
        try { handlers[j](message); } catch (e) { /* the next handler still runs */ }
      }
    });
    listen(socket, 'close', function () {
      if (ws === socket) ws = null;
      scheduleReconnect();
    });
    listen(socket, 'error', function () { /* the close that follows reconnects */ });
  }

  if (typeof window.chrome === 'undefined') window.chrome = {};
  window.chrome.webview = {
    postMessage: function (text) {
      if (ws && isOpen(ws)) {
        send(ws, text);
      } else {
        pendingMessages[pendingMessages.length] = text;
        connect();
      }
    },
    addEventListener: function (name, handler) {
      if (name === 'message' && typeof handler === 'function') messageHandlers[messageHandlers.length] = handler;
    },
    removeEventListener: function (name, handler) {
      if (name !== 'message') return;
      for (var i = 0; i < messageHandlers.length; i++) {
        if (messageHandlers[i] === handler) {
          for (var j = i + 1; j < messageHandlers.length; j++) messageHandlers[j - 1] = messageHandlers[j];
          messageHandlers.length -= 1;
          return;
        }
      }
    },
  };
  window.isWebView21 = true;
  window.isWebView2 = true;
  window.__isWebView = true;

  connect();
})();
