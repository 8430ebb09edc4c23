// The main window's cross-origin and cache header rules as pure functions on
// header lists: no-cache request headers, the local answer to a preflight and
// the cross-origin headers of responses. Only pages of the main window's own
// origin and of the loopback hosts are helped; a request without an Origin
// header, or with another one ("null" included), is left to the server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// Header name and value, in order; several entries may share a name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True for "http://" and "https://" addresses (case-sensitive prefixes).
bool isWebRequestUrl(const std::string& url);

// Header names compare without regard to ASCII case.
bool headerNameEquals(const std::string& a, const std::string& b);
// The value of the last entry named `name`; empty text when there is none.
std::string lastHeaderValue(const HeaderList& headers, const std::string& name);

// Whether a request's Origin value gets the main window's cross-origin help:
// exactly `allowedOrigin` (when that is not empty), or an origin whose host
// is exactly "127.0.0.1" or "localhost" on any scheme and port. Empty text
// and "null" are not admitted.
bool originAdmitted(const std::string& origin, const std::string& allowedOrigin);

// `request` with "Cache-Control", "Pragma" and "Expires" asking for a fresh
// answer added after the entries it has (entries of the same name stay).
HeaderList withNoCacheHeaders(HeaderList request);

struct PreflightAnswer {
  int status = 204;
  std::string statusText = "No Content";
  std::string mimeType = "text/plain";
  HeaderList headers;  // the body is empty
};
// The local answer to a preflight: for an "OPTIONS" request (case-sensitive)
// whose Origin is admitted, allowing that origin with credentials, the
// requested method and headers (defaults when none are named) for a day.
// No answer for any other request: it goes to the network.
std::optional<PreflightAnswer> preflightAnswer(const std::string& method, const HeaderList& request,
                                               const std::string& allowedOrigin);

// The response headers for a request whose Origin is admitted: every
// "Access-Control-*" entry of the server removed and the main window's own
// set added (the origin with credentials, the usual methods, any header,
// the exposed headers, "Vary: Origin"). No rewrite for other requests.
std::optional<HeaderList> rewrittenResponseHeaders(const HeaderList& request, const HeaderList& response,
                                                   const std::string& allowedOrigin);

}  // namespace host
