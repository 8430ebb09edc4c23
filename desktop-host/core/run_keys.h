// The keys of one run of the host, with which the backend it starts takes
// WebSocket connections: the pages' key goes only into the webview shim
// (window.chrome.webview of the application's pages), the sign-in key only
// into the sign-in bridge, and the backend takes each on its own path alone.
// Both reach the backend through its own environment, never through the
// host's: every other program the host starts (the browser engine's
// processes, the default browser) inherits the host's.
#pragma once

#include <string>
#include <vector>

namespace host {

// Names of the backend's environment entries that carry the keys.
constexpr const char* kPagesKeyVariable = "VALTO_PAGES_KEY";
constexpr const char* kSignInKeyVariable = "VALTO_SIGN_IN_KEY";

struct RunKeys {
  std::string pages;
  std::string signIn;

  // Two new keys of 32 hexadecimal digits from the kernel's random source.
  // Without one both are empty: the backend then takes no connection at all.
  static RunKeys generate();

  // "NAME=value" entries for the backend's environment.
  std::vector<std::string> backendEnvironment() const;
};

}  // namespace host
