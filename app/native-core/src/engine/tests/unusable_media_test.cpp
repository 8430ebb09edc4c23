// Offers and answers whose media the engine cannot serve (its RTP is IPv4
// only), on the running engine (null sound device, no silence suppression, so
// that its RTP never pauses). A raw SIP peer of the test is the caller, or the
// exchange the engine registers with and calls through, and checks the wire;
// a UDP socket of the test stands for the far end's RTP port.
//   - An INVITE whose offer has no audio we can serve is refused with 488
//     before anyone hears of the call: no ringing, no event.
//   - The same INVITE with IPv4 audio, with an old-style hold (c=0.0.0.0) or
//     without an offer is announced, answered and talks, as before.
//   - A re-INVITE with such an offer gets 488 and the call goes on as it was.
//   - An answer without such audio to an offer of ours (in the 2xx to our
//     INVITE or re-INVITE, or in the ACK to our 2xx) is acknowledged and
//     followed by BYE: the call ends with "call-disconnected" and never
//     reports "call-connected".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer_fixture.h"
#include "raw_sip_peer.h"
#include "sip_text.h"

namespace {

using sipstack::testing::headerOf;
using sipstack::testing::RawSipPeer;
using sipstack::testing::statusOf;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;

// An SDP body: the session part with `conn` (a c= line, or none), then `media`.
std::string sdp(const std::string& conn, const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + conn + "t=0 0\r\n" + media;
}
std::string audioAt(int port, const std::string& attributes = "") {
  return "m=audio " + std::to_string(port) +
         " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n" + attributes;
}
const std::string kIPv4 = "c=IN IP4 127.0.0.1\r\n";
const std::string kIPv6 = "c=IN IP6 ::1\r\n";

struct Case {
  const char* name;
  std::string body;
};

// SDP without audio the engine can serve, offered or answered; `port` is
// where a far end would take the audio.
std::vector<Case> unusableSdp(int port) {
  const std::string p = std::to_string(port);
  return {
      {"IPv6 only", sdp(kIPv6, audioAt(port))},
      {"IPv6 audio in an IPv4 session", sdp(kIPv4, "m=audio " + p + " RTP/AVP 0\r\nc=IN IP6 ::1\r\n")},
      {"audio declined (port 0)", sdp(kIPv4, audioAt(0))},
      {"video only", sdp(kIPv4, "m=video " + p + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")},
      {"no codec of ours", sdp(kIPv4, "m=audio " + p + " RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n")},
      {"secure RTP only",
       sdp(kIPv4, "m=audio " + p + " RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                      std::string(40, 'A') + "\r\n")},
      {"unreadable", "v=0\r\nnot an SDP line\r\n"},
  };
}

// The far end's RTP port: counts the RTP packets that reach it.
class RtpSink {
 public:
  RtpSink() : fd_(sipstack::testing::siptext::bindLoopbackUdp(&port_)) {}
  ~RtpSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  RtpSink(const RtpSink&) = delete;
  RtpSink& operator=(const RtpSink&) = delete;
  int port() const { return port_; }
  // Drops what came so far, then waits for n packets of PCMU (payload type
  // 0); false after timeoutMs.
  bool freshPackets(int n, int timeoutMs) {
    uint8_t buf[2048];
    while (recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int got = 0; got < n;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t len = recv(fd_, buf, sizeof(buf), 0);
      if (len >= 12 && (buf[0] >> 6) == 2 && (buf[1] & 0x7f) == 0) ++got;
    }
    return true;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
};

std::string bodyOf(const std::string& message) {
  const size_t head = message.find("\r\n\r\n");
  return head == std::string::npos ? "" : message.substr(head + 4);
}
std::string tagOf(const std::string& nameAddr) {
  const size_t p = nameAddr.find(";tag=");
  return p == std::string::npos ? "" : nameAddr.substr(p + 5, nameAddr.find_first_of(";>", p + 5) - p - 5);
}
std::string sdpPart(const std::string& body) { return body.empty() ? "" : "Content-Type: application/sdp\r\n"; }

// The answer of the test's peer to `request`, with `toTag` when its To has
// none.
std::string responseTo(const std::string& request, int code, const std::string& reason, const std::string& toTag,
                       const std::string& body = "", const std::string& extra = "") {
  std::string to = headerOf(request, "To");
  if (tagOf(to).empty()) to += ";tag=" + toTag;
  return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\nVia: " + headerOf(request, "Via") +
         "\r\nFrom: " + headerOf(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + headerOf(request, "Call-ID") +
         "\r\nCSeq: " + headerOf(request, "CSeq") + "\r\n" + extra + sdpPart(body) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The requests of the call with this Call-ID but its INVITEs, by method,
// until one of method `last` (in *lastRequest) or kWaitMs.
std::vector<std::string> requestsUntil(RawSipPeer& peer, const std::string& callId, const std::string& last,
                                       std::string* lastRequest) {
  std::vector<std::string> methods;
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < end) {
    const std::string m = peer.receive(200);
    if (statusOf(m) != 0 || headerOf(m, "Call-ID") != callId) continue;
    const std::string method = m.substr(0, m.find(' '));
    if (method == "INVITE") continue;
    methods.push_back(method);
    if (method == last) {
      *lastRequest = m;
      break;
    }
  }
  return methods;
}

// The next INVITE of a call not in `seen` (an initial one), or of the call
// `callId` with a To tag (a re-INVITE); "" after kWaitMs.
std::string nextInvite(RawSipPeer& peer, const std::set<std::string>& seen, const std::string& callId = "") {
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < end) {
    const std::string m = peer.receive(200);
    if (m.rfind("INVITE ", 0) != 0) continue;
    const std::string id = headerOf(m, "Call-ID");
    if (callId.empty() ? !seen.count(id) : id == callId && !tagOf(headerOf(m, "To")).empty()) return m;
  }
  return "";
}

// The test's caller: one dialog with the agent at a time.
class Caller {
 public:
  explicit Caller(int enginePort) : enginePort_(enginePort) { peer_.connect(enginePort); }

  RawSipPeer& peer() { return peer_; }
  const std::string& callId() const { return callId_; }
  std::string contact() const { return "Contact: <sip:5550123@127.0.0.1:" + std::to_string(peer_.port()) + ">\r\n"; }

  // Sends a new INVITE (body "": no offer); the first final response, after
  // the provisional ones (their start lines in *provisional).
  std::string invite(const std::string& callId, const std::string& body, std::vector<std::string>* provisional) {
    callId_ = callId;
    agentTag_.clear();
    cseq_ = 1;
    return sendInvite(body, provisional);
  }
  // A re-INVITE in the dialog; its final response.
  std::string reinvite(const std::string& body) {
    ++cseq_;
    std::vector<std::string> provisional;
    return sendInvite(body, &provisional);
  }
  // The ACK of the final response to the last INVITE, with `body` (the answer
  // to the offer of a 2xx).
  void ack(const std::string& response, const std::string& body = "") {
    if (agentTag_.empty()) agentTag_ = tagOf(headerOf(response, "To"));
    const bool ok = statusOf(response) < 300;
    peer_.send(request("ACK", ok ? "z9hG4bK-ack-" + std::to_string(++branches_) : branch_, body));
  }
  // Answers the agent's BYE.
  bool answerBye() {
    const std::string bye = peer_.waitFor("BYE ", kWaitMs);
    if (bye.empty()) return false;
    peer_.send(responseTo(bye, 200, "OK", ""));
    return true;
  }

 private:
  std::string sendInvite(const std::string& body, std::vector<std::string>* provisional) {
    branch_ = "z9hG4bK-inv-" + std::to_string(++branches_);
    peer_.send(request("INVITE", branch_, body));
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < end) {
      const std::string m = peer_.receive(200);
      const int status = statusOf(m);
      if (status == 0 || headerOf(m, "CSeq") != std::to_string(cseq_) + " INVITE") continue;
      if (status >= 200) {
        if (status < 300) agentTag_ = tagOf(headerOf(m, "To"));
        return m;
      }
      provisional->push_back(m.substr(0, m.find("\r\n")));
    }
    return "";
  }
  std::string request(const std::string& method, const std::string& branch, const std::string& body) {
    const std::string me = "127.0.0.1:" + std::to_string(peer_.port());
    const std::string agent = "sip:1001@127.0.0.1:" + std::to_string(enginePort_);
    return method + " " + agent + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=" + branch +
           ";rport\r\nFrom: <sip:5550123@" + me + ">;tag=caller-" + callId_ + "\r\nTo: <" + agent + ">" +
           (agentTag_.empty() ? "" : ";tag=" + agentTag_) + "\r\nCall-ID: " + callId_ + "\r\nCSeq: " +
           std::to_string(cseq_) + " " + method + "\r\n" + contact() + "Max-Forwards: 70\r\n" + sdpPart(body) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  RawSipPeer peer_{RawSipPeer::Transport::kUdp};
  int enginePort_;
  std::string callId_;
  std::string agentTag_;
  std::string branch_;
  int cseq_ = 1;
  int branches_ = 0;
};

class UnusableMediaTest : public enginetest::EngineFixture {
 protected:
  common::SipConfig engineConfig() override {
    common::SipConfig c = EngineFixture::engineConfig();
    c.vad = false;
    enginePort_ = c.localPort;
    return c;
  }
  void registerAtSipp() { registerWith(std::string(CALL_PEERS_DIR) + "/reg_registrar.xml"); }

  // Calls the agent with `offer` ("" for none) and has the agent answer; the
  // ACK carries `ackAnswer` (the answer to the agent's offer when it made
  // one). The 200.
  std::string answeredCall(Caller& caller, const std::string& callId, const std::string& offer,
                           const std::string& ackAnswer = "") {
    // The caller waits for the final response while the agent answers on
    // hearing of the call.
    std::thread answerer([&] {
      if (sink_->waitFor("incoming-call", "\"CallId\":\"" + callId + "\"", kWaitMs).empty()) return;
      EXPECT_TRUE(engine().answerCall(callId, false));
    });
    std::vector<std::string> provisional;
    const std::string response = caller.invite(callId, offer, &provisional);
    answerer.join();
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_FALSE(provisional.empty());
    if (statusOf(response) == 200) caller.ack(response, ackAnswer);
    return response;
  }

  // The agent hangs the call up; the caller answers its BYE.
  void hangUp(Caller& caller) {
    EXPECT_TRUE(engine().hangupCall(caller.callId()));
    EXPECT_TRUE(caller.answerBye());
    EXPECT_NE(sink_->waitFor("call-disconnected", caller.callId()), "");
  }

  int enginePort_ = 0;
};

TEST_F(UnusableMediaTest, AnOfferWithoutAudioWeCanServeIsRefusedWith488BeforeAnyoneHearsOfIt) {
  registerAtSipp();
  Caller caller(enginePort_);
  RtpSink far;
  std::vector<std::string> refused;
  for (const Case& c : unusableSdp(far.port())) {
    SCOPED_TRACE(c.name);
    const std::string callId = "refused-" + std::to_string(refused.size()) + "@test";
    std::vector<std::string> provisional;
    const std::string response = caller.invite(callId, c.body, &provisional);
    EXPECT_EQ(statusOf(response), 488) << response;
    EXPECT_EQ(headerOf(response, "Content-Length"), "0") << response;
    EXPECT_EQ(headerOf(response, "Content-Type"), "") << response;
    for (const std::string& p : provisional) EXPECT_EQ(p.rfind("SIP/2.0 100 ", 0), 0u) << p;
    if (!response.empty()) caller.ack(response);
    refused.push_back(callId);
  }
  // An INVITE with IPv4 audio right after is announced; events come in
  // order, so none of the refused calls will have any.
  const std::string ok = "accepted@test";
  std::vector<std::string> provisional;
  std::thread decliner([&] {
    if (!sink_->waitFor("incoming-call", ok, kWaitMs).empty()) {
      EXPECT_TRUE(engine().hangupCall(ok));
    }
  });
  const std::string declined = caller.invite(ok, sdp(kIPv4, audioAt(far.port())), &provisional);
  decliner.join();
  EXPECT_EQ(statusOf(declined), 603) << declined;
  caller.ack(declined);
  EXPECT_NE(sink_->waitFor("call-disconnected", ok), "");
  for (const std::string& id : refused) EXPECT_TRUE(sink_->typesWith(id).empty()) << id;
  EXPECT_TRUE(enginetest::waitUntil(
      [] { return engine().getStateSnapshot().find("\"activeCalls\":[]") != std::string::npos; }, kWaitMs));
}

TEST_F(UnusableMediaTest, OffersWithIPv4AudioOrNoneAreAnsweredAndTalkAsBefore) {
  registerAtSipp();
  Caller caller(enginePort_);
  RtpSink far;
  struct Answered {
    const char* name;
    std::string offer;      // "" for none: the agent offers in its 200
    std::string ackAnswer;  // the answer in the ACK then
    bool talks;             // the agent's RTP reaches the far end
  };
  const Answered cases[] = {
      {"IPv4", sdp(kIPv4, audioAt(far.port())), "", true},
      {"telephone-event listed first",
       sdp(kIPv4, "m=audio " + std::to_string(far.port()) +
                      " RTP/AVP 101 0\r\na=rtpmap:101 telephone-event/8000\r\na=rtpmap:0 PCMU/8000\r\n"),
       "", true},
      {"old-style hold (c=0.0.0.0)", sdp("c=IN IP4 0.0.0.0\r\n", audioAt(far.port())), "", false},
      {"no offer", "", sdp(kIPv4, audioAt(far.port())), true},
  };
  int n = 0;
  for (const Answered& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "answered-" + std::to_string(++n) + "@test";
    const std::string ok = answeredCall(caller, callId, c.offer, c.ackAnswer);
    const std::string answer = bodyOf(ok);
    EXPECT_NE(answer.find("c=IN IP4 "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("m=audio 0 "), std::string::npos) << answer;
    EXPECT_NE(sink_->waitFor("call-connected", callId), "");
    if (c.talks) {
      EXPECT_TRUE(far.freshPackets(10, kWaitMs)) << "no RTP from the agent";
    }
    hangUp(caller);
  }
}

TEST_F(UnusableMediaTest, AReinviteWithoutAudioWeCanServeGets488AndTheCallGoesOnAsItWas) {
  registerAtSipp();
  Caller caller(enginePort_);
  RtpSink far;
  const std::string callId = "reinvited@test";
  answeredCall(caller, callId, sdp(kIPv4, audioAt(far.port())));
  ASSERT_NE(sink_->waitFor("call-connected", callId), "");
  std::vector<Case> cases = unusableSdp(far.port());
  // Taken, it would have the call held by the far end.
  cases.push_back({"IPv6, inactive", sdp(kIPv6, audioAt(far.port(), "a=inactive\r\n"))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = caller.reinvite(c.body);
    EXPECT_EQ(statusOf(response), 488) << response;
    EXPECT_EQ(headerOf(response, "Content-Length"), "0") << response;
    if (!response.empty()) caller.ack(response);
    EXPECT_TRUE(far.freshPackets(10, kWaitMs)) << "the agent's RTP stopped";
  }
  // The agent's hold still sees a far end that talks: a=sendonly, not the
  // a=inactive it offers a far end that holds the call.
  ASSERT_TRUE(engine().holdCall(callId));
  const std::string hold = caller.peer().waitFor("INVITE ", kWaitMs);
  ASSERT_NE(hold, "");
  EXPECT_NE(bodyOf(hold).find("a=sendonly"), std::string::npos) << hold;
  caller.peer().send(
      responseTo(hold, 200, "OK", "", sdp(kIPv4, audioAt(far.port(), "a=recvonly\r\n")), caller.contact()));
  EXPECT_NE(sink_->waitFor("call-hold", callId), "");
  EXPECT_EQ(sink_->count("call-disconnected", callId), 0);
  hangUp(caller);
}

TEST_F(UnusableMediaTest, AnAnswerWithoutAudioWeCanServeEndsTheCallWithAckAndBye) {
  // The test's peer is the exchange: the agent registers with it and calls
  // through it.
  RawSipPeer exchange(RawSipPeer::Transport::kUdp);
  exchange.connect(enginePort_);
  common::SipConfig account;
  account.transport = "udp";
  account.server = "127.0.0.1:" + std::to_string(exchange.port());
  account.username = "1001";
  account.password = "s3cret";
  ASSERT_TRUE(engine().registerAccount(account));
  const std::string reg = exchange.waitFor("REGISTER ", kWaitMs);
  ASSERT_NE(reg, "");
  exchange.send(responseTo(reg, 200, "OK", "reg", "", "Contact: " + headerOf(reg, "Contact") + "\r\nExpires: 300\r\n"));
  ASSERT_NE(sink_->waitFor("registration-state", "\"isRegistered\":true"), "");
  RtpSink far;
  const std::string contact = "Contact: <sip:2001@127.0.0.1:" + std::to_string(exchange.port()) + ">\r\n";

  // Places a call the exchange answers 200 with `answer`; its Call-ID.
  std::set<std::string> placed;
  auto placeCall = [&](const std::string& answer) {
    EXPECT_FALSE(engine().makeCall("2001", "", false, "", "").empty());
    const std::string invite = nextInvite(exchange, placed);
    const std::string callId = headerOf(invite, "Call-ID");
    placed.insert(callId);
    exchange.send(responseTo(invite, 180, "Ringing", "x-" + callId));
    exchange.send(responseTo(invite, 200, "OK", "x-" + callId, answer, contact));
    return callId;
  };
  // The ACK, then the BYE (answered); no other request of the call between.
  auto expectAckThenBye = [&](const std::string& callId) {
    std::string bye;
    const std::vector<std::string> requests = requestsUntil(exchange, callId, "BYE", &bye);
    const std::vector<std::string> expected = {"ACK", "BYE"};
    EXPECT_EQ(requests, expected);
    if (!bye.empty()) exchange.send(responseTo(bye, 200, "OK", ""));
    return sink_->waitFor("call-disconnected", callId);
  };

  std::vector<Case> answers = unusableSdp(far.port());
  answers.push_back({"no SDP", ""});
  for (const Case& c : answers) {
    SCOPED_TRACE(c.name);
    const std::string callId = placeCall(c.body);
    const std::string ended = expectAckThenBye(callId);
    EXPECT_NE(ended.find("\"AnswerEpoch\":0"), std::string::npos) << ended;
    EXPECT_EQ(sink_->count("call-connected", callId), 0);
  }

  {
    SCOPED_TRACE("IPv4, then an answer to the agent's hold without audio we can serve");
    const std::string callId = placeCall(sdp(kIPv4, audioAt(far.port())));
    EXPECT_NE(sink_->waitFor("call-connected", callId), "");
    EXPECT_TRUE(far.freshPackets(10, kWaitMs)) << "no RTP from the agent";
    ASSERT_TRUE(engine().holdCall(callId));
    const std::string hold = nextInvite(exchange, placed, callId);
    ASSERT_NE(hold, "");
    exchange.send(responseTo(hold, 200, "OK", "", sdp(kIPv6, audioAt(far.port(), "a=recvonly\r\n")), contact));
    EXPECT_NE(expectAckThenBye(callId), "");
  }

  // The account goes with its un-REGISTER answered, so that the shutdown
  // waits for nothing.
  engine().unregister();
  const std::string unreg = exchange.waitFor("REGISTER ", kWaitMs);
  if (!unreg.empty()) exchange.send(responseTo(unreg, 200, "OK", "reg"));
}

TEST_F(UnusableMediaTest, AnAnswerInTheAckWithoutAudioWeCanServeEndsTheAnnouncedCall) {
  registerAtSipp();
  Caller caller(enginePort_);
  RtpSink far;
  for (const Case& c : {Case{"IPv6 only", sdp(kIPv6, audioAt(far.port()))}, Case{"no SDP", ""}}) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string("late-") + (c.body.empty() ? "none" : "ipv6") + "@test";
    answeredCall(caller, callId, "", c.body);
    EXPECT_TRUE(caller.answerBye()) << "no BYE";
    EXPECT_NE(sink_->waitFor("call-disconnected", callId), "");
    const std::vector<std::string> types = sink_->typesWith(callId);
    EXPECT_EQ(std::count(types.begin(), types.end(), "incoming-call"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "call-connected"), 0);
  }
}

}  // namespace
