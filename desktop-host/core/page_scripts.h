// The scripts the host puts into pages: the webview shim (window.chrome.webview
// over a WebSocket to the backend), the guard that keeps a script to the
// application's own pages, and the sign-in bridge (window.valtoAPI). Their
// texts are desktop-host/scripts/*.js, built into the program.
#pragma once

#include <string>
#include <vector>

namespace host {

// The shim connects to port 8181 (VALTO_PAGES_PORT in the environment, for
// tests that run side by side, names another).
std::string webViewShim();

// `script` run only in a top frame, or a frame of its top frame's origin,
// whose origin is one of `appPages` or whose address starts with one of
// them that is a "file://" folder address.
std::string guardedScript(const std::string& script, const std::vector<std::string>& appPages);

// The sign-in bridge for the backend's port; `key` names this run's
// connection to the backend (only it is given the saved credentials).
std::string loginBridge(int port, const std::string& key);

// A JSON string literal of `text`.
std::string jsonString(const std::string& text);

}  // namespace host
