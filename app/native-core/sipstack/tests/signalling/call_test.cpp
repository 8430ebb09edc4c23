// Outgoing and incoming calls against sipp: states, reports on the calling
// thread, raw messages, custom headers, refusals, CANCEL, limits and checks
// of text that comes from outside.
#include <atomic>
#include <thread>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

// Runs outgoing and incoming calls against scripted sipp peers and checks both what the call
// object reports and what sipp saw on the wire. For outgoing calls sipp starts first and its port
// is dialled; for incoming ones the account's hook is set before sipp starts, because the hook
// creates the call object that the rest of the test uses. Reports may come from another thread, so
// tests wait through the call's w and hold w.mu when they inspect the event list afterwards. The
// tests of this class run over UDP and TCP, the others once.
class CallTest : public StackFixture, public ::testing::WithParamInterface<pjsip_transport_type_e> {};

TEST_P(CallTest, OutgoingCallStatesHeadersAndHangup) {
  startStack(GetParam());
  Sipp sipp(scenario("uas_answer.xml"), {"-t", sippTransport()});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  // Has to be set before makeCall, which reports CALLING while it runs; onCallerThread is checked
  // for that report below.
  call.apiThread = std::this_thread::get_id();
  CallOpParam prm(true);
  prm.txOption.headers = {{"X-Custom", "abc"}};
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(sp) + tpParam(), prm);
  {
    // CALLING was reported on this thread, before makeCall returned, with the Call-ID known.
    std::lock_guard<std::mutex> lock(call.w.mu);
    ASSERT_GE(call.events.size(), 1u);  // later reports may already follow
    EXPECT_EQ(call.events[0].state, PJSIP_INV_STATE_CALLING);
    EXPECT_TRUE(call.events[0].onCallerThread);
    // The report carries the sent INVITE (over TCP it leaves once connected).
    if (GetParam() == PJSIP_TRANSPORT_UDP) {
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the INVITE line.
      EXPECT_EQ(call.events[0].raw.rfind("INVITE sip:2000@", 0), 0u) << call.events[0].raw;
    }
  }
  EXPECT_FALSE(call.getInfo().callIdString.empty());
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED));
  {
    std::lock_guard<std::mutex> lock(call.w.mu);
    std::vector<std::pair<int, int>> seq;
    for (auto& e : call.events) seq.emplace_back(e.state, e.code);
    // Pairs of state and SIP code: CALLING with no response yet, EARLY, CONNECTING, CONFIRMED.
    // EARLY stands twice because 180 and 183 are each reported although the state stays the same.
    // State 2, INCOMING, has no place in an outgoing call.
    std::vector<std::pair<int, int>> want = {{1, 0}, {3, 180}, {3, 183}, {4, 200}, {5, 200}};
    EXPECT_EQ(seq, want);
    EXPECT_NE(call.events.back().raw.find("X-FSUUID: 0b7e9a52-aaaa-bbbb-cccc-0123456789ab"), std::string::npos);
    EXPECT_FALSE(call.events.back().onCallerThread);
  }
  ASSERT_TRUE(call.w.waitFor([&] { return !call.mediaStatus.empty(); }));
  EXPECT_EQ(call.lastMediaStatus(), PJSUA_CALL_MEDIA_ACTIVE);
  CallInfo ci = call.getInfo();
  EXPECT_NE(ci.remoteContact.find("far@127.0.0.1"), std::string::npos) << ci.remoteContact;
  // The call's audio stream exists and takes RFC 4733 digits (the far end offered telephone-event).
  Media* m = call.getMedia(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getType(), kMediaTypeAudio);
  EXPECT_NO_THROW(call.dialDtmf("12"));
  call.hangup(CallOpParam());
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  // sipp has to be finished before its messages are searched below.
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  std::string invite = sipp.message("INVITE sip:2000@");
  ASSERT_FALSE(invite.empty());
  EXPECT_NE(invite.find("X-Custom: abc"), std::string::npos);
  EXPECT_NE(invite.find("\"Agent One\" <sip:1001@127.0.0.1>"), std::string::npos);
  EXPECT_NE(invite.find("Supported: replaces"), std::string::npos);
  EXPECT_NE(invite.find("m=audio"), std::string::npos);
  EXPECT_NE(invite.find("a=rtpmap:101 telephone-event/8000"), std::string::npos);
  EXPECT_EQ(invite.find("Session-Expires"), std::string::npos);
  // The far end sends its later requests in the dialog to this address, so it must name the port
  // the stack listens on and, where tpParam() adds one, the transport.
  std::string contact = "<sip:1001@127.0.0.1:" + std::to_string(port_) + tpParam() + ">";
  EXPECT_NE(invite.find("Contact: " + contact), std::string::npos) << invite;
  EXPECT_NE(invite.find("127.0.0.1:" + std::to_string(port_)), std::string::npos);
  // A finished call reports DISCONNECTED; its media operations fail cleanly.
  EXPECT_EQ(call.getInfo().state, PJSIP_INV_STATE_DISCONNECTED);
  EXPECT_EQ(call.getMedia(0), nullptr);
  try {
    call.setHold(CallOpParam());
    // Reached only if setHold did not throw; without it a hold accepted on an ended call would go
    // unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.info().find("ESESSIONTERMINATED"), std::string::npos);
  }
}

TEST_P(CallTest, IncomingCallAnswerRemoteHoldAndRemoteBye) {
  startStack(GetParam());
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  std::atomic<bool> earlyOnCallbackThread{false};
  // In place before sipp starts, so that no INVITE can arrive without it. It captures locals by
  // reference, and the checks after the wait depend on the call it creates.
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    // As the engine does: make the call object and ring from inside the callback.
    call = std::make_unique<TestCall>(*acc, prm.callId);
    // The callback's thread for now, as the 180 is sent from here; the test's own thread replaces
    // it before the 200.
    call->apiThread = std::this_thread::get_id();
    EXPECT_EQ(call->getInfo().state, PJSIP_INV_STATE_INCOMING);
    // The offer includes one video stream; the answer further down takes audio only, with
    // videoCount 0.
    EXPECT_EQ(call->getInfo().remVideoCount, 1u);
    CallOpParam ring;
    ring.statusCode = 180;
    call->answer(ring);
    std::lock_guard<std::mutex> lock(call->w.mu);
    // A size of 1 also shows that INCOMING itself is not reported as an event: the first entry is
    // the EARLY caused by answer().
    earlyOnCallbackThread = call->events.size() == 1 && call->events[0].state == PJSIP_INV_STATE_EARLY &&
                            call->events[0].code == 180 && call->events[0].onCallerThread;
  };
  Sipp sipp(scenario("uac_incoming.xml"), {"-t", sippTransport(), "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  EXPECT_TRUE(earlyOnCallbackThread);
  {
    std::lock_guard<std::mutex> lock(acc->w.mu);
    EXPECT_NE(acc->incomingRaw[0].find("X-FSUUID: 6d1c0a6e-1111-2222-3333-444455556666"), std::string::npos);
    EXPECT_NE(acc->incomingRaw[0].find("CC_Q: sales-queue"), std::string::npos);
  }
  call->apiThread = std::this_thread::get_id();
  CallOpParam ans;
  ans.statusCode = 200;
  ans.opt.audioCount = 1;
  ans.opt.videoCount = 0;
  call->answer(ans);
  {
    std::lock_guard<std::mutex> lock(call->w.mu);
    ASSERT_GE(call->events.size(), 2u);
    // Entry 0 is the EARLY from the hook. CONNECTING must be there as soon as answer() has
    // returned, while CONFIRMED waits for the far end's ACK and may come later.
    EXPECT_EQ(call->events[1].state, PJSIP_INV_STATE_CONNECTING);
    EXPECT_TRUE(call->events[1].onCallerThread);
  }
  try {
    call->answer(ans);
    FAIL() << "a second answer must fail";
  } catch (const Error& e) {
    EXPECT_NE(e.info().find("EINVALIDOP"), std::string::npos);
  }
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_CONFIRMED));
  // Remote hold (3), then resume (1).
  EXPECT_TRUE(call->w.waitFor([&] {
    // Searches the whole list, because the resume may already have followed the hold when this
    // runs.
    for (int s : call->mediaStatus)
      if (s == PJSUA_CALL_MEDIA_REMOTE_HOLD) return true;
    return false;
  }));
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED, 8000));
  {
    std::lock_guard<std::mutex> lock(call->w.mu);
    std::vector<int> ms = call->mediaStatus;
    // The answer, the hold and the resume each bring a media report. The size check also keeps the
    // index size() - 2 valid.
    ASSERT_GE(ms.size(), 3u);
    EXPECT_EQ(ms[ms.size() - 2], PJSUA_CALL_MEDIA_REMOTE_HOLD);
    EXPECT_EQ(ms.back(), PJSUA_CALL_MEDIA_ACTIVE);
    // The last event carries the message that ended the call, here the far end's BYE.
    EXPECT_NE(call->events.back().raw.find("BYE sip:"), std::string::npos);
  }
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

INSTANTIATE_TEST_SUITE_P(Transports, CallTest, ::testing::Values(PJSIP_TRANSPORT_UDP, PJSIP_TRANSPORT_TCP));

class CallUdpTest : public StackFixture {};

TEST_F(CallUdpTest, BusyGivesDisconnectedWith486AndObjectIsReusable) {
  startStack();
  // u1 is sipp's UDP mode with one socket.
  Sipp sipp(scenario("uas_busy.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(sp), CallOpParam(true));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  {
    std::lock_guard<std::mutex> lock(call.w.mu);
    EXPECT_EQ(call.events.back().code, 486);
    EXPECT_NE(call.events.back().raw.find("SIP/2.0 486"), std::string::npos);
  }
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  // The same object places the next call.
  Sipp sipp2(scenario("uas_busy.xml"), {"-t", "u1"});
  // The finished call's id is still readable here and has to be taken before makeCall replaces it.
  int firstId = call.getId();
  call.makeCall("sip:2000@" + sipp2.hostPort(), CallOpParam(true));
  EXPECT_NE(call.getId(), firstId);  // ids are not reused
  // The list keeps the first call's DISCONNECTED, so finding one proves nothing about the second
  // call; two are needed.
  ASSERT_TRUE(call.w.waitFor([&] {
    int n = 0;
    for (auto& e : call.events)
      if (e.state == PJSIP_INV_STATE_DISCONNECTED) ++n;
    return n == 2;
  }));
  EXPECT_EQ(sipp2.wait(), 0) << sipp2.logs();
}

TEST_F(CallUdpTest, CallerCancelGives487AndDisconnected) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  // The hook only rings and never sends a final answer, which leaves the caller free to cancel.
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    call = std::make_unique<TestCall>(*acc, prm.callId);
    CallOpParam ring;
    ring.statusCode = 180;
    call->answer(ring);
  };
  Sipp sipp(scenario("uac_cancel.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED));
  {
    std::lock_guard<std::mutex> lock(call->w.mu);
    // 487 is the final response to an INVITE that was ended by CANCEL.
    EXPECT_EQ(call->events.back().code, 487);
  }
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

TEST_F(CallUdpTest, RefusingAnUnansweredCallReportsDisconnectedBeforeReturning) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  std::atomic<int> codeSeen{0};
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    call = std::make_unique<TestCall>(*acc, prm.callId);
    call->apiThread = std::this_thread::get_id();
    CallOpParam ring;
    ring.statusCode = 180;
    call->answer(ring);
    CallOpParam no;
    no.statusCode = 603;
    // The call has not been answered yet, so hangup() refuses the INVITE with the given 603
    // instead of sending a BYE.
    call->hangup(no);
    std::lock_guard<std::mutex> lock(call->w.mu);
    // The code is stored only if the newest event is DISCONNECTED and came on this thread, that
    // is, before hangup() returned. Otherwise codeSeen stays 0 and the check below fails.
    if (call->events.back().state == PJSIP_INV_STATE_DISCONNECTED && call->events.back().onCallerThread)
      codeSeen = call->events.back().code;
  };
  Sipp sipp(scenario("uac_refused.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  EXPECT_EQ(codeSeen.load(), 603);
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  // Nothing more reaches the object after DISCONNECTED; the call is gone.
  EXPECT_EQ(call->getInfo().state, PJSIP_INV_STATE_DISCONNECTED);
  EXPECT_THROW(call->answer(CallOpParam()), Error);
}

TEST_F(CallUdpTest, OutsideTextNeverReachesTheWire) {
  startStack();
  Sipp sipp(scenario("uas_busy.xml"), {"-t", "u1"}, 1, 2);
  const int sp = sipp.port();
  auto acc = makeAccount();
  std::string dest = "sip:2000@127.0.0.1:" + std::to_string(sp);
  struct Case {
    const char* name;
    std::string dest;
    SipHeaderVector headers;
  };
  // Each case has one fault: bad headers go with the good destination, bad destinations with no
  // headers. A throw can then come only from the part named. A line break matters because it would
  // end the header and let the rest pass as a header of its own.
  std::vector<Case> cases = {
      {"header value with CRLF", dest, {{"X-Session", "abc\r\nX-Evil: 1"}}},
      {"header value with LF", dest, {{"X-Session", "abc\nBYE"}}},
      {"header name with colon", dest, {{"X-A: b", "c"}}},
      {"destination with CRLF", dest + "\r\nX-Evil: 1", {}},
      {"not a URI", "12345", {}},
      {"blank inside the URI", "sip:20 00@127.0.0.1", {}},
      {"no host", "sip:2000@", {}},
      {"angle bracket injection", "<sip:2000@127.0.0.1>>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCall call(*acc);
    CallOpParam prm(true);
    prm.txOption.headers = c.headers;
    EXPECT_THROW(call.makeCall(c.dest, prm), Error);
    // Still -1, so the refusal came before the object was given a call id.
    EXPECT_EQ(call.getId(), -1);
  }
  // Transfer targets are checked too (on a call that never connected).
  TestCall call(*acc);
  call.makeCall(dest, CallOpParam(true));
  EXPECT_THROW(call.xfer("sip:3000@127.0.0.1\r\nX-Evil: 1", CallOpParam()), Error);
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  // Waits for sipp so that its messages can be searched; its result is not checked here.
  sipp.wait(4000);
  std::string msgs = sipp.messages();
  // The one valid call gives the log real traffic to search. It ends with a refusal and is never
  // confirmed, so no BYE is due either.
  EXPECT_EQ(msgs.find("X-Evil"), std::string::npos);
  EXPECT_EQ(msgs.find("BYE sip"), std::string::npos);
}

TEST_F(CallUdpTest, FifthConcurrentCallThrows) {
  startStack();
  auto acc = makeAccount();
  int dead = freePort();  // nobody answers: calls stay in CALLING
  // Keeps the four calls alive until the fifth is tried; as locals of the loop they would be
  // destroyed in each round.
  std::vector<std::unique_ptr<TestCall>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_unique<TestCall>(*acc));
    calls.back()->makeCall("sip:2000@127.0.0.1:" + std::to_string(dead), CallOpParam(true));
  }
  TestCall fifth(*acc);
  try {
    fifth.makeCall("sip:2000@127.0.0.1:" + std::to_string(dead), CallOpParam(true));
    FAIL() << "fifth call must throw";
  } catch (const Error& e) {
    // Four calls at once are accepted; the next is refused with this status and not queued.
    EXPECT_EQ(e.status, kETooMany);
  }
}

}  // namespace

namespace {

TEST_F(CallUdpTest, ChallengedInviteIsAuthenticated) {
  startStack();
  Sipp sipp(scenario("uas_auth_invite.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(sp), CallOpParam(true));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  {
    std::lock_guard<std::mutex> lock(call.w.mu);
    // The scenario refuses the call as busy after the challenge. A last code of 486 and not the
    // challenge's own shows that the INVITE was sent again.
    EXPECT_EQ(call.events.back().code, 486);
  }
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  EXPECT_NE(sipp.logs().find("INVITE auth valid=true"), std::string::npos) << sipp.logs();
}

}  // namespace

namespace {

TEST_F(CallUdpTest, EarlyMediaFrom183WithSdp) {
  startStack();
  Sipp sipp(scenario("uas_early.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(sp), CallOpParam(true));
  // No answer has come at this point: the report is caused by the SDP in the 183, and the state
  // checked below is still EARLY.
  ASSERT_TRUE(call.w.waitFor([&] { return !call.mediaStatus.empty(); }));
  EXPECT_EQ(call.lastMediaStatus(), PJSUA_CALL_MEDIA_ACTIVE);
  CallInfo ci = call.getInfo();
  EXPECT_EQ(ci.state, PJSIP_INV_STATE_EARLY);
  EXPECT_EQ(ci.lastStatusCode, 183);
  EXPECT_NE(call.getMedia(0), nullptr);  // the stream runs before the answer
  // The test never hangs up; the far end's scenario ends the call, and the stream must be gone
  // with it.
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(call.getMedia(0), nullptr);
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

}  // namespace
