// The scripts the host puts into pages: the webview shim (window.chrome.webview
// over a WebSocket to the backend), the guard that keeps a script to the
// application's own pages, and the sign-in bridge (window.valtoAPI). Their
// texts are desktop-host/scripts/*.js, built into the program.
#pragma once

#include <string>
#include <vector>

namespace host {

// The shim for this run's `key` (the backend takes no connection without
// it). It connects to port 8181 (pagesPort() below).
std::string webViewShim(const std::string& key);

// The port of the pages' connection: 8181, or VALTO_PAGES_PORT from the
// environment, for tests that run side by side.
int pagesPort();

// `script` run only in a top frame, or a frame of its top frame's origin,
// whose origin is one of `appPages` or whose address starts with one of
// them that is a "file://" folder address.
std::string guardedScript(const std::string& script, const std::vector<std::string>& appPages);

// The engine's URL patterns ("scheme://host/path*") under which a page
// script of `appPages` is put into a page at all: an origin's scheme and
// host (the engine's patterns name no port: guardedScript checks it), a
// "file://" folder with everything below it. A "*" of a path stands for
// itself, never for other text.
std::vector<std::string> pagePatterns(const std::vector<std::string>& appPages);

// The script of every frame of a pop-up that loads the frame's own requests
// for a new window in that frame.
std::string popupFrames();

// A notice of `text` at the foot of a top frame's page (why the page has no
// connection to the backend).
std::string connectionNotice(const std::string& text);

// The sign-in bridge for the backend's port; `key` names this run's
// connection to the backend (only it is given the saved credentials).
std::string loginBridge(int port, const std::string& key);

// A JSON string literal of `text`.
std::string jsonString(const std::string& text);

}  // namespace host
