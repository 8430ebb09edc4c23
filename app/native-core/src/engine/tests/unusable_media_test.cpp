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

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer_fixture.h"
#include "raw_sip_call.h"

namespace {

using namespace enginetest;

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
      {"secure RTP with feedback only",
       sdp(kIPv4, "m=audio " + p + " RTP/SAVPF 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                      std::string(40, 'A') + "\r\na=rtcp-fb:* nack\r\n")},
      {"unreadable", "v=0\r\nnot an SDP line\r\n"},
  };
}

class UnusableMediaTest : public enginetest::RawPeerFixture {
 protected:
  // The agent hangs the call up; the caller answers its BYE.
  void hangUp(Caller& caller) {
    EXPECT_TRUE(engine().hangupCall(caller.callId()));
    EXPECT_TRUE(caller.answerBye());
    EXPECT_NE(sink_->waitFor("call-disconnected", caller.callId()), "");
  }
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
  registerAt(exchange);
  if (HasFatalFailure()) return;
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
