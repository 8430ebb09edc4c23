// Checks of text that comes from outside (URIs typed by the user, header
// values) before anything of it reaches the wire.
#include <cctype>

#include "core/stack.h"

namespace sipstack::core {

namespace {

// Taking the byte as unsigned char keeps std::isalnum defined for values above 127. Space, quotes,
// backslash and angle brackets are not in the set, so they fail inside a URI.
bool uriCharOk(unsigned char ch) {
  if (std::isalnum(ch)) return true;
  // RFC 3261 unreserved, reserved and escape characters, plus [] for IPv6.
  static const char* extra = "-_.!~*'()%;/?:@&=+$,[]#";
  for (const char* p = extra; *p; ++p)
    if (*p == ch) return true;
  return false;
}

// Being noreturn, it lets checkSipUri call it in a branch that leaves `start` unset.
[[noreturn]] void badUri(const char* op, const std::string& why) {
  throw Error(kEInvalidUri, op, statusName(kEInvalidUri) + ": invalid URI (" + why + ")");
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

std::string trimBlanks(const std::string& text) {
  // For text that is all blanks b reaches e, and the result is empty.
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// End of a quoted string that starts at text[open] ('"'): the position of its
// closing quote, npos when it is not closed. Quoted pairs ("\x") are skipped.
size_t quotedEnd(const std::string& text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    // The character after a backslash is stepped over, so in "a\"b" with its quotes the search
    // passes the quote at 3 and returns 5. A backslash at the very end moves i past the text and
    // gives npos.
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i;
  }
  return std::string::npos;
}

// The '<' that opens the addr-spec of a name-addr, past a quoted display name
// (which may hold '<' itself); npos when there is none.
size_t addrOpen(const std::string& uri) {
  size_t i = 0;
  while (i < uri.size() && isBlank(uri[i])) ++i;
  if (i < uri.size() && uri[i] == '"') {
    i = quotedEnd(uri, i);
    // An unclosed quote counts as having no '<' at all, even when one follows later in the text.
    if (i == std::string::npos) return i;
  }
  return uri.find('<', i);
}

}  // namespace

// Returns the name without its outer quotes: "Bob" <sip:b@x> gives Bob. Quoted pairs inside stay
// as written, and text without '<' gives an empty name.
std::string displayNameOf(const std::string& uri) {
  const size_t lt = addrOpen(uri);
  if (lt == std::string::npos) return {};
  std::string name = trimBlanks(uri.substr(0, lt));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

// Lenient, unlike checkSipUri: text without '<' comes back whole and untrimmed, and a missing '>'
// gives everything after the '<'.
std::string addrSpec(const std::string& uri) {
  auto lt = addrOpen(uri);
  if (lt == std::string::npos) return uri;
  auto gt = uri.find('>', lt);
  if (gt == std::string::npos) return uri.substr(lt + 1);
  return uri.substr(lt + 1, gt - lt - 1);
}

// Throws on the first problem and returns nothing when the text is acceptable. It first isolates
// the addr-spec, then checks scheme, characters, user, host and port in that order.
void checkSipUri(const std::string& text, const char* op) {
  for (unsigned char ch : text)
    if (ch == '\r' || ch == '\n' || ch == 0) badUri(op, "control character");
  std::string spec = text;
  const std::string lead = trimBlanks(text);
  // Checked before addrOpen, which gives npos for an unclosed quote just as for a bare URI and
  // would lose the real reason.
  if (!lead.empty() && lead[0] == '"' && quotedEnd(lead, 0) == std::string::npos) badUri(op, "unbalanced quotes");
  auto lt = addrOpen(text);
  if (lt != std::string::npos) {
    auto gt = text.find('>', lt);
    if (gt == std::string::npos) badUri(op, "missing '>'");
    for (size_t i = gt + 1; i < text.size(); ++i)
      if (!std::isspace(static_cast<unsigned char>(text[i]))) badUri(op, "text after '>'");
    // The display name: one quoted string (quoted pairs allowed), or words
    // without quotes, backslashes or separators. No control characters.
    const std::string name = trimBlanks(text.substr(0, lt));
    for (unsigned char ch : name)
      if ((ch < 0x20 && ch != '\t') || ch == 0x7F) badUri(op, "control character in the display name");
    if (!name.empty() && name[0] == '"') {
      // The closing quote must be the last character: for "A" x it is at 2 while the name ends at
      // 4, so the name is refused.
      if (quotedEnd(name, 0) != name.size() - 1) badUri(op, "text after the quoted display name");
    } else {
      for (char ch : name)
        if (ch == '"' || ch == '\\' || ch == '<' || ch == '>' || ch == ';' || ch == ',')
          badUri(op, "bad display name");
    }
    // Nothing is trimmed between the brackets, so a space after '<' fails the scheme test below.
    spec = text.substr(lt + 1, gt - lt - 1);
  } else {
    while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.pop_back();
    size_t b = 0;
    while (b < spec.size() && std::isspace(static_cast<unsigned char>(spec[b]))) ++b;
    spec = spec.substr(b);
  }
  std::string lower;
  // Five characters are enough to tell sip: from sips:, in upper or lower case.
  for (char ch : spec.substr(0, 5)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t start;
  if (lower.rfind("sip:", 0) == 0)
    start = 4;
  else if (lower.rfind("sips:", 0) == 0)
    start = 5;
  else
    badUri(op, "not a sip: URI");
  for (size_t i = start; i < spec.size(); ++i)
    if (!uriCharOk(static_cast<unsigned char>(spec[i]))) badUri(op, "character not allowed");
  std::string rest = spec.substr(start);
  // The first '@' ends the user part. In a@b@c the host becomes b@c, which the test for a second
  // '@' below refuses.
  auto at = rest.find('@');
  std::string hostport = at == std::string::npos ? rest : rest.substr(at + 1);
  if (at != std::string::npos && at == 0) badUri(op, "empty user");
  auto end = hostport.find_first_of(";?");
  std::string host = hostport.substr(0, end);
  if (host.empty() || host[0] == ':') badUri(op, "empty host");
  if (host.find('@') != std::string::npos) badUri(op, "bad host");
  auto colon = host.rfind(':');
  // In [::1] the last colon belongs to the address, so a host with ']' skips the port check.
  if (colon != std::string::npos && host.find(']') == std::string::npos) {
    std::string port = host.substr(colon + 1);
    // At most five characters, all digits, means std::stoi cannot throw. 99999 gets that far and
    // fails the range test.
    if (port.empty() || port.size() > 5) badUri(op, "bad port");
    for (char ch : port)
      if (!std::isdigit(static_cast<unsigned char>(ch))) badUri(op, "bad port");
    if (std::stoi(port) > 65535) badUri(op, "bad port");
  }
}

void checkHeaderText(const std::string& text, const char* op) {
  // A line break would end the header early and let the rest of the value pass as another header.
  for (unsigned char ch : text)
    if (ch == '\r' || ch == '\n' || ch == 0)
      throw Error(kEInval, op, statusName(kEInval) + ": header text contains CR, LF or NUL");
}

void checkHeaders(const SipHeaderVector& headers, const char* op) {
  // The whole vector is checked before the caller goes on, and an empty vector passes. Names must
  // be non-empty tokens, while values may be empty.
  for (const auto& h : headers) {
    if (h.hName.empty()) throw Error(kEInval, op, statusName(kEInval) + ": empty header name");
    for (unsigned char ch : h.hName)
      if (!(std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '!' || ch == '%' || ch == '*' ||
            ch == '+' || ch == '`' || ch == '\'' || ch == '~'))
        throw Error(kEInval, op, statusName(kEInval) + ": invalid header name");
    checkHeaderText(h.hValue, op);
  }
}

// Joins names and values as they are, so checkHeaders must have accepted the same vector first.
// Each header ends in CRLF, and no headers give an empty string.
std::string headersText(const SipHeaderVector& headers) {
  std::string out;
  for (const auto& h : headers) out += h.hName + ": " + h.hValue + "\r\n";
  return out;
}

}  // namespace sipstack::core
