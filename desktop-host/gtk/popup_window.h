// A pop-up window of the main window's own site. It is a web view of its
// own, not related to the main window: the engine grants the main window's
// cross-origin allow-list to its whole web process, and a pop-up must keep
// the engine's default policy. It opens no further windows (their address
// loads in the pop-up itself), follows web and local addresses only, and
// shows none of the page's script dialogs. Closing it affects nothing else.
// GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "page_connection.h"

namespace host::gtk {

class PopupWindow {
 public:
  // Opens a pop-up window showing `url`; pages of `allowedOrigin` in it get
  // the shim for `pages`. The window goes when it is closed.
  static GtkWindow* open(const std::string& url, const std::string& allowedOrigin, const PageConnection& pages);
};

}  // namespace host::gtk
