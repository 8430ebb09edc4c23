/*
 * One thread reads datagrams from a single UDP socket and handles each without remembering earlier
 * ones. A REGISTER is answered on the spot, another request goes to the far end under a new top
 * Via, and a response loses that Via and follows the next one. The way back is thus carried in the
 * messages themselves. The thread starts once the port is known, and the stop flag and counters it
 * shares with callers are atomic.
 */
#include "sip_relay.h"

#include "sip_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace sipstack::testing {

using siptext::isHeader;
using siptext::param;
using siptext::sendTo;
using siptext::splitLines;

SipRelay::SipRelay(const std::string& farHost, int farPort) : farHost_(farHost), farPort_(farPort) {
  fd_ = siptext::bindLoopbackUdp(&port_);
  if (fd_ < 0) throw std::runtime_error("SipRelay: cannot bind");
  thread_ = std::thread([this] { run(); });
}

SipRelay::~SipRelay() {
  stop_ = true;
  // Joining before closing keeps run() from using a descriptor that is closed or already reused.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void SipRelay::run() {
  std::vector<char> buf(65536);
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no traffic arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    const std::string msg(buf.data(), static_cast<size_t>(n));
    const size_t headEnd = msg.find("\r\n\r\n");
    // Datagrams without a complete header part, such as keep-alives, are dropped.
    if (headEnd == std::string::npos) continue;
    // The body is passed on byte for byte, so the sender's Content-Length stays right.
    const std::string body = msg.substr(headEnd + 4);
    std::vector<std::string> lines = splitLines(msg.substr(0, headEnd));
    if (lines.empty()) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    const int srcPort = ntohs(from.sin_port);

    if (lines[0].rfind("SIP/2.0 ", 0) == 0) {
      // A response: take our Via off and send it to the next one.
      std::vector<std::string> out;
      bool removed = false;
      std::string nextVia;
      for (const std::string& l : lines) {
        if (isHeader(l, {"Via", "v"})) {
          // The top Via is the one added when the request was relayed; the one below belongs to
          // the sender and was given received and rport then.
          if (!removed) {
            removed = true;
            continue;
          }
          if (nextVia.empty()) nextVia = l;
        }
        out.push_back(l);
      }
      // With a single Via there is nobody to pass the response to.
      if (nextVia.empty()) continue;
      std::string host;
      int port = 0;
      siptext::responseTarget(nextVia, &host, &port);
      std::string text;
      for (const std::string& l : out) text += l + "\r\n";
      sendTo(fd_, text + "\r\n" + body, host, port);
      continue;
    }

    const size_t sp1 = lines[0].find(' ');
    const size_t sp2 = lines[0].find(' ', sp1 + 1);
    // If there is no space at all, sp1 + 1 wraps to 0, so the second search is still valid and
    // both results can be checked here.
    if (sp1 == std::string::npos || sp2 == std::string::npos) continue;
    const std::string method = lines[0].substr(0, sp1);
    const std::string uri = lines[0].substr(sp1 + 1, sp2 - sp1 - 1);

    // The sender's Via gets where the request really came from.
    std::string topBranch;
    for (std::string& l : lines) {
      if (!isHeader(l, {"Via", "v"})) continue;
      topBranch = param(l, "branch");
      const size_t rp = l.find(";rport");
      if (rp != std::string::npos && (rp + 6 == l.size() || l[rp + 6] != '=')) l.erase(rp, 6);
      l += ";received=" + std::string(ip) + ";rport=" + std::to_string(srcPort);
      break;
    }

    if (method == "REGISTER") {
      std::string expires = "3600";
      for (const std::string& l : lines)
        if (isHeader(l, {"Expires"})) expires = l.substr(l.find(':') + 1);
      std::string text = "SIP/2.0 200 OK\r\n";
      for (const std::string& l : lines) {
        // These are echoed in their original order, since the client matches the answer by them.
        if (isHeader(l, {"Via", "v", "From", "f", "Call-ID", "i", "CSeq"})) {
          text += l + "\r\n";
        } else if (isHeader(l, {"To", "t"})) {
          text += l + (l.find(";tag=") == std::string::npos ? ";tag=relay" : "") + "\r\n";
        } else if (isHeader(l, {"Contact", "m"}) && l.find('*') == std::string::npos) {
          // A contact without its own lifetime gets that of the Expires header, or 3600. "Contact:
          // *" is not echoed.
          text += l + (l.find("expires=") == std::string::npos ? ";expires=" + expires : "") + "\r\n";
        }
      }
      text += "Expires: " + expires + "\r\nContent-Length: 0\r\n\r\n";
      sendTo(fd_, text, ip, srcPort);
      ++registered_;
      continue;
    }

    // Any other request goes to the far end, to its own address.
    std::string user;
    const size_t colon = uri.find(':');
    const size_t at = uri.find('@');
    // In "sip:1001@host" the colon is at 3 and the @ at 8, which gives the 4 characters "1001".
    // Without a user part the new URI has just the host.
    if (colon != std::string::npos && at != std::string::npos && at > colon) user = uri.substr(colon + 1, at - colon - 1);
    std::string text = method + " sip:" + (user.empty() ? "" : user + "@") + farHost_ + ":" + std::to_string(farPort_) +
                       " SIP/2.0\r\n";
    // Deriving the branch from the sender's keeps it the same for retransmissions, and for a
    // CANCEL and its INVITE, so the far end can match them although nothing is stored here.
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=z9hG4bK-relay-" + topBranch + "\r\n";
    // Starts at 1 because the request line has been rewritten above.
    for (size_t i = 1; i < lines.size(); ++i) {
      if (isHeader(lines[i], {"Route"})) continue;
      text += lines[i] + "\r\n";
    }
    sendTo(fd_, text + "\r\n" + body, farHost_, farPort_);
    // Counts attempts: sendTo() reports no failure.
    ++relayed_;
  }
}

}  // namespace sipstack::testing
