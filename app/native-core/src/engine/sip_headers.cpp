#include "engine/sip_headers.h"

#include <regex>

namespace engine {

namespace {

// Compiled once, on first use (function-local statics are thread-safe).
const std::regex& sipUserPattern() {
  static const std::regex re("sip:([^@;>]+)@", std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& telUserPattern() {
  static const std::regex re("tel:([^;>]+)", std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& quotedNamePattern() {
  static const std::regex re("\"([^\"]+)\"", std::regex::ECMAScript);
  return re;
}
const std::regex& leadingNamePattern() {
  static const std::regex re("^([^<]+)<", std::regex::ECMAScript);
  return re;
}

std::string firstCapture(const std::string& text, const std::regex& re, bool* found) {
  std::smatch m;
  *found = std::regex_search(text, m, re);
  return *found ? m[1].str() : std::string();
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string userFromUri(const std::string& uri) {
  if (uri.empty()) return {};
  bool found = false;
  std::string user = firstCapture(uri, sipUserPattern(), &found);
  if (found) return user;
  user = firstCapture(uri, telUserPattern(), &found);
  if (found) return user;
  return uri;
}

std::string displayNameFromUri(const std::string& uri) {
  if (uri.empty()) return {};
  bool found = false;
  std::string name = firstCapture(uri, quotedNamePattern(), &found);
  if (found) return name;
  name = firstCapture(uri, leadingNamePattern(), &found);
  if (found) {
    const size_t first = name.find_first_not_of(" \t");
    if (first != std::string::npos) {
      const size_t last = name.find_last_not_of(" \t");
      return name.substr(first, last - first + 1);
    }
  }
  return userFromUri(uri);
}

std::optional<size_t> findHeaderIgnoreCase(const std::string& message, const std::string& needle) {
  size_t pos = message.find(needle);
  if (pos != std::string::npos) return pos;
  pos = lowerAscii(message).find(lowerAscii(needle));
  if (pos != std::string::npos) return pos;
  return std::nullopt;
}

std::string headerValue(const std::string& message, const std::string& headerName) {
  if (message.empty() || headerName.empty()) return {};
  size_t start = 0;
  if (std::optional<size_t> pos = findHeaderIgnoreCase(message, headerName + ": ")) {
    start = *pos + headerName.size() + 2;
  } else if (std::optional<size_t> bare = findHeaderIgnoreCase(message, headerName + ":")) {
    start = *bare + headerName.size() + 1;
  } else {
    return {};
  }
  const size_t end = message.find_first_of("\r\n", start);
  return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace engine
