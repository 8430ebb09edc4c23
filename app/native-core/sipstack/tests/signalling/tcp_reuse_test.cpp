// TCP: an exchange that sends an INVITE over the connection our REGISTER
// opened. The peer is a plain socket speaking SIP text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

// Plays registrar and caller over one accepted socket and checks that an exchange started by the
// peer stays on the connection the stack opened for its REGISTER. accept() has to succeed before
// readUntil() or send(), as both use the socket it stores. Received text piles up in one buffer
// that is never cleared, so searches also see earlier messages. header() picks values out of a
// request for the hand-written responses to echo.
class RawTcpPeer {
 public:
  explicit RawTcpPeer(int port) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(lfd_, 4) == 0;
  }
  ~RawTcpPeer() {
    if (fd_ >= 0) close(fd_);
    close(lfd_);
  }
  bool ok() const { return ok_; }
  bool accept(int ms) {
    // SO_RCVTIMEO also bounds accept() on Linux, so a peer that never connects gives false. 1500
    // ms becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(lfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    // A recv() wakes after at most 100 ms, so readUntil() gets to check its deadline even when
    // nothing arrives.
    timeval rt{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof(rt));
    return true;
  }
  // Reads until `needle` has arrived (bounded); returns everything read so far.
  std::string readUntil(const std::string& needle, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (buf_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
      if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    }
    return buf_;
  }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

 private:
  int lfd_ = -1;
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

std::string header(const std::string& msg, const std::string& name) {
  auto p = msg.find("\r\n" + name + ":");
  if (p == std::string::npos) return {};
  // Skips CRLF, the name and the colon: for Via that is 2 + 3 + 1 = 6 characters.
  p += name.size() + 3;
  while (p < msg.size() && msg[p] == ' ') ++p;
  return msg.substr(p, msg.find("\r\n", p) - p);
}

class TcpReuseTest : public StackFixture {};

TEST_F(TcpReuseTest, IncomingCallOnTheRegistrationsConnection) {
  startStack(PJSIP_TRANSPORT_TCP);
  int rp = freePort();
  // Listens before the account exists, since creating the account starts the REGISTER.
  RawTcpPeer pbx(rp);
  ASSERT_TRUE(pbx.ok());
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(rp) + ";transport=tcp");
  ASSERT_TRUE(pbx.accept(3000));
  std::string reg = pbx.readUntil("\r\n\r\n", 3000);
  ASSERT_EQ(reg.rfind("REGISTER ", 0), 0u) << reg;
  // Via, From, Call-ID and CSeq are echoed because a response is matched by them; To gains a tag
  // and the echoed Contact lists the binding.
  pbx.send("SIP/2.0 200 OK\r\nVia: " + header(reg, "Via") + "\r\nFrom: " + header(reg, "From") +
           "\r\nTo: " + header(reg, "To") + ";tag=pbx-reg\r\nCall-ID: " + header(reg, "Call-ID") +
           "\r\nCSeq: " + header(reg, "CSeq") + "\r\nContact: " + header(reg, "Contact") +
           "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }));
  EXPECT_TRUE(acc->regs[0].active);
  std::unique_ptr<TestCall> call;
  acc->incomingHook = [&](OnIncomingCallParam& prm) { call = std::make_unique<TestCall>(*acc, prm.callId); };
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 7000 RTP/AVP 0\r\n"
      "a=rtpmap:0 PCMU/8000\r\n";
  // The stack sees this address as the far end of its own connection, so Via and Contact lead back
  // to it.
  std::string hp = "127.0.0.1:" + std::to_string(rp);
  pbx.send("INVITE sip:1001@127.0.0.1:" + std::to_string(port_) + ";transport=tcp SIP/2.0\r\n"
           "Via: SIP/2.0/TCP " + hp + ";branch=z9hG4bK-tcpreuse-1\r\n"
           "From: <sip:pbx@" + hp + ">;tag=pbx1\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: tcp-reuse-1\r\n"
           "CSeq: 1 INVITE\r\nContact: <sip:pbx@" + hp + ";transport=tcp>\r\nMax-Forwards: 70\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  // The responses come back over the same connection.
  EXPECT_NE(pbx.readUntil("SIP/2.0 100 Trying", 3000).find("SIP/2.0 100 Trying"), std::string::npos);
  CallOpParam busy;
  busy.statusCode = 486;
  call->hangup(busy);
  EXPECT_NE(pbx.readUntil("SIP/2.0 486", 3000).find("SIP/2.0 486"), std::string::npos);
  EXPECT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED, 0));
  // The un-REGISTER also uses this connection; answer it so shutdown is quick.
  std::thread bye([&] { acc->shutdown(); });
  std::string all = pbx.readUntil("expires=0", 3000);
  // The buffer still holds the first REGISTER, so the last one is taken.
  auto p = all.rfind("REGISTER sip:");
  ASSERT_NE(p, std::string::npos);
  // The blank line is searched from p, as earlier messages contain one too. The needle \x01 does
  // not occur in SIP text, so each readUntil() collects for its 100 ms and returns the whole
  // buffer, up to 30 times.
  for (int i = 0; i < 30 && all.find("\r\n\r\n", p) == std::string::npos; ++i) all = pbx.readUntil("\x01", 100);
  std::string unreg = all.substr(p);
  pbx.send("SIP/2.0 200 OK\r\nVia: " + header(unreg, "Via") + "\r\nFrom: " + header(unreg, "From") +
           "\r\nTo: " + header(unreg, "To") + "\r\nCall-ID: " + header(unreg, "Call-ID") +
           "\r\nCSeq: " + header(unreg, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
  bye.join();
}

}  // namespace
