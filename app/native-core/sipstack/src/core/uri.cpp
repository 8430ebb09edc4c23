// Checks of text that comes from outside (URIs typed by the user, header
// values) before anything of it reaches the wire.
#include <cctype>

#include "core/stack.h"

namespace sipstack::core {

namespace {

bool uriCharOk(unsigned char ch) {
  if (std::isalnum(ch)) return true;
  // RFC 3261 unreserved, reserved and escape characters, plus [] for IPv6.
  static const char* extra = "-_.!~*'()%;/?:@&=+$,[]#";
  for (const char* p = extra; *p; ++p)
    if (*p == ch) return true;
  return false;
}

[[noreturn]] void badUri(const char* op, const std::string& why) {
  throw Error(kEInvalidUri, op, statusName(kEInvalidUri) + ": invalid URI (" + why + ")");
}

}  // namespace

std::string addrSpec(const std::string& uri) {
  auto lt = uri.find('<');
  if (lt == std::string::npos) return uri;
  auto gt = uri.find('>', lt);
  if (gt == std::string::npos) return uri.substr(lt + 1);
  return uri.substr(lt + 1, gt - lt - 1);
}

void checkSipUri(const std::string& text, const char* op) {
  for (unsigned char ch : text)
    if (ch == '\r' || ch == '\n' || ch == 0) badUri(op, "control character");
  std::string spec = text;
  auto lt = text.find('<');
  if (lt != std::string::npos) {
    auto gt = text.find('>', lt);
    if (gt == std::string::npos) badUri(op, "missing '>'");
    for (size_t i = gt + 1; i < text.size(); ++i)
      if (!std::isspace(static_cast<unsigned char>(text[i]))) badUri(op, "text after '>'");
    std::string name = text.substr(0, lt);
    size_t q = 0;
    for (char ch : name)
      if (ch == '"') ++q;
    if (q % 2) badUri(op, "unbalanced quotes");
    if (q == 0)
      for (char ch : name)
        if (ch == '<' || ch == '>' || ch == ';' || ch == ',') badUri(op, "bad display name");
    spec = text.substr(lt + 1, gt - lt - 1);
  } else {
    while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.pop_back();
    size_t b = 0;
    while (b < spec.size() && std::isspace(static_cast<unsigned char>(spec[b]))) ++b;
    spec = spec.substr(b);
  }
  std::string lower;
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
  auto at = rest.find('@');
  std::string hostport = at == std::string::npos ? rest : rest.substr(at + 1);
  if (at != std::string::npos && at == 0) badUri(op, "empty user");
  auto end = hostport.find_first_of(";?");
  std::string host = hostport.substr(0, end);
  if (host.empty() || host[0] == ':') badUri(op, "empty host");
  if (host.find('@') != std::string::npos) badUri(op, "bad host");
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']') == std::string::npos) {
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) badUri(op, "bad port");
    for (char ch : port)
      if (!std::isdigit(static_cast<unsigned char>(ch))) badUri(op, "bad port");
    if (std::stoi(port) > 65535) badUri(op, "bad port");
  }
}

void checkHeaderText(const std::string& text, const char* op) {
  for (unsigned char ch : text)
    if (ch == '\r' || ch == '\n' || ch == 0)
      throw Error(kEInval, op, statusName(kEInval) + ": header text contains CR, LF or NUL");
}

void checkHeaders(const SipHeaderVector& headers, const char* op) {
  for (const auto& h : headers) {
    if (h.hName.empty()) throw Error(kEInval, op, statusName(kEInval) + ": empty header name");
    for (unsigned char ch : h.hName)
      if (!(std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '!' || ch == '%' || ch == '*' ||
            ch == '+' || ch == '`' || ch == '\'' || ch == '~'))
        throw Error(kEInval, op, statusName(kEInval) + ": invalid header name");
    checkHeaderText(h.hValue, op);
  }
}

std::string headersText(const SipHeaderVector& headers) {
  std::string out;
  for (const auto& h : headers) out += h.hName + ": " + h.hValue + "\r\n";
  return out;
}

}  // namespace sipstack::core
