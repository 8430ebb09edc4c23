/*
 * Sends text unchanged and cuts what arrives back into SIP messages, over IPv4 loopback. A UDP
 * datagram is one message; TCP bytes gather in pending_, from which takeTcpMessage() removes one
 * complete message at a time. Before send(), connect() must have set the target, or on TCP
 * accept() or connect() must have made a connection; either of these drops the old connection's
 * bytes. When the far end is gone receive() closes the socket, and sending fails until there is a
 * new one.
 */
#include "raw_sip_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace sipstack::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Larger than any UDP payload over IPv4 (65507 bytes), so recv() does not cut a datagram short.
constexpr size_t kMaxDatagram = 65536;

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Never negative, because poll() takes a negative timeout as "wait forever".
int msLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string headerOf(const std::string& message, const std::string& name) {
  // Cutting at the blank line keeps body lines from passing for headers; without one, the whole
  // text is searched.
  const size_t headEnd = message.find("\r\n\r\n");
  const std::string head = message.substr(0, headEnd);
  // Starting at the first CRLF skips the start line, whose "sip:" also contains a colon.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string n = line.substr(0, colon);
      while (!n.empty() && n.back() == ' ') n.pop_back();
      // The first match wins and case is ignored. Compact forms are not translated: asking for
      // "Call-ID" does not find "i".
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        const size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? std::string() : line.substr(v);
      }
    }
    pos = end;
  }
  return {};
}

int statusOf(const std::string& message) {
  if (message.compare(0, 8, "SIP/2.0 ") != 0) return 0;
  return std::atoi(message.c_str() + 8);
}

RawSipPeer::RawSipPeer(Transport transport) : transport_(transport) {
  if (tcp()) return;
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  // 4 MiB requested, so that bursts can wait in the kernel while the test is not reading; the
  // system may grant less.
  const int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  sockaddr_in a = loopbackAddress(0);  // the kernel's pick is free by definition
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) port_ = localPort(fd_);
}

RawSipPeer::~RawSipPeer() {
  if (fd_ >= 0) close(fd_);
  if (listenFd_ >= 0) close(listenFd_);
}

int RawSipPeer::listen() {
  // One listening socket per object: a second call returns 0 and leaves the first in place.
  if (!tcp() || listenFd_ >= 0) return 0;
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress(0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 4) != 0)
    return 0;
  return localPort(listenFd_);
}

bool RawSipPeer::accept(int timeoutMs) {
  if (listenFd_ < 0) return false;
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  const int fd = ::accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return false;
  // The old connection is given up once a new one is in hand, so a timeout above leaves it usable.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  // Leftover bytes of the old connection would otherwise be read as the beginning of the new one's
  // first message.
  pending_.clear();
  // Bounds a send() that blocks because the far end stopped reading: after 5 s without progress it
  // fails.
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  port_ = localPort(fd_);
  return true;
}

bool RawSipPeer::connect(int remotePort) {
  remotePort_ = remotePort;
  // The UDP socket is not connected in the kernel, so it still receives from any sender.
  if (!tcp()) return fd_ >= 0;
  if (fd_ >= 0) close(fd_);
  pending_.clear();
  port_ = 0;
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in to = loopbackAddress(remotePort);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  port_ = localPort(fd_);
  return true;
}

bool RawSipPeer::send(const std::string& text) {
  if (fd_ < 0) return false;
  if (!tcp()) {
    sockaddr_in to = loopbackAddress(remotePort_);
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(text.size());
  }
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE that
    // would end the process. Large texts may go out in several pieces, so a failure can leave a
    // part already sent.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawSipPeer::takeTcpMessage() {
  // Keep-alive CRLFs between messages.
  const size_t first = pending_.find_first_not_of("\r\n");
  if (first == std::string::npos) {
    pending_.clear();
    return {};
  }
  pending_.erase(0, first);
  const size_t headEnd = pending_.find("\r\n\r\n");
  if (headEnd == std::string::npos) return {};
  std::string length = headerOf(pending_.substr(0, headEnd + 4), "Content-Length");
  if (length.empty()) length = headerOf(pending_.substr(0, headEnd + 4), "l");
  // With 300 bytes up to and including the blank line and "Content-Length: 120", the message is
  // 420 bytes; at 419 it stays in pending_. A missing length counts as 0.
  const size_t total = headEnd + 4 + static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
  if (pending_.size() < total) return {};
  std::string msg = pending_.substr(0, total);
  pending_.erase(0, total);
  return msg;
}

std::string RawSipPeer::receive(int timeoutMs, bool* closed) {
  if (closed) *closed = false;
  if (fd_ < 0) {
    if (closed) *closed = true;
    return {};
  }
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered messages come first: one recv() may have brought two, and poll() would not report
    // the second.
    if (tcp()) {
      std::string msg = takeTcpMessage();
      if (!msg.empty()) return msg;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, msLeft(end));
    if (ready <= 0) return {};
    if (!tcp()) {
      std::string buf(kMaxDatagram, '\0');
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      // An empty datagram or a failed read does not end the wait; the deadline still holds.
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      if (buf.find_first_not_of("\r\n") == std::string::npos) continue;  // keep-alive
      return buf;
    }
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    // End of stream or an error. An incomplete message is not handed out, and *closed tells this
    // case from a timeout.
    if (n <= 0) {
      if (closed) *closed = true;
      close(fd_);
      fd_ = -1;
      return takeTcpMessage();
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string RawSipPeer::waitFor(const std::string& startLine, int timeoutMs, bool* closed) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool gone = false;
  for (;;) {
    // All skipped messages share one deadline.
    std::string msg = receive(msLeft(end), &gone);
    if (closed) *closed = gone;
    if (msg.empty()) return {};
    // A prefix comparison: "SIP/2.0 18" accepts both 180 and 183.
    if (msg.compare(0, startLine.size(), startLine) == 0) return msg;
    if (gone || msLeft(end) == 0) return {};
  }
}

}  // namespace sipstack::testing
