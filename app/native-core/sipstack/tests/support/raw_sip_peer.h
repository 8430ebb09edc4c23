// A SIP peer that sends whatever text it is given, byte for byte, over UDP or
// TCP on 127.0.0.1, and hands back what it receives, one message at a time.
// For tests and benchmarks that need messages no SIP tool sends (headers of
// hundreds of kilobytes, bodies that are not what they claim): sipp frames
// and checks what it sends, this does not.
//
// One thread at a time (the test's). Every wait is bounded by its timeout.
#pragma once

#include <netinet/in.h>

#include <string>

namespace sipstack::testing {

class RawSipPeer {
 public:
  enum class Transport { kUdp, kTcp };

  // UDP: binds a socket on a free port of 127.0.0.1 at once. TCP: nothing
  // until connect().
  explicit RawSipPeer(Transport transport);
  ~RawSipPeer();
  RawSipPeer(const RawSipPeer&) = delete;
  RawSipPeer& operator=(const RawSipPeer&) = delete;

  Transport transport() const { return transport_; }
  bool tcp() const { return transport_ == Transport::kTcp; }
  // "UDP" or "TCP", as the Via wants it; "udp" or "tcp" for URI parameters.
  const char* viaName() const { return tcp() ? "TCP" : "UDP"; }
  const char* uriName() const { return tcp() ? "tcp" : "udp"; }
  // The local port: the UDP socket's, or the TCP connection's (0 before one).
  int port() const { return port_; }

  // The peer that send() talks to. TCP: opens a new connection (closing the
  // previous one); false when it cannot be made.
  bool connect(int remotePort);
  // TCP, the other way round: listens on a free port of 127.0.0.1 and returns
  // it (0 on failure); accept() then takes the first connection made to it
  // as the one send() and receive() use.
  int listen();
  bool accept(int timeoutMs);
  // false when the text could not be sent whole: a datagram above the UDP
  // limit, or a TCP connection the far end closed.
  bool send(const std::string& text);
  // The next message within timeoutMs ("" when none came). On TCP a message
  // ends after its Content-Length; *closed is set when the far end closed
  // the connection (and nothing is left to read).
  std::string receive(int timeoutMs, bool* closed = nullptr);
  // Skips messages until one whose start line begins with startLine (e.g.
  // "SIP/2.0 180", "NOTIFY "); "" when none came within timeoutMs.
  std::string waitFor(const std::string& startLine, int timeoutMs, bool* closed = nullptr);

 private:
  std::string takeTcpMessage();

  Transport transport_;
  int fd_ = -1;
  int listenFd_ = -1;
  int port_ = 0;
  int remotePort_ = 0;
  std::string pending_;  // TCP bytes received but not yet handed out
};

// The value of `name` (e.g. "Call-ID", "CSeq") in a message's header part,
// without leading blanks; "" when absent.
std::string headerOf(const std::string& message, const std::string& name);
// The status code of a response; 0 for a request.
int statusOf(const std::string& message);
// 127.0.0.1:port as a socket address (port 0: any free one, to bind).
sockaddr_in loopbackAddress(int port);

}  // namespace sipstack::testing
