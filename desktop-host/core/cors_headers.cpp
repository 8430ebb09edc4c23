/*
 * Appends the fixed no-cache headers to a request, and turns the application's and the backend's
 * origins into engine patterns by way of hostPattern, from the navigation policy.
 */
#include "cors_headers.h"

#include "navigation_policy.h"

namespace host {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool isWebRequestUrl(const std::string& url) { return startsWith(url, "http://") || startsWith(url, "https://"); }

HeaderList withNoCacheHeaders(HeaderList request) {
  request.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  request.emplace_back("Pragma", "no-cache");
  request.emplace_back("Expires", "0");
  return request;
}

std::vector<std::string> corsAllowList(const std::string& allowedOrigin) {
  std::vector<std::string> list;
  for (const std::string& origin : {allowedOrigin, std::string("http://127.0.0.1")}) {
    std::string pattern = isWebRequestUrl(origin) ? hostPattern(origin) : std::string();
    if (pattern.empty()) continue;
    bool known = false;
    // Patterns are compared rather than origins, so two origins that come to the same pattern give
    // one entry.
    for (const auto& p : list) known = known || p == pattern;
    if (!known) list.push_back(pattern);
  }
  return list;
}

}  // namespace host
