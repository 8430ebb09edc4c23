// What the windows may load and open: pure decisions on URL texts, shared by
// every window of the window layer. No browser engine is involved.
#pragma once

#include <string>

namespace host {

// Scheme, host and port of a web address: the text up to, not including, the
// first "/" after "://", or the whole URL when no "/" follows; empty when the
// URL has no "://".
std::string originOf(const std::string& url);

// The sign-in window's navigations.
enum class SignInNavigation {
  Allow,     // local content: file, data and about addresses
  HandOver,  // the post-login address: open the main window for it
  Block,
};
// Only a web address in the window's main frame hands over; a sub-frame
// (an embedded page of the sign-in page) never opens the main window.
SignInNavigation decideSignInNavigation(const std::string& url, bool mainFrame);

// The main window's navigations, in every frame: local content, the allowed
// origin (also wrapped in a blob address) and the loopback hosts.
bool mainWindowAllowsNavigation(const std::string& url, const std::string& allowedOrigin);

// New windows a page asks for.
enum class PopupAction {
  OpenWindow,     // a pop-up window of our own
  OpenInBrowser,  // the user's default web browser
  Block,
};
// From the main window: the allowed origin's own pages open as pop-up
// windows; any other web site goes to the default browser.
PopupAction decideMainWindowPopup(const std::string& url, const std::string& allowedOrigin);
// From the sign-in window, which stays the only window before sign-in: web
// sites go to the default browser, nothing opens a window.
PopupAction decideSignInPopup(const std::string& url);

// A pop-up window's navigations: web and local addresses.
bool popupWindowAllowsNavigation(const std::string& url);

// The URL as log lines show it: without query and fragment, which can carry
// session tokens; a data address only with its media type.
std::string urlForLog(const std::string& url);

// The engine's URL pattern ("scheme://host/*") for the pages of an origin:
// its scheme and host, without user information and port (the engine's
// patterns name no port). Empty for a text without "://" or a host, or with
// a "*" in the host.
std::string hostPattern(const std::string& origin);

// A "file://" URI for an absolute file path, every byte outside the URI's
// path characters percent-encoded (a folder named "a #1" gives "a%20%231").
std::string fileUri(const std::string& absolutePath);

}  // namespace host
