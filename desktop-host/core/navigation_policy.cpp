// Navigation and pop-up decisions of the windows, and URL texts for logs.
#include "navigation_policy.h"

namespace host {
namespace {

// rfind with position 0 can match only at the start, so the rest of a long URL is not searched.
// The comparison is case-sensitive.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isWebAddress(const std::string& url) { return startsWith(url, "http://") || startsWith(url, "https://"); }

bool isLocalContent(const std::string& url) {
  return startsWith(url, "file://") || startsWith(url, "data:") || startsWith(url, "about:");
}

// Host of an address with "://": no user information, no port.
std::string hostOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  std::string authority = url.substr(scheme + 3);
  size_t end = authority.find_first_of("/?#");
  if (end != std::string::npos) authority.resize(end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  size_t colon = authority.find(':');
  if (colon != std::string::npos) authority.resize(colon);
  return authority;
}

}  // namespace

std::string originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

SignInNavigation decideSignInNavigation(const std::string& url, bool mainFrame) {
  // Local content is allowed in sub-frames too; the frame matters only for web addresses.
  if (isLocalContent(url)) return SignInNavigation::Allow;
  if (isWebAddress(url) && mainFrame) return SignInNavigation::HandOver;
  return SignInNavigation::Block;
}

bool mainWindowAllowsNavigation(const std::string& url, const std::string& allowedOrigin) {
  if (startsWith(url, "data:") || startsWith(url, "about:") || startsWith(url, "file://")) return true;
  if (!allowedOrigin.empty()) {
    std::string inner = startsWith(url, "blob:") ? url.substr(5) : url;
    if (originOf(inner) == allowedOrigin) return true;
  }
  // A mismatch with the allowed origin is not final: the loopback hosts pass on any port, even
  // when the allowed origin is empty.
  std::string host = hostOf(url);
  return host == "127.0.0.1" || host == "localhost";
}

PopupAction decideMainWindowPopup(const std::string& url, const std::string& allowedOrigin) {
  // Tested first, so a data, file or blob address never opens a window, whatever the allowed
  // origin is.
  if (!isWebAddress(url)) return PopupAction::Block;
  if (!allowedOrigin.empty() && originOf(url) == allowedOrigin) return PopupAction::OpenWindow;
  return PopupAction::OpenInBrowser;
}

PopupAction decideSignInPopup(const std::string& url) {
  return isWebAddress(url) ? PopupAction::OpenInBrowser : PopupAction::Block;
}

bool popupWindowAllowsNavigation(const std::string& url) { return isWebAddress(url) || isLocalContent(url); }

std::string urlForLog(const std::string& url) {
  if (startsWith(url, "data:")) {
    size_t comma = url.find(',');
    // The content after the comma stays out of the log: data:text/html,abc is shown as
    // data:text/html, with its comma, and an address without a comma only as data:.
    return comma == std::string::npos ? std::string("data:") : url.substr(0, comma + 1);
  }
  size_t end = url.find_first_of("?#");
  return end == std::string::npos ? url : url.substr(0, end);
}

std::string hostPattern(const std::string& origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::string();
  std::string rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string::npos) rest.resize(end);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) rest.resize(colon);
  // A "*" in the host would act as a wildcard and widen the pattern to other hosts.
  if (rest.empty() || rest.find('*') != std::string::npos) return std::string();
  return origin.substr(0, scheme) + "://" + rest + "/*";
}

std::string fileUri(const std::string& absolutePath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes must be unsigned, or those above 127 could give a negative index into kHex. A UTF-8
  // "é" becomes %C3%A9, and "%" itself becomes %25.
  for (unsigned char c : absolutePath) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string("-._~!$&'()*+,=:@/").find(static_cast<char>(c)) != std::string::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace host
