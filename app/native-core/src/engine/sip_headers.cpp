#include "engine/sip_headers.h"

namespace engine {

// These helpers read text straight off the network (a From of 200 KB, a
// Request-URI of nothing but "sip:"): each is a forward scan that looks at a
// byte a bounded number of times, so time is linear in the input and the
// stack depth is constant. No regular expression: the standard library's
// matcher recurses once per byte and overflows the stack on such input.

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string s) {
  for (char& c : s) c = lowerAscii(c);
  return s;
}

// The first position at or after `from` where the four letters of `scheme`
// ("sip:", "tel:", lower case) stand in any letter case.
size_t findScheme(const std::string& text, const char* scheme, size_t from) {
  for (size_t i = from; i + 4 <= text.size(); ++i) {
    if (lowerAscii(text[i]) == scheme[0] && lowerAscii(text[i + 1]) == scheme[1] &&
        lowerAscii(text[i + 2]) == scheme[2] && text[i + 3] == scheme[3])
      return i;
  }
  return std::string::npos;
}

// "sip:" (any case), one or more bytes other than '@', ';' and '>', then '@':
// the first such place, searched from the left; the bytes between are the user.
bool sipUser(const std::string& uri, std::string* user) {
  size_t p = findScheme(uri, "sip:", 0);
  while (p != std::string::npos) {
    const size_t start = p + 4;
    const size_t stop = uri.find_first_of("@;>", start);
    if (stop == std::string::npos) return false;  // no later start can meet an '@' either
    if (stop > start && uri[stop] == '@') {
      *user = uri.substr(start, stop - start);
      return true;
    }
    // Every "sip:" that starts before `stop` runs into the same stop byte.
    p = findScheme(uri, "sip:", stop + 1);
  }
  return false;
}

// "tel:" (any case) and one or more bytes other than ';' and '>': the run
// of such bytes after the first "tel:" that has one.
bool telUser(const std::string& uri, std::string* user) {
  for (size_t p = findScheme(uri, "tel:", 0); p != std::string::npos; p = findScheme(uri, "tel:", p + 4)) {
    const size_t start = p + 4;
    if (start >= uri.size() || uri[start] == ';' || uri[start] == '>') continue;
    const size_t stop = uri.find_first_of(";>", start);
    *user = uri.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    return true;
  }
  return false;
}

// The text between the first pair of double quotation marks that encloses
// at least one byte.
bool quotedName(const std::string& uri, std::string* name) {
  size_t open = uri.find('"');
  while (open != std::string::npos) {
    const size_t close = uri.find('"', open + 1);
    if (close == std::string::npos) return false;
    if (close > open + 1) {
      *name = uri.substr(open + 1, close - open - 1);
      return true;
    }
    open = close;  // two adjacent marks: the second one opens the next try
  }
  return false;
}

// One or more bytes at the very start of the text before its first '<'.
bool leadingName(const std::string& uri, std::string* name) {
  const size_t bracket = uri.find('<');
  if (bracket == std::string::npos || bracket == 0) return false;
  *name = uri.substr(0, bracket);
  return true;
}

}  // namespace

std::string userFromUri(const std::string& uri) {
  if (uri.empty()) return {};
  std::string user;
  if (sipUser(uri, &user)) return user;
  if (telUser(uri, &user)) return user;
  return uri;
}

std::string displayNameFromUri(const std::string& uri) {
  if (uri.empty()) return {};
  std::string name;
  if (quotedName(uri, &name)) return name;
  if (leadingName(uri, &name)) {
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
