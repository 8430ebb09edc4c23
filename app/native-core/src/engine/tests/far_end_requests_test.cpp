// What a far end asks of a call beyond plain offers, on the running engine
// (a test ALSA configuration whose microphone plays kMicHz, no silence
// suppression, local call recording on). A raw SIP peer of the test is the
// caller, or the exchange the engine registers with and calls through; the
// far end's RTP comes from sockets of the test sending tones of their own.
//   - A re-INVITE without SDP (a PBX re-anchoring the media) gets a full
//     offer of the call's media in the 200 (sendonly while the agent holds
//     the call); the answer in the ACK moves the media: our RTP goes to the
//     new port and the tone sent from there is what the call records, while
//     the old port keeps sending. An ACK without an answer leaves the media
//     as they were; one that declines the audio or has none we can serve
//     ends the call with BYE.
//   - An offer whose audio is RTP/AVPF is answered in RTP/AVPF (no feedback
//     attributes) and talks both ways, in the INVITE and in a re-INVITE; the
//     agent's later offers keep the profile, and a re-offer in RTP/AVP is
//     answered in RTP/AVP.
//   - UPDATE and MESSAGE in a call (early or confirmed) get 405 with the
//     methods we take, and the call and its audio go on; a dialog we do not
//     have and a PRACK get 481.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "engine/active_call.h"
#include "engine_peer_fixture.h"
#include "raw_sip_call.h"
#include "rtp_tone_sender.h"

namespace {

using namespace enginetest;
using sipstack::testing::dominantTone;
using sipstack::testing::eventually;
using sipstack::testing::goertzel;
using sipstack::testing::recordedTail;
using sipstack::testing::RtpToneSender;

constexpr double kRate = 8000.0;  // the engine's bridge rate (default settings)
constexpr unsigned kMicHz = 1000;
constexpr unsigned kOldHz = 700;  // the far end's tone from the port of the call's set-up
constexpr unsigned kNewHz = 440;  // and from the port an offer/answer moves it to
// The echo canceller lowers the microphone while the far end's tone plays.
constexpr double kMicMinPower = 5e-5;

// The port of the m=audio line of an SDP body (0 when none).
int audioPort(const std::string& body) {
  const std::string m = sdpLine(body, "m=audio ");
  return m.empty() ? 0 : std::atoi(m.c_str() + 8);
}

// A far end's RTP port sending `hz` (PCMU) to the agent's audio port,
// with what it receives at hand.
struct FarPort {
  explicit FarPort(unsigned hz) : tone(hz, 0, 0x1000 + hz, 200) {}
  void sendTo(int agentPort) { tone.start(static_cast<uint16_t>(agentPort), 50); }
  int port() const { return tone.port(); }
  // The agent's RTP reaches this port: `n` more datagrams than now, bounded.
  bool reached(int n) {
    const uint64_t from = tone.received();
    return eventually([&] { return tone.received() >= from + static_cast<uint64_t>(n); });
  }
  // What the agent sends here is its microphone.
  bool hearsAgent() {
    return eventually([&] { return dominantTone(tone.receivedAudio(), kMicHz, kRate, kMicMinPower); });
  }
  RtpToneSender tone;
};

class FarEndRequestsTest : public enginetest::RawPeerFixture {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new sipstack::testing::AlsaTestConfig(sipstack::testing::sine(kMicHz, kRate, 8000 * 300));
  }
  static void TearDownTestSuite() {
    delete alsa_;
    alsa_ = nullptr;
  }
  common::SipConfig engineConfig() override {
    common::SipConfig c = RawPeerFixture::engineConfig();
    c.localCallRecordingEnabled = true;
    c.localCallRecordingDir = dir_ + "/rec";
    return c;
  }

  // The caller calls the agent with `offer` and the agent answers; the 200
  // (ACKed), once the call talks.
  std::string answeredCall(Caller& caller, const std::string& callId, const std::string& offer) {
    const std::string response = RawPeerFixture::answeredCall(caller, callId, offer);
    EXPECT_NE(sink_->waitFor("call-connected", callId), "");
    return response;
  }

  // The agent calls 2001 through the exchange, which answers with `answer`;
  // the exchange's end of the dialog. *agentPort: the agent's audio port.
  std::unique_ptr<DialogEnd> placedCall(RawSipPeer& exchange, const std::string& answer, int* agentPort) {
    EXPECT_FALSE(engine().makeCall("2001", "", false, "", "").empty());
    const std::string invite = nextInvite(exchange, placed_);
    if (invite.empty()) return nullptr;
    const std::string callId = headerOf(invite, "Call-ID");
    placed_.insert(callId);
    *agentPort = audioPort(bodyOf(invite));
    const std::string tag = "x-" + callId;
    const std::string contact = "Contact: <sip:2001@127.0.0.1:" + std::to_string(exchange.port()) + ">\r\n";
    exchange.send(responseTo(invite, 200, "OK", tag, answer, contact));
    const std::string agentContact = headerOf(invite, "Contact");
    const size_t open = agentContact.find('<');
    const std::string target = agentContact.substr(open + 1, agentContact.find('>') - open - 1);
    EXPECT_NE(sink_->waitFor("call-connected", callId), "");
    return std::make_unique<DialogEnd>(exchange, callId, headerOf(invite, "To") + ";tag=" + tag,
                                       headerOf(invite, "From"), target, contact, 1);
  }

  // The agent hangs the call up; the peer answers its BYE.
  void hangUp(RawSipPeer& peer, const std::string& callId) {
    EXPECT_TRUE(engine().hangupCall(callId));
    const std::string bye = peer.waitFor("BYE ", kWaitMs);
    EXPECT_NE(bye, "");
    if (!bye.empty()) peer.send(responseTo(bye, 200, "OK", ""));
    EXPECT_NE(sink_->waitFor("call-disconnected", callId), "");
  }

  // The remote side's recording of the call ("" while there is none).
  std::string remoteRecording(const std::string& callId) {
    common::LockGuard<common::RecursiveMutex> lock(engine().channelMutex);
    const int index = engine().findChannelIndex(callId);
    engine::ActiveCall* call = index < 0 ? nullptr : engine().callAtChannel(index);
    return call ? call->remoteRecordingPath : "";
  }
  // The call's audio as the stack reports it (status NONE without the call).
  sipstack::CallMediaInfo audioOf(const std::string& callId) {
    common::LockGuard<common::RecursiveMutex> lock(engine().channelMutex);
    const int index = engine().findChannelIndex(callId);
    engine::ActiveCall* call = index < 0 ? nullptr : engine().callAtChannel(index);
    if (call)
      for (const sipstack::CallMediaInfo& m : call->getInfo().media)
        if (m.type == sipstack::PJMEDIA_TYPE_AUDIO) return m;
    return {};
  }
  // `hz` comes to dominate the last half second of the call's recording of
  // the far end (bounded).
  ::testing::AssertionResult recordsTone(const std::string& callId, unsigned hz) {
    std::string path;
    if (!eventually([&] { return !(path = remoteRecording(callId)).empty(); }))
      return ::testing::AssertionFailure() << "no recording of the call";
    std::vector<int16_t> tail;
    if (eventually([&] {
          tail = recordedTail(path, 4000);
          return tail.size() == 4000 && dominantTone(tail, hz, kRate);
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hz << " Hz power " << goertzel(tail, hz, kRate) << ", " << kOldHz
                                         << " Hz " << goertzel(tail, kOldHz, kRate) << ", " << kNewHz << " Hz "
                                         << goertzel(tail, kNewHz, kRate);
  }

  static sipstack::testing::AlsaTestConfig* alsa_;
  std::set<std::string> placed_;
};

sipstack::testing::AlsaTestConfig* FarEndRequestsTest::alsa_ = nullptr;

// ---------------------------------------------------------------- re-INVITE without SDP

TEST_F(FarEndRequestsTest, AReinviteWithoutSdpGetsOurOfferAndTheAckMovesTheMedia) {
  Caller caller(enginePort_);
  RawSipPeer exchange(RawSipPeer::Transport::kUdp);
  registerAt(exchange);
  struct Kind {
    const char* name;
    bool outgoing;  // the agent placed the call (through the exchange)
    bool held;      // the agent holds the call when the re-INVITE comes
  };
  int n = 0;
  for (const Kind& k : {Kind{"incoming", false, false}, Kind{"outgoing", true, false}, Kind{"held", false, true}}) {
    SCOPED_TRACE(k.name);
    FarPort old(kOldHz), moved(kNewHz);
    std::unique_ptr<DialogEnd> far;
    RawSipPeer& peer = k.outgoing ? exchange : caller.peer();
    int agentPort = 0;
    if (k.outgoing) {
      far = placedCall(exchange, sdp(kIPv4, audioAt(old.port())), &agentPort);
      ASSERT_TRUE(far);
    } else {
      const std::string callId = "delayed-" + std::to_string(++n) + "@test";
      agentPort = audioPort(bodyOf(answeredCall(caller, callId, sdp(kIPv4, audioAt(old.port())))));
      far = std::make_unique<DialogEnd>(caller.dialog());
    }
    const std::string callId = far->callId();
    ASSERT_NE(agentPort, 0);
    old.sendTo(agentPort);
    EXPECT_TRUE(old.hearsAgent());
    EXPECT_TRUE(recordsTone(callId, kOldHz));
    if (k.held) {
      ASSERT_TRUE(engine().holdCall(callId));
      const std::string hold = peer.waitFor("INVITE ", kWaitMs);
      ASSERT_NE(hold, "");
      peer.send(responseTo(hold, 200, "OK", "", sdp(kIPv4, audioAt(old.port(), "a=recvonly\r\n")), caller.contact()));
      EXPECT_NE(sink_->waitFor("call-hold", callId), "");
    }

    const std::string ok = far->request("INVITE");
    ASSERT_EQ(statusOf(ok), 200) << ok;
    const std::string offer = bodyOf(ok);
    EXPECT_EQ(headerOf(ok, "Content-Type"), "application/sdp");
    EXPECT_EQ(sdpLine(offer, "m=audio "), "m=audio " + std::to_string(agentPort) + " RTP/AVP 0 101") << offer;
    EXPECT_NE(sdpLine(offer, "a=rtpmap:0 "), "") << offer;
    EXPECT_NE(sdpLine(offer, k.held ? "a=sendonly" : "a=sendrecv"), "") << offer;
    EXPECT_NE(sdpLine(offer, "c=IN IP4 127.0.0.1"), "") << offer;

    moved.sendTo(agentPort);
    far->ack(sdp(kIPv4, audioAt(moved.port(), k.held ? "a=recvonly\r\n" : "")));
    EXPECT_TRUE(moved.reached(25)) << "no RTP of the agent at the port of the ACK's answer";
    EXPECT_EQ(audioOf(callId).status,
              k.held ? sipstack::PJSUA_CALL_MEDIA_LOCAL_HOLD : sipstack::PJSUA_CALL_MEDIA_ACTIVE);
    if (!k.held) {
      EXPECT_TRUE(moved.hearsAgent());
      EXPECT_TRUE(recordsTone(callId, kNewHz));
    }
    EXPECT_EQ(sink_->count("call-disconnected", callId), 0);
    hangUp(peer, callId);
    const std::vector<std::string> types = sink_->typesWith(callId);
    EXPECT_EQ(std::count(types.begin(), types.end(), "call-disconnected"), 1);
  }
  unregisterAt(exchange);
}

TEST_F(FarEndRequestsTest, AnAckWithoutAnAnswerKeepsTheMediaAndOneWithoutUsableAudioEndsTheCall) {
  registerAtSipp();
  Caller caller(enginePort_);
  struct Ack {
    const char* name;
    std::string body;  // of the ACK
    bool ends;         // the agent ends the call with BYE
  };
  FarPort old(kOldHz);
  const Ack cases[] = {
      {"no answer", "", false},
      {"audio declined (port 0)", sdp(kIPv4, audioAt(0)), true},
      {"IPv6 only", sdp(kIPv6, audioAt(old.port())), true},
      {"unreadable", "v=0\r\nnot an SDP line\r\n", false},
  };
  int n = 0;
  for (const Ack& a : cases) {
    SCOPED_TRACE(a.name);
    const std::string callId = "ack-" + std::to_string(++n) + "@test";
    const int agentPort = audioPort(bodyOf(answeredCall(caller, callId, sdp(kIPv4, audioAt(old.port())))));
    old.sendTo(agentPort);
    DialogEnd far = caller.dialog();
    const std::string ok = far.request("INVITE");
    ASSERT_EQ(statusOf(ok), 200) << ok;
    far.ack(a.body);
    if (a.ends) {
      EXPECT_TRUE(caller.answerBye()) << "no BYE";
      EXPECT_NE(sink_->waitFor("call-disconnected", callId), "");
      continue;
    }
    // The media as they were: our RTP to the old port, its tone recorded,
    // and the offer/answer in effect (talking both ways).
    EXPECT_TRUE(old.reached(25));
    EXPECT_TRUE(old.hearsAgent());
    EXPECT_TRUE(recordsTone(callId, kOldHz));
    const sipstack::CallMediaInfo audio = audioOf(callId);
    EXPECT_EQ(audio.status, sipstack::PJSUA_CALL_MEDIA_ACTIVE);
    EXPECT_EQ(audio.dir, sipstack::PJMEDIA_DIR_ENCODING_DECODING);
    // ... and the call's offer/answer goes on from there.
    const std::string again = far.request("INVITE", sdp(kIPv4, audioAt(old.port(), "a=sendonly\r\n")));
    EXPECT_EQ(statusOf(again), 200) << again;
    EXPECT_NE(sdpLine(bodyOf(again), "a=recvonly"), "") << again;
    far.ack();
    EXPECT_NE(sink_->waitFor("call-hold", callId), "");
    EXPECT_EQ(sink_->count("call-disconnected", callId), 0);
    hangUp(caller.peer(), callId);
  }
}

// ---------------------------------------------------------------- RTP/AVPF

TEST_F(FarEndRequestsTest, AnRtpAvpfOfferIsAnsweredInItsProfileAndTalksBothWays) {
  registerAtSipp();
  Caller caller(enginePort_);
  const std::string feedback = "a=rtcp-fb:* nack\r\na=rtcp-fb:0 trr-int 100\r\n";
  auto expectAnswerIn = [](const std::string& response, const std::string& profile, int port) {
    const std::string answer = bodyOf(response);
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_EQ(sdpLine(answer, "m=audio "), "m=audio " + std::to_string(port) + " " + profile + " 0 101") << answer;
    EXPECT_EQ(answer.find("a=rtcp-fb"), std::string::npos) << answer;
  };
  {
    SCOPED_TRACE("offered in the INVITE");
    FarPort far(kNewHz);
    const std::string ok = answeredCall(caller, "avpf-1@test", sdp(kIPv4, audioAt(far.port(), feedback, "RTP/AVPF")));
    const int agentPort = audioPort(bodyOf(ok));
    expectAnswerIn(ok, "RTP/AVPF", agentPort);
    far.sendTo(agentPort);
    EXPECT_TRUE(far.hearsAgent());
    EXPECT_TRUE(recordsTone("avpf-1@test", kNewHz));
    // The agent's own offer keeps the profile.
    ASSERT_TRUE(engine().holdCall("avpf-1@test"));
    const std::string hold = caller.peer().waitFor("INVITE ", kWaitMs);
    EXPECT_EQ(sdpLine(bodyOf(hold), "m=audio "), "m=audio " + std::to_string(agentPort) + " RTP/AVPF 0 101") << hold;
    caller.peer().send(
        responseTo(hold, 200, "OK", "", sdp(kIPv4, audioAt(far.port(), "a=recvonly\r\n", "RTP/AVPF")), caller.contact()));
    EXPECT_NE(sink_->waitFor("call-hold", "avpf-1@test"), "");
    // A re-offer in RTP/AVP is answered in RTP/AVP.
    DialogEnd dialog = caller.dialog();
    const std::string avp = dialog.request("INVITE", sdp(kIPv4, audioAt(far.port())));
    dialog.ack();
    expectAnswerIn(avp, "RTP/AVP", agentPort);
    hangUp(caller.peer(), "avpf-1@test");
  }
  {
    SCOPED_TRACE("offered in a re-INVITE");
    FarPort old(kOldHz), moved(kNewHz);
    const std::string ok = answeredCall(caller, "avpf-2@test", sdp(kIPv4, audioAt(old.port())));
    const int agentPort = audioPort(bodyOf(ok));
    expectAnswerIn(ok, "RTP/AVP", agentPort);
    old.sendTo(agentPort);
    moved.sendTo(agentPort);
    const std::string re = caller.reinvite(sdp(kIPv4, audioAt(moved.port(), feedback, "RTP/AVPF")));
    caller.ack(re);
    expectAnswerIn(re, "RTP/AVPF", agentPort);
    EXPECT_TRUE(moved.hearsAgent());
    EXPECT_TRUE(recordsTone("avpf-2@test", kNewHz));
    hangUp(caller.peer(), "avpf-2@test");
  }
}

// ---------------------------------------------------------------- requests we do not take

TEST_F(FarEndRequestsTest, UpdateAndMessageInACallGet405AndTheCallGoesOn) {
  registerAtSipp();
  Caller caller(enginePort_);
  RtpSink far, elsewhere;
  const std::string callId = "in-dialog@test";
  answeredCall(caller, callId, sdp(kIPv4, audioAt(far.port())));
  ASSERT_TRUE(far.freshPackets(10, kWaitMs));
  DialogEnd dialog = caller.dialog();
  const std::string options = dialog.request("OPTIONS", "");
  ASSERT_EQ(statusOf(options), 200) << options;
  const std::string allow = headerOf(options, "Allow");
  ASSERT_NE(allow, "");

  struct Request {
    const char* name;
    std::string method, body, contentType;
  };
  const Request notTaken[] = {
      {"UPDATE without SDP", "UPDATE", "", ""},
      {"UPDATE with SDP", "UPDATE", sdp(kIPv4, audioAt(elsewhere.port())), "application/sdp"},
      {"MESSAGE", "MESSAGE", "are you there?", "text/plain"},
  };
  for (const Request& r : notTaken) {
    SCOPED_TRACE(r.name);
    const std::string response = dialog.request(r.method, r.body, r.contentType);
    EXPECT_EQ(statusOf(response), 405) << response;
    EXPECT_EQ(headerOf(response, "Allow"), allow) << response;
    EXPECT_TRUE(far.freshPackets(10, kWaitMs)) << "the agent's RTP stopped";
  }
  EXPECT_FALSE(elsewhere.freshPackets(1, 500)) << "the UPDATE's SDP was taken";

  // What names no dialog of ours, and a PRACK: 481.
  auto swapped = [&](const std::string& from, const std::string& to) {
    std::string text = dialog.next("UPDATE");
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string request;
  } unknown[] = {
      {"another To tag", swapped(";tag=" + tagOf(headerOf(options, "To")), ";tag=not-ours")},
      {"another From tag", swapped(";tag=caller-", ";tag=other-")},
      {"another Call-ID", swapped("Call-ID: " + callId, "Call-ID: not-" + callId)},
      {"PRACK", withMethod(dialog.next("UPDATE"), "PRACK")},
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(u.name);
    const std::string response = dialog.send(u.request);
    EXPECT_EQ(statusOf(response), 481) << response;
  }
  EXPECT_TRUE(far.freshPackets(10, kWaitMs)) << "the agent's RTP stopped";
  EXPECT_EQ(sink_->count("call-disconnected", callId), 0);
  hangUp(caller.peer(), callId);
}

TEST_F(FarEndRequestsTest, UpdateInAnEarlyDialogGets405InBothDirections) {
  registerAtSipp();
  RtpSink far;
  {
    SCOPED_TRACE("the agent rings");
    RawSipPeer peer(RawSipPeer::Transport::kUdp);
    peer.connect(enginePort_);
    const std::string me = "127.0.0.1:" + std::to_string(peer.port());
    const std::string agent = "sip:1001@127.0.0.1:" + std::to_string(enginePort_);
    const std::string callId = "early-in@test";
    const std::string from = "<sip:5550123@" + me + ">;tag=early-caller";
    const std::string contact = "Contact: <sip:5550123@" + me + ">\r\n";
    DialogEnd initial(peer, callId, from, "<" + agent + ">", agent, contact, 0);
    const std::string invite = initial.next("INVITE", sdp(kIPv4, audioAt(far.port())));
    peer.send(invite);
    const std::string ringing = peer.waitFor("SIP/2.0 180", kWaitMs);
    ASSERT_NE(ringing, "");
    const std::string to = headerOf(ringing, "To");
    DialogEnd early(peer, callId, from, to, agent, contact, 1);
    const std::string update = early.request("UPDATE");
    EXPECT_EQ(statusOf(update), 405) << update;
    EXPECT_EQ(statusOf(early.send(withMethod(early.next("UPDATE"), "PRACK"))), 481);
    // Still ringing: the agent declines, the caller acknowledges.
    EXPECT_TRUE(engine().hangupCall(callId));
    EXPECT_NE(peer.waitFor("SIP/2.0 6", kWaitMs), "");
    peer.send(ackOfRefused(invite, to));
    EXPECT_NE(sink_->waitFor("call-disconnected", callId), "");
  }
  {
    SCOPED_TRACE("the far end rings");
    RawSipPeer exchange(RawSipPeer::Transport::kUdp);
    registerAt(exchange);
    ASSERT_FALSE(engine().makeCall("2001", "", false, "", "").empty());
    const std::string invite = nextInvite(exchange, placed_);
    ASSERT_NE(invite, "");
    const std::string callId = headerOf(invite, "Call-ID");
    const std::string tag = "x-early";
    const std::string contact = "Contact: <sip:2001@127.0.0.1:" + std::to_string(exchange.port()) + ">\r\n";
    exchange.send(responseTo(invite, 180, "Ringing", tag, "", contact));
    EXPECT_NE(sink_->waitFor("call-ringing", callId), "");
    const std::string agentContact = headerOf(invite, "Contact");
    const std::string target = agentContact.substr(1, agentContact.find('>') - 1);
    DialogEnd early(exchange, callId, headerOf(invite, "To") + ";tag=" + tag, headerOf(invite, "From"), target,
                    contact, 1);
    const std::string update = early.request("UPDATE", sdp(kIPv4, audioAt(far.port())));
    EXPECT_EQ(statusOf(update), 405) << update;
    EXPECT_EQ(statusOf(early.send(withMethod(early.next("UPDATE"), "PRACK"))), 481);
    // The call goes on: answered, it talks.
    exchange.send(responseTo(invite, 200, "OK", tag, sdp(kIPv4, audioAt(far.port())), contact));
    EXPECT_NE(sink_->waitFor("call-connected", callId), "");
    EXPECT_TRUE(far.freshPackets(10, kWaitMs));
    hangUp(exchange, callId);
    unregisterAt(exchange);
  }
}

}  // namespace
