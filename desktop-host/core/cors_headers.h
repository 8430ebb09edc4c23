// The main window's header rules as pure functions: the no-cache request
// headers, and the addresses whose answers its pages may read across origins.
// WebKitGTK neither lets the host answer a preflight itself nor change a
// response's headers: the engine's cross-origin allow-list stands in for both.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace host {

// Header name and value, in order; several entries may share a name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True for "http://" and "https://" addresses (case-sensitive prefixes).
bool isWebRequestUrl(const std::string& url);

// `request` with "Cache-Control", "Pragma" and "Expires" asking for a fresh
// answer added after the entries it has (entries of the same name stay).
HeaderList withNoCacheHeaders(HeaderList request);

// The engine's allow-list of the main window (URL patterns whose answers its
// pages read whatever cross-origin headers they carry): the application's own
// origin and the backend's (http://127.0.0.1). The engine's patterns name no
// port, so each covers its host on every port; nothing else is on the list.
std::vector<std::string> corsAllowList(const std::string& allowedOrigin);

}  // namespace host
