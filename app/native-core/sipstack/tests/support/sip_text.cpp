/*
 * Takes SIP header text apart with plain string searches and wraps the UDP calls that go with it.
 * A head is split into lines, isHeader() selects among them, and the parameter and sent-by readers
 * pick values out of one line; responseTarget() combines those two into the address for a
 * response. No state is kept between calls, and text that is absent comes back as an empty string.
 */
#include "sip_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace sipstack::testing::siptext {

std::vector<std::string> splitLines(const std::string& head) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= head.size()) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) {
      // A trailing CRLF adds no empty line: "A\r\nB\r\n" gives A and B. Empty lines in between are
      // kept.
      if (pos < head.size()) out.push_back(head.substr(pos));
      break;
    }
    out.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Compact names count only if the caller lists them, as in {"Via", "v"}. A request line does not
// match a header name, because the text before its colon is like "INVITE sip".
bool isHeader(const std::string& line, std::initializer_list<const char*> names) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = line.substr(0, colon);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (const char* n : names)
    if (strcasecmp(name.c_str(), n) == 0) return true;
  return false;
}

std::string valueOf(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return {};
  const size_t start = line.find_first_not_of(' ', colon + 1);
  if (start == std::string::npos) return {};
  const size_t end = line.find_last_not_of(' ');
  return line.substr(start, end - start + 1);
}

std::string param(const std::string& value, const std::string& name) {
  // The ";" and "=" keep the name from matching inside a longer one, and make a bare ";rport"
  // count as absent. Case matters here, and the first match wins.
  const std::string key = ";" + name + "=";
  const size_t p = value.find(key);
  if (p == std::string::npos) return {};
  const size_t start = p + key.size();
  const size_t end = value.find_first_of(";, >", start);
  return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void sentBy(const std::string& via, std::string* host, int* port) {
  const size_t colon = via.find(':');
  size_t p = via.find("UDP", colon);
  if (p == std::string::npos) p = via.find("udp", colon);
  p = via.find_first_not_of(' ', p == std::string::npos ? via.size() : p + 3);
  if (p == std::string::npos) {
    host->clear();
    *port = 0;
    return;
  }
  const size_t end = via.find(';', p);
  const std::string hp = via.substr(p, end == std::string::npos ? std::string::npos : end - p);
  // Without a port, SIP's default of 5060 applies.
  const size_t c = hp.rfind(':');
  *host = c == std::string::npos ? hp : hp.substr(0, c);
  *port = c == std::string::npos ? 5060 : std::atoi(hp.c_str() + c + 1);
}

void responseTarget(const std::string& via, std::string* host, int* port) {
  sentBy(via, host, port);
  if (!param(via, "received").empty()) *host = param(via, "received");
  if (!param(via, "rport").empty()) *port = std::atoi(param(via, "rport").c_str());
}

void sendTo(int fd, const std::string& msg, const std::string& host, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // Takes numeric IPv4 addresses only; for a host name or an empty host nothing is sent.
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return;
  (void)!sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

int bindLoopbackUdp(int* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // Port 0 lets the kernel choose a free one, and getsockname() reads it back. *port is written
  // only on success, and the caller then has to close the descriptor.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace sipstack::testing::siptext
