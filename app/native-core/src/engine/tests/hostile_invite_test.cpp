// INVITEs with oversized parts, sent by an unauthenticated stranger to the
// running engine (registered with sipp as its registrar, null sound device)
// over UDP and TCP: each one is answered or refused, the engine stays up, and
// an ordinary INVITE right after still gives "incoming-call". The parts are
// those the engine reads: the From display name and user, the To, the
// Contact, the Request-URI and the Call-ID.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/event_system.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "raw_sip_peer.h"
#include "sipp_peer.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;
using sipstack::testing::RawSipPeer;

class EventLog : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  // The first envelope of `type` that contains every part; "" after timeoutMs.
  std::string waitFor(const std::string& type, const std::vector<std::string>& parts, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& e : events_) {
        if (e.compare(0, 15 + type.size(), "{\"EventType\":\"" + type + "\"") != 0) continue;
        bool all = true;
        for (const std::string& p : parts) all = all && e.find(p) != std::string::npos;
        if (all) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// The parts of one INVITE; each test case makes one of them huge.
struct InviteParts {
  std::string requestUser = "1001";
  std::string fromName = "\"Caller\" ";
  std::string fromUser = "5550100";
  std::string toUri;  // empty: <sip:1001@engine>
  std::string contactUser = "5550100";
  std::string callId;
};

std::string invite(const RawSipPeer& peer, int enginePort, const InviteParts& p, const std::string& branch) {
  const std::string engine = "127.0.0.1:" + std::to_string(enginePort);
  const std::string me = "127.0.0.1:" + std::to_string(peer.port());
  return "INVITE sip:" + p.requestUser + "@" + engine + ";transport=" + peer.uriName() + " SIP/2.0\r\n" +
         "Via: SIP/2.0/" + peer.viaName() + " " + me + ";branch=" + branch + ";rport\r\n" + "From: " + p.fromName +
         "<sip:" + p.fromUser + "@" + me + ">;tag=from-" + branch + "\r\n" +
         "To: " + (p.toUri.empty() ? "<sip:1001@" + engine + ">" : p.toUri) + "\r\n" + "Call-ID: " + p.callId + "\r\n" +
         "CSeq: 1 INVITE\r\n" + "Contact: <sip:" + p.contactUser + "@" + me + ";transport=" + peer.uriName() + ">\r\n" +
         "Max-Forwards: 70\r\n" + "Content-Type: application/sdp\r\n" +
         "Content-Length: " + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
}

// The ACK of a final response other than 2xx: same branch, the response's To.
std::string ackFor(const std::string& inviteText, const std::string& response) {
  auto line = [&](const std::string& name) {
    return name + ": " + sipstack::testing::headerOf(inviteText, name) + "\r\n";
  };
  const size_t uriEnd = inviteText.find(" SIP/2.0\r\n");
  return "ACK" + inviteText.substr(6, uriEnd - 6) + " SIP/2.0\r\n" + line("Via") + line("From") +
         "To: " + sipstack::testing::headerOf(response, "To") + "\r\n" + line("Call-ID") + "CSeq: 1 ACK\r\n" +
         "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class HostileInviteTest : public ::testing::TestWithParam<RawSipPeer::Transport> {
 protected:
  void SetUp() override {
    tcp_ = GetParam() == RawSipPeer::Transport::kTcp;
    logDir_ = sipstack::testing::makeTempDir("engine-hostile");
    common::Logger::getInstance().setLogDir(logDir_);
    common::EventSystem::getInstance().activate(events_);
    registrar_ = std::make_unique<sipstack::testing::SippPeer>(
        std::string(CALL_PEERS_DIR) + "/reg_registrar.xml",
        tcp_ ? std::vector<std::string>{"-t", "t1"} : std::vector<std::string>{"-t", "u1"}, 1, 300);
    common::SipConfig c;
    c.transport = tcp_ ? "tcp" : "udp";
    c.localPort = sipstack::testing::freePort();
    enginePort_ = c.localPort;
    SipManager& m = SipManager::getInstance();
    ASSERT_TRUE(m.initialize(c));
    common::SipConfig account = c;
    account.server = registrar_->hostPort();
    account.username = "1001";
    account.password = "s3cret";
    ASSERT_TRUE(m.registerAccount(account));
    ASSERT_NE(events_->waitFor("registration-state", {"\"isRegistered\":true"}), "");
  }
  void TearDown() override {
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::EventSystem::getInstance().deactivate();
    common::Logger::getInstance().resetStreamsForTest();
    registrar_.reset();
    std::error_code ec;
    fs::remove_all(logDir_, ec);
  }

  // Sends the INVITE from a new peer (a new connection over TCP) and sees it
  // through: a final refusal is acknowledged; a ringing call is announced
  // and then declined by the engine. Returns the first response's status
  // above 100, or 0 when the TCP connection was closed without one.
  int exchange(const InviteParts& parts, const std::vector<std::string>& announced) {
    RawSipPeer peer(GetParam());
    EXPECT_TRUE(peer.connect(enginePort_));
    const std::string branch = "z9hG4bK-" + std::to_string(++sent_);
    const std::string text = invite(peer, enginePort_, parts, branch);
    const bool sent = peer.send(text);
    if (!sent && tcp_) return 0;  // closed by the engine while we wrote
    EXPECT_TRUE(sent) << text.size() << " bytes";
    std::string response;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      response = peer.receive(1000, &closed);
      if (closed || sipstack::testing::statusOf(response) > 100) break;
    }
    const int status = sipstack::testing::statusOf(response);
    if (status == 0) {
      EXPECT_TRUE(closed) << "no answer to an INVITE of " << text.size() << " bytes";
      return 0;
    }
    SipManager& m = SipManager::getInstance();
    std::string final = response;
    if (status < 200) {
      std::vector<std::string> parts2 = announced;
      parts2.push_back("\"CallId\":\"" + parts.callId + "\"");
      EXPECT_NE(events_->waitFor("incoming-call", parts2), "") << "not announced";
      m.hangupAll();
      final = peer.waitFor("SIP/2.0 603", 10000);
      EXPECT_NE(final, "") << "the ringing call was not declined";
    }
    if (!final.empty()) peer.send(ackFor(text, final));
    // Every channel free again before the next INVITE.
    const auto idleBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m.getStateSnapshot().find("\"activeCalls\":[]") == std::string::npos &&
           std::chrono::steady_clock::now() < idleBy)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
    return status;
  }

  bool tcp_ = false;
  int enginePort_ = 0;
  int sent_ = 0;
  std::string logDir_;
  std::unique_ptr<sipstack::testing::SippPeer> registrar_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

TEST_P(HostileInviteTest, OversizedPartsAreAnsweredAndTheNextCallIsAnnounced) {
  // A datagram carries at most 65,507 bytes, so over UDP the largest part is
  // 60,000 bytes. Over TCP the transport refuses (closing the connection)
  // any message above 64 KiB, and one whose start line does not fit its
  // first read of the stream; the engine reads every other one.
  const std::vector<size_t> sizes =
      tcp_ ? std::vector<size_t>{30000, 60000, 64 * 1024, 200 * 1024} : std::vector<size_t>{30000, 60000};
  struct Case {
    const char* part;
    bool startLine;  // the part is in the request line
    std::function<void(InviteParts&, const std::string& big)> apply;
    // What "incoming-call" then says about the caller (by the big text).
    std::function<std::vector<std::string>(const std::string& big)> announced;
  };
  const Case cases[] = {
      {"From display name, quoted", false,
       [](InviteParts& p, const std::string& big) { p.fromName = "\"" + big + "\" "; },
       [](const std::string& big) { return std::vector<std::string>{"\"Name\":\"" + big + "\""}; }},
      {"From display name, bare", false, [](InviteParts& p, const std::string& big) { p.fromName = big + " "; },
       [](const std::string& big) { return std::vector<std::string>{"\"Name\":\"" + big + "\""}; }},
      {"From user", false,
       [](InviteParts& p, const std::string& big) {
         p.fromName.clear();
         p.fromUser = big;
       },
       [](const std::string& big) {
         return std::vector<std::string>{"\"Number\":\"" + big + "\"", "\"Name\":\"" + big + "\""};
       }},
      {"To", false, [](InviteParts& p, const std::string& big) { p.toUri = "<sip:" + big + "@127.0.0.1>"; },
       [](const std::string&) { return std::vector<std::string>{"\"Number\":\"5550100\""}; }},
      {"Contact", false, [](InviteParts& p, const std::string& big) { p.contactUser = big; },
       [](const std::string&) { return std::vector<std::string>{"\"Number\":\"5550100\""}; }},
      {"Request-URI", true, [](InviteParts& p, const std::string& big) { p.requestUser = big; },
       [](const std::string&) { return std::vector<std::string>{"\"Number\":\"5550100\""}; }},
      {"Call-ID", false, [](InviteParts& p, const std::string& big) { p.callId = big; },
       [](const std::string&) { return std::vector<std::string>{"\"Number\":\"5550100\""}; }},
  };
  int round = 0;
  for (size_t size : sizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.part) + ", " + std::to_string(size) + " bytes");
      ++round;
      // Letters only, so that the part stays one token of SIP's grammar.
      const std::string big(size, static_cast<char>('a' + round % 26));
      InviteParts hostile;
      hostile.callId = "hostile-" + std::to_string(round) + "@test";
      c.apply(hostile, big);
      const int status = exchange(hostile, c.announced(big));
      if (size <= 60000 && !(tcp_ && c.startLine)) {
        EXPECT_EQ(status, 180);  // read, admitted and announced
      } else {
        EXPECT_TRUE(status == 0 || status >= 400) << status;  // refused
      }

      InviteParts ordinary;
      ordinary.callId = "ordinary-" + std::to_string(round) + "@test";
      EXPECT_EQ(exchange(ordinary, {"\"Number\":\"5550100\"", "\"Name\":\"Caller\""}), 180);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileInviteTest,
                         ::testing::Values(RawSipPeer::Transport::kUdp, RawSipPeer::Transport::kTcp),
                         [](const ::testing::TestParamInfo<RawSipPeer::Transport>& info) {
                           return info.param == RawSipPeer::Transport::kTcp ? std::string("Tcp") : std::string("Udp");
                         });

}  // namespace
