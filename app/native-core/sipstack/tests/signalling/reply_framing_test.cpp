// Final answers to INVITEs read byte for byte by a raw peer over UDP and
// TCP: a ringing call that the application declines (with or without
// headers of its own) gets a complete response, its header part closed by
// an empty line and a Content-Length, which a TCP peer needs to find where
// the message ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peers.h"
#include "raw_sip_peer.h"

using namespace sipstack;
using namespace sigtest;
using sipstack::testing::RawSipPeer;

namespace {

class ReplyFramingTest : public StackFixture, public ::testing::WithParamInterface<RawSipPeer::Transport> {};

TEST_P(ReplyFramingTest, ADeclinedRingingCallGetsACompleteAnswer) {
  const bool tcp = GetParam() == RawSipPeer::Transport::kTcp;
  startStack(tcp ? PJSIP_TRANSPORT_TCP : PJSIP_TRANSPORT_UDP);
  auto acc = makeAccount();
  struct Case {
    const char* name;
    SipHeaderVector headers;
  };
  const Case cases[] = {{"no headers", {}}, {"a header of the application's", {SipHeader{"X-Reason", "busy agent"}}}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::unique_ptr<TestCall> call;
    acc->incomingHook = [&](OnIncomingCallParam& prm) {
      call = std::make_unique<TestCall>(*acc, prm.callId);
      CallOpParam ring;
      ring.statusCode = 180;
      call->answer(ring);
      CallOpParam no;
      no.statusCode = 603;
      no.txOption.headers = c.headers;
      call->hangup(no);
    };
    RawSipPeer peer(GetParam());
    ASSERT_TRUE(peer.connect(port_));
    const std::string me = "127.0.0.1:" + std::to_string(peer.port());
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n";
    ASSERT_TRUE(peer.send("INVITE sip:1001@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\nVia: SIP/2.0/" +
                          peer.viaName() + " " + me + ";branch=z9hG4bK-f" + std::to_string(round) +
                          "\r\nFrom: <sip:2001@" + me + ">;tag=f\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: framing-" +
                          std::to_string(round) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:2001@" + me +
                          ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
                          std::to_string(sdp.size()) + "\r\n\r\n" + sdp));
    // Over TCP the raw peer only hands out a message whose end it found.
    const std::string declined = peer.waitFor("SIP/2.0 603", 5000);
    ASSERT_NE(declined, "");
    const size_t end = declined.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << declined;
    EXPECT_EQ(sipstack::testing::headerOf(declined, "Content-Length"), "0") << declined;
    if (!c.headers.empty()) {
      EXPECT_EQ(sipstack::testing::headerOf(declined, "X-Reason"), "busy agent");
    }
    // The incoming-call callback has returned (it is the call object's
    // user until then) before the object goes at the end of this round.
    ASSERT_TRUE(acc->w.waitFor([&] { return acc->incomingIds.size() == static_cast<size_t>(round); }));
    ASSERT_TRUE(call && call->waitState(PJSIP_INV_STATE_DISCONNECTED));
  }
  acc->incomingHook = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplyFramingTest,
                         ::testing::Values(RawSipPeer::Transport::kUdp, RawSipPeer::Transport::kTcp),
                         [](const ::testing::TestParamInfo<RawSipPeer::Transport>& info) {
                           return info.param == RawSipPeer::Transport::kTcp ? std::string("Tcp") : std::string("Udp");
                         });

}  // namespace
