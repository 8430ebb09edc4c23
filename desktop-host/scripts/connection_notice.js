(function (text) {
  'use strict';
  // Says at the foot of the page why it has no connection to the backend.
  if (window.top !== window) return;
  function show() {
    var note = document.createElement('div');
    note.id = 'valto-connection-notice';
    note.textContent = text;
    note.setAttribute('style', 'position:fixed;left:0;right:0;bottom:0;z-index:2147483647;padding:8px 12px;' +
      'background:#e74c3c;color:#fff;font:14px sans-serif');
    (document.body || document.documentElement).appendChild(note);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', show);
  else show();
})(__VALTO_NOTICE_TEXT__);
