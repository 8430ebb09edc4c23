// A pop-up window of the main window's own site. It opens no further
// windows (their address loads in the pop-up itself), follows web and local
// addresses only, and shows none of the page's script dialogs. Closing it
// affects nothing else. GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace host::gtk {

class PopupWindow {
 public:
  // The web view for a pop-up that `opener` asked for; the window appears
  // once the engine has set the view up and goes when it is closed.
  static WebKitWebView* open(WebKitWebView* opener);
};

}  // namespace host::gtk
