// Our pages' connection to the backend. The webview shim, and with it this
// run's key, goes into a web view only once the backend this program started
// is found to take the connections to 127.0.0.1 on the pages' port; when it
// is not (another program holds the port, or nothing listens), the view's
// pages show why they have no connection, and the log says it too.
// GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "listener_owner.h"

namespace host::gtk {

struct PageConnection {
  std::string key;                    // this run's key, which the backend knows
  int port = 0;                       // the pages' port (8181)
  std::function<pid_t()> backendPid;  // the running backend, 0 when none
};

// Looks every 200 ms, for up to 15 s, whether the backend (asked anew at each
// look) takes the connections to `port`, the first look from the main loop;
// then calls `done` with the last answer and the backend's process id. Stops
// without calling `done` once `wanted` says no (the window has gone).
void whenPortChecked(const std::function<pid_t()>& backendPid, int port, std::function<bool()> wanted,
                     std::function<void(PortHolder, pid_t)> done);

// Checks the pages' port of `connection`, puts the shim (or the notice) for
// `appPages` into `view` and then calls `load`, unless `wanted` says no.
// Lines are logged under `component`.
void setUpPages(WebKitWebView* view, const PageConnection& connection, const std::vector<std::string>& appPages,
                const char* component, std::function<bool()> wanted, std::function<void()> load);

}  // namespace host::gtk
