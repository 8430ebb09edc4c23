// Our pages' connection to the backend. The webview shim, and with it this
// run's pages' key, goes into a web view only once the backend this program
// started is found to take the connections to 127.0.0.1 on the pages' port;
// when it is not (another program holds the port, or nothing listens), the
// view's pages show why they have no connection, and the log says it too.
// What was found is settled once per backend start (BackendPorts), so later
// windows of the same backend do not search again.
// GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_ports.h"

namespace host::gtk {

struct PageConnection {
  std::string key;                      // this run's pages' key, which the backend knows
  int port = 0;                         // the pages' port (8181)
  std::function<pid_t()> backendPid;    // the running backend, 0 when none
  std::shared_ptr<BackendPorts> ports;  // what each backend start takes, shared by every window
};

// Looks whether the backend (asked anew at each look) takes the connections
// to `port`, the first look from the main loop, then every
// kPortLookInterval until the answer is settled or kPortLooks looks have
// been made; then calls `done` with the last answer and the backend's
// process id. Stops without calling `done` once `wanted` says no (the window
// has gone, or no longer shows what the answer was for).
void whenPortChecked(std::shared_ptr<BackendPorts> ports, const std::function<pid_t()>& backendPid, int port,
                     std::function<bool()> wanted, std::function<void(PortHolder, pid_t)> done);

// Checks the pages' port of `connection`, puts the shim (or the notice) for
// `appPages` into `view` and then calls `load`, unless `wanted` says no.
// Lines are logged under `component`.
void setUpPages(WebKitWebView* view, const PageConnection& connection, const std::vector<std::string>& appPages,
                const char* component, std::function<bool()> wanted, std::function<void()> load);

}  // namespace host::gtk
