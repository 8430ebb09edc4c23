// The SIP transport's sockets: every local address, the address advertised
// to each peer, a port taken on one address, large UDP requests, connect
// bursts, many open connections and idle inbound connections. Peers are
// plain sockets on 127.0.0.1 and this host's other addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/sip_transports.h"
#include "core/stack.h"
#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
    out.push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

sockaddr_in inAddr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A socket bound to ip:port (0: any free port); -1 on failure.
int boundSocket(int type, const std::string& ip, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = inAddr(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, 8);
  return fd;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string options(const std::string& host, int port, const std::string& callId, size_t padding = 0) {
  std::string h = host + ":" + std::to_string(port);
  return "OPTIONS sip:" + h + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK" + callId +
         "\r\nMax-Forwards: 70\r\nTo: <sip:" + h + ">\r\nFrom: <sip:peer@127.0.0.1>;tag=" + callId +
         "\r\nCall-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\n" +
         (padding ? "X-Padding: " + std::string(padding, 'p') + "\r\n" : "") + "Content-Length: 0\r\n\r\n";
}

// Waits for one datagram; empty on timeout. from: its source "ip:port".
std::string recvDatagram(int fd, int ms, std::string* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return {};
  std::string buf(65536, '\0');
  sockaddr_in src{};
  socklen_t len = sizeof(src);
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (n <= 0) return {};
  if (from) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &src.sin_addr, ip, sizeof(ip));
    *from = std::string(ip) + ":" + std::to_string(ntohs(src.sin_port));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Reads from a TCP socket until `until` appears, the peer closes or ms pass.
std::string recvStream(int fd, const std::string& until, int ms, bool* closed = nullptr) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (closed) *closed = false;
  while (got.find(until) == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int tcpConnect(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = inAddr(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// OPTIONS over a connected TCP socket: true when 200 comes back.
bool tcpOptionsAnswered(int fd, const std::string& host, int port, const std::string& callId) {
  std::string msg = options(host, port, callId);
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return false;
  return recvStream(fd, "\r\n\r\n", 3000).rfind("SIP/2.0 200", 0) == 0;
}

std::string headerLine(const std::string& msg, const std::string& name) {
  size_t at = msg.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t end = msg.find("\r\n", at + 2);
  return msg.substr(at + 2, end - at - 2);
}

class TransportTest : public StackFixture {
 protected:
  // A stack whose transport listens on every address (no bound address, or 0.0.0.0).
  void startEverywhere(pjsip_transport_type_e tp, const std::string& bound = "") {
    tcp_ = tp == PJSIP_TRANSPORT_TCP;
    ep_ = std::make_unique<Endpoint>();
    ep_->libCreate();
    EpConfig cfg;
    cfg.logConfig.consoleLevel = getenv("SIPSTACK_TEST_LOG") ? 6 : 0;
    ep_->libInit(cfg);
    TransportConfig tc;
    tc.port = 0;
    tc.boundAddress = bound;
    tid_ = ep_->transportCreate(tp, tc);
    std::string name = ep_->transportGetInfo(tid_).localName;
    port_ = std::stoi(name.substr(name.rfind(':') + 1));
    ep_->libStart();
  }
  void TearDown() override {
    core::SipTransports::setTcpIdleMsForTests(0);
    StackFixture::TearDown();
  }
  TransportId tid_ = -1;
};

TEST_F(TransportTest, EveryLocalAddressAnswersOverUdpAndTcp) {
  const auto addrs = localAddresses();
  ASSERT_FALSE(addrs.empty());
  const std::vector<std::pair<pjsip_transport_type_e, std::string>> setups = {
      {PJSIP_TRANSPORT_UDP, ""}, {PJSIP_TRANSPORT_TCP, ""}, {PJSIP_TRANSPORT_UDP, "0.0.0.0"}};
  for (const auto& [tp, bound] : setups) {
    SCOPED_TRACE((tp == PJSIP_TRANSPORT_TCP ? "tcp " : "udp ") + bound);
    startEverywhere(tp, bound);
    for (const auto& ip : addrs) {
      SCOPED_TRACE(ip);
      if (tp == PJSIP_TRANSPORT_TCP) {
        int fd = tcpConnect(ip, port_);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(tcpOptionsAnswered(fd, ip, port_, "every-" + ip));
        close(fd);
      } else {
        int fd = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
        std::string msg = options(ip, port_, "every-" + ip);
        sockaddr_in to = inAddr(ip, port_);
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::string from;
        std::string reply = recvDatagram(fd, 3000, &from);
        EXPECT_EQ(reply.rfind("SIP/2.0 200", 0), 0u) << reply;
        EXPECT_EQ(from, ip + ":" + std::to_string(port_));  // answered from the address it was sent to
        close(fd);
      }
    }
    TearDown();
  }
}

// Another program holds the port on 127.0.0.1 only: the transport fails and
// leaves nothing bound on the other addresses.
TEST_F(TransportTest, PortTakenOnLoopbackOnlyFailsTheTransport) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    int held = boundSocket(type, "127.0.0.1", 0);
    ASSERT_GE(held, 0);
    const int port = localPort(held);
    ep_ = std::make_unique<Endpoint>();
    ep_->libCreate();
    EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    ep_->libInit(cfg);
    TransportConfig tc;
    tc.port = static_cast<unsigned>(port);
    try {
      ep_->transportCreate(type == SOCK_STREAM ? PJSIP_TRANSPORT_TCP : PJSIP_TRANSPORT_UDP, tc);
      ADD_FAILURE() << "the transport was created on a taken port";
    } catch (const Error& e) {
      EXPECT_NE(e.info().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.info();
    }
    for (const auto& ip : localAddresses()) {
      if (ip == "127.0.0.1") continue;
      int probe = boundSocket(type, ip, port);
      EXPECT_GE(probe, 0) << ip << " still bound";
      if (probe >= 0) close(probe);
    }
    close(held);
    TearDown();
  }
}

// A peer on 127.0.0.1 while the default source address is another one: the
// REGISTER and the INVITE leave from 127.0.0.1 and say so in Via, Contact
// and SDP.
TEST_F(TransportTest, RequestsToALoopbackPeerAdvertiseTheLoopbackAddress) {
  startEverywhere(PJSIP_TRANSPORT_UDP);
  int peer = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  const int peerPort = localPort(peer);
  const std::string ours = "127.0.0.1:" + std::to_string(port_);

  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(peerPort));
  std::string from;
  std::string reg = recvDatagram(peer, 3000, &from);
  ASSERT_EQ(reg.rfind("REGISTER ", 0), 0u) << reg;
  EXPECT_EQ(from, ours);
  EXPECT_NE(headerLine(reg, "Via").find("SIP/2.0/UDP " + ours), std::string::npos) << reg;
  EXPECT_NE(headerLine(reg, "Contact").find("@" + ours), std::string::npos) << reg;

  TestCall call(*acc);
  CallOpParam prm(true);
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(peerPort), prm);
  std::string inv;
  for (int i = 0; i < 5 && inv.rfind("INVITE ", 0) != 0; ++i) inv = recvDatagram(peer, 3000, &from);
  ASSERT_EQ(inv.rfind("INVITE ", 0), 0u) << inv;
  EXPECT_EQ(from, ours);
  EXPECT_NE(headerLine(inv, "Via").find("SIP/2.0/UDP " + ours), std::string::npos) << inv;
  EXPECT_NE(headerLine(inv, "Contact").find("@" + ours), std::string::npos) << inv;
  EXPECT_NE(inv.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << inv;
  EXPECT_NE(call.getInfo().localContact.find("@" + ours), std::string::npos);
  // RTP listens on every address, so the one in the SDP reaches it.
  size_t m = inv.find("\r\nm=audio ");
  ASSERT_NE(m, std::string::npos);
  const int rtpPort = std::stoi(inv.substr(m + 10));
  for (const auto& ip : localAddresses()) {
    int fd = boundSocket(SOCK_DGRAM, ip, rtpPort);
    EXPECT_LT(fd, 0) << "RTP port " << rtpPort << " is free on " << ip;
    if (fd >= 0) close(fd);
  }
  close(peer);
}

TEST_F(TransportTest, UdpRequestWithA20KiBHeaderIsAnswered) {
  startEverywhere(PJSIP_TRANSPORT_UDP);
  int fd = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  std::string msg = options("127.0.0.1", port_, "large", 20 * 1024);
  sockaddr_in to = inAddr("127.0.0.1", port_);
  ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(msg.size()));
  std::string reply = recvDatagram(fd, 3000);
  EXPECT_EQ(reply.rfind("SIP/2.0 200", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Call-ID: large"), std::string::npos);
  close(fd);
}

// While the stack's loop is busy, the kernel completes connects into the
// listen queue; a queue of 5 would leave the rest waiting for a SYN retry.
TEST_F(TransportTest, ABurstOfConnectsIsQueuedWhileTheLoopIsBusy) {
  startEverywhere(PJSIP_TRANSPORT_TCP);
  constexpr int kConns = 100;
  std::thread busy([] { core::Stack::current()->loop().call([] { usleep(800 * 1000); }); });
  usleep(50 * 1000);
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = inAddr("127.0.0.1", port_);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fds.push_back(fd);
  }
  // Connected = writable without error, within the busy period.
  int connected = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  std::vector<bool> done(kConns, false);
  while (connected < kConns && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < kConns; ++i) {
      if (done[i]) continue;
      pollfd p{fds[i], POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      if (poll(&p, 1, 0) == 1 && getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        done[i] = true;
        ++connected;
      }
    }
    usleep(5000);
  }
  busy.join();
  EXPECT_EQ(connected, kConns);
  // And every one of them is served once the loop is free.
  int answered = 0;
  for (int i = 0; i < kConns; ++i) {
    fcntl(fds[i], F_SETFL, 0);
    if (tcpOptionsAnswered(fds[i], "127.0.0.1", port_, "burst" + std::to_string(i))) ++answered;
    close(fds[i]);
  }
  EXPECT_EQ(answered, kConns);
}

// Far more open connections than 1024 descriptors: a new one is still served.
TEST_F(TransportTest, FifteenHundredOpenConnectionsDoNotBlockANewOne) {
  startEverywhere(PJSIP_TRANSPORT_TCP);
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < 1500; ++i) {
    int fd = tcpConnect("127.0.0.1", port_);
    if (fd < 0) break;
    fds.push_back(fd);
    if (tcpOptionsAnswered(fd, "127.0.0.1", port_, "open" + std::to_string(i))) ++answered;
    else break;
  }
  EXPECT_EQ(answered, 1500);
  int fd = tcpConnect("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tcpOptionsAnswered(fd, "127.0.0.1", port_, "one-more"));
  close(fd);
  for (int f : fds) close(f);
}

// An inbound connection without messages is closed after the idle time; one
// that carried an INVITE stays while the call lasts.
TEST_F(TransportTest, IdleInboundConnectionIsClosedUnlessACallUsesIt) {
  core::SipTransports::setTcpIdleMsForTests(1000);
  startEverywhere(PJSIP_TRANSPORT_TCP);
  auto acc = makeAccount();
  int idle = tcpConnect("127.0.0.1", port_);
  int inCall = tcpConnect("127.0.0.1", port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(inCall, 0);
  ASSERT_TRUE(tcpOptionsAnswered(idle, "127.0.0.1", port_, "idle"));

  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const std::string h = "127.0.0.1:" + std::to_string(port_);
  const std::string invite = "INVITE sip:1001@" + h + ";transport=tcp SIP/2.0\r\n"
                             "Via: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bKincall\r\nMax-Forwards: 70\r\n"
                             "To: <sip:1001@" + h + ">\r\nFrom: <sip:peer@127.0.0.1>;tag=incall\r\n"
                             "Call-ID: incall\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:9;transport=tcp>\r\n"
                             "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                             "\r\n\r\n" + sdp;
  ASSERT_EQ(send(inCall, invite.data(), invite.size(), MSG_NOSIGNAL), static_cast<ssize_t>(invite.size()));
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }, 3000));

  bool closed = false;
  recvStream(idle, "never", 4000, &closed);
  EXPECT_TRUE(closed) << "the idle connection is still open";
  bool inCallClosed = false;
  recvStream(inCall, "never", 200, &inCallClosed);
  EXPECT_FALSE(inCallClosed) << "the call's connection was closed";
  close(idle);
  close(inCall);
}

// The sweep sleeps while no inbound connection is open; a peer that connects
// later (on any local address) and never sends anything is still closed
// after the idle time, and so is one that sent a message, twice in a row.
TEST_F(TransportTest, ConnectionsOpenedLaterAreStillClosedWhenIdle) {
  core::SipTransports::setTcpIdleMsForTests(1000);
  startEverywhere(PJSIP_TRANSPORT_TCP);
  const auto addrs = localAddresses();
  ASSERT_FALSE(addrs.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Longer than a sweep period with nothing open: the sweep has gone to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int silent = tcpConnect(addrs.back(), port_);
    int talked = tcpConnect("127.0.0.1", port_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(talked, 0);
    ASSERT_TRUE(tcpOptionsAnswered(talked, "127.0.0.1", port_, "talked" + std::to_string(round)));
    for (int fd : {silent, talked}) {
      bool closed = false;
      recvStream(fd, "never", 5000, &closed);
      EXPECT_TRUE(closed) << "an idle connection is still open";
      close(fd);
    }
  }
}

TEST(RewriteRequestAddress, OnlyViaAndContactOfRequestsChange) {
  struct Case {
    std::string in, out;
  };
  const std::string from = "192.0.2.2:5060", to = "127.0.0.1:5060";
  const std::vector<Case> cases = {
      {"REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;rport\r\nContact: <sip:a@192.0.2.2:5060>\r\n"
       "From: <sip:a@192.0.2.2:5060>\r\n\r\nbody 192.0.2.2:5060",
       "REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;rport\r\nContact: <sip:a@127.0.0.1:5060>\r\n"
       "From: <sip:a@192.0.2.2:5060>\r\n\r\nbody 192.0.2.2:5060"},
      // Compact names, and addresses that only contain ours are left alone.
      {"BYE sip:x SIP/2.0\r\nv: SIP/2.0/UDP 192.0.2.2:5060\r\nm: <sip:a@10.192.0.2.2:5060>, <sip:b@192.0.2.2:50601>\r\n\r\n",
       "BYE sip:x SIP/2.0\r\nv: SIP/2.0/UDP 127.0.0.1:5060\r\nm: <sip:a@10.192.0.2.2:5060>, <sip:b@192.0.2.2:50601>\r\n\r\n"},
      // Responses keep the address their request reached.
      {"SIP/2.0 200 OK\r\nContact: <sip:a@192.0.2.2:5060>\r\n\r\n", "SIP/2.0 200 OK\r\nContact: <sip:a@192.0.2.2:5060>\r\n\r\n"},
      {"\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::rewriteRequestAddress(c.in, from, to), c.out) << c.in;
}

}  // namespace
