(function () {
  'use strict';
  // In a pop-up, a request for a new window loads in the frame that made it:
  // window.open without a window name (or with "_blank"), and links with
  // the target "_blank" that the page lets go.
  var open = window.open;
  window.open = function (url, name) {
    var target = name === undefined || name === null ? '' : String(name);
    if (target !== '' && target.toLowerCase() !== '_blank') return open.apply(window, arguments);
    if (url !== undefined && url !== null && String(url) !== '') window.location.assign(String(url));
    return window;
  };
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || !e.target || !e.target.closest) return;
    var link = e.target.closest('a[target], area[target]');
    if (!link || !link.href || String(link.target).toLowerCase() !== '_blank') return;
    e.preventDefault();
    window.location.assign(link.href);
  });
})();
