#include "cors_headers.h"

#include <cctype>

namespace host {
namespace {

const char* const kMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD";
const char* const kExposed = "Content-Length, Content-Range, Content-Type, Authorization, X-Requested-With, ETag, Location";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool nameStartsWith(const std::string& name, const std::string& prefix) {
  return name.size() >= prefix.size() && headerNameEquals(name.substr(0, prefix.size()), prefix);
}

// The host of an origin text: after "://", without user information, up to
// an optional ":port".
std::string hostOf(const std::string& origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return std::string();
  std::string rest = origin.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  size_t colon = rest.find(':');
  if (colon != std::string::npos) rest.resize(colon);
  return rest;
}

}  // namespace

bool isWebRequestUrl(const std::string& url) { return startsWith(url, "http://") || startsWith(url, "https://"); }

bool headerNameEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lastHeaderValue(const HeaderList& headers, const std::string& name) {
  std::string value;
  for (const auto& [n, v] : headers) {
    if (headerNameEquals(n, name)) value = v;
  }
  return value;
}

bool originAdmitted(const std::string& origin, const std::string& allowedOrigin) {
  if (origin.empty()) return false;
  if (!allowedOrigin.empty() && origin == allowedOrigin) return true;
  // An origin is scheme, host and port only ("null" has none of them).
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos || origin.find('/', scheme + 3) != std::string::npos) return false;
  std::string host = hostOf(origin);
  return host == "127.0.0.1" || host == "localhost";
}

HeaderList withNoCacheHeaders(HeaderList request) {
  request.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  request.emplace_back("Pragma", "no-cache");
  request.emplace_back("Expires", "0");
  return request;
}

std::optional<PreflightAnswer> preflightAnswer(const std::string& method, const HeaderList& request,
                                               const std::string& allowedOrigin) {
  if (method != "OPTIONS") return std::nullopt;
  std::string origin = lastHeaderValue(request, "Origin");
  if (!originAdmitted(origin, allowedOrigin)) return std::nullopt;
  std::string headers = lastHeaderValue(request, "Access-Control-Request-Headers");
  std::string requested = lastHeaderValue(request, "Access-Control-Request-Method");
  PreflightAnswer answer;
  answer.headers = {
      {"Access-Control-Allow-Origin", origin},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", requested.empty() ? kMethods : requested},
      {"Access-Control-Allow-Headers", headers.empty() ? "*" : headers},
      {"Access-Control-Max-Age", "86400"},
      {"Vary", "Origin"},
  };
  return answer;
}

std::optional<HeaderList> rewrittenResponseHeaders(const HeaderList& request, const HeaderList& response,
                                                   const std::string& allowedOrigin) {
  std::string origin = lastHeaderValue(request, "Origin");
  if (!originAdmitted(origin, allowedOrigin)) return std::nullopt;
  HeaderList out;
  for (const auto& entry : response) {
    if (!nameStartsWith(entry.first, "Access-Control-")) out.push_back(entry);
  }
  out.emplace_back("Access-Control-Allow-Origin", origin);
  out.emplace_back("Access-Control-Allow-Credentials", "true");
  out.emplace_back("Access-Control-Allow-Methods", kMethods);
  out.emplace_back("Access-Control-Allow-Headers", "*");
  out.emplace_back("Access-Control-Expose-Headers", kExposed);
  out.emplace_back("Vary", "Origin");
  return out;
}

}  // namespace host
