(function (appPages) {
  'use strict';
  // Runs the script below only in the application's own pages: a top frame,
  // or a frame of the same origin as its top frame, whose address is under
  // one of `appPages` (an origin, or the folder of the local pages).
  var own = false;
  try {
    own = window.top === window || window.top.location.origin === window.location.origin;
  } catch (e) {
    own = false;  // a frame of another origin
  }
  var href = String(window.location.href);
  var origin = String(window.location.origin);
  own = own && appPages.some(function (page) {
    return page.indexOf('file://') === 0 ? href.indexOf(page) === 0 : origin === page;
  });
  if (!own) return;
  __VALTO_GUARDED_SCRIPT__
})(__VALTO_APP_PAGES__);
