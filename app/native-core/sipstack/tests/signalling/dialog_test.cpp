// In-dialog work against sipp: hold and resume (also refused and crossed
// re-INVITEs, and holds answered without SDP or with a challenge nobody
// answers), transfers, INFO with a challenge.
#include <algorithm>
#include <thread>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

class DialogTest : public StackFixture {
 protected:
  // Places a call to sipp and waits until it is confirmed with active media.
  void connect(TestCall& call, int sp, const CallOpParam& prm = CallOpParam(true)) {
    call.makeCall("sip:2000@127.0.0.1:" + std::to_string(sp), prm);
    ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED));
    ASSERT_TRUE(call.w.waitFor([&] { return !call.mediaStatus.empty(); }));
  }
  static bool hasTsx(TestCall& call, const std::string& method, int code) {
    for (auto& t : call.tsx)
      if (t.first == method && t.second == code) return true;
    return false;
  }
};

TEST_F(DialogTest, HoldResumeAndRefusedReinvite) {
  startStack();
  Sipp sipp(scenario("uas_hold.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  connect(call, sp);
  EXPECT_EQ(call.lastMediaStatus(), PJSUA_CALL_MEDIA_ACTIVE);

  call.setHold(CallOpParam());
  // Another INVITE transaction is on the wire: refused as pending, so that
  // the caller can retry once it has ended.
  try {
    CallOpParam un(true);
    un.opt.flag = PJSUA_CALL_UNHOLD;
    call.reinvite(un);
    FAIL() << "re-INVITE while one is pending must throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kEPending);
    EXPECT_NE(e.info().find("EPENDING"), std::string::npos);
  }
  ASSERT_TRUE(call.w.waitFor([&] { return hasTsx(call, "INVITE", 200) && call.mediaStatus.back() == 2; }));
  CallInfo ci = call.getInfo();
  EXPECT_EQ(ci.media[0].status, PJSUA_CALL_MEDIA_LOCAL_HOLD);
  EXPECT_EQ(ci.media[0].dir, PJMEDIA_DIR_ENCODING);

  CallOpParam un(true);
  un.opt.flag = PJSUA_CALL_UNHOLD;
  call.reinvite(un);  // refused with 488 by the far end
  ASSERT_TRUE(call.w.waitFor([&] { return hasTsx(call, "INVITE", 488); }));
  EXPECT_EQ(call.getInfo().state, PJSIP_INV_STATE_CONFIRMED);
  // The refused transaction is over: a new re-INVITE may go out.
  ASSERT_TRUE(call.w.waitFor(
      [&] {
        try {
          call.reinvite(un);
          return true;
        } catch (const Error&) {
          return false;
        }
      },
      3000));
  ASSERT_TRUE(call.w.waitFor([&] { return call.mediaStatus.back() == PJSUA_CALL_MEDIA_ACTIVE && hasTsx(call, "INVITE", 200); }));
  EXPECT_EQ(call.getInfo().media[0].dir, PJMEDIA_DIR_ENCODING_DECODING);
  call.hangup(CallOpParam());
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

// A hold answered in a way that leaves the media as it was: a 2xx without
// SDP (acknowledged all the same), or a challenge for a realm the account
// has no credentials for (libre does not send it again). The offer is over:
// the media keeps its direction, and the next hold goes out at once.
TEST_F(DialogTest, AHoldAnsweredWithoutSdpOrWithAnUnansweredChallengeLeavesNothingPending) {
  startStack();
  auto acc = std::make_unique<TestAccount>();
  AccountConfig cfg;
  cfg.idUri = "\"Agent One\" <sip:1001@127.0.0.1>";
  cfg.sipConfig.authCreds.emplace_back("digest", "exchange.test", "1001", 0, "s3cret");
  acc->create(cfg);
  struct Case {
    int code;
    std::vector<std::string> sippArgs;
  };
  for (const Case& c : {Case{200, {"-t", "u1"}}, Case{401, {"-t", "u1", "-set", "challenge", "yes"}}}) {
    SCOPED_TRACE(c.code);
    Sipp sipp(scenario("uas_odd_reinvite_answer.xml"), c.sippArgs);
    TestCall call(*acc);
    connect(call, sipp.port());
    auto answers = [&] {
      return std::count(call.tsx.begin(), call.tsx.end(), std::make_pair(std::string("INVITE"), c.code));
    };
    const auto before = [&] {
      std::lock_guard<std::mutex> lock(call.w.mu);
      return answers();
    }();
    call.setHold(CallOpParam());
    ASSERT_TRUE(call.w.waitFor([&] { return answers() > before; }));
    CallInfo ci = call.getInfo();
    EXPECT_EQ(ci.media[0].status, PJSUA_CALL_MEDIA_ACTIVE);
    EXPECT_EQ(ci.media[0].dir, PJMEDIA_DIR_ENCODING_DECODING);
    // Nothing of ours is under way: the next hold is taken at once.
    try {
      call.setHold(CallOpParam());
    } catch (const Error& e) {
      FAIL() << e.info();
    }
    ASSERT_TRUE(call.w.waitFor([&] { return call.mediaStatus.back() == PJSUA_CALL_MEDIA_LOCAL_HOLD; }));
    call.hangup(CallOpParam());
    ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
    EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
    const std::string logs = sipp.logs();
    EXPECT_NE(logs.find("ACK of the odd answer"), std::string::npos) << logs;
    EXPECT_NE(logs.find("re-INVITE 3 offers a=sendonly"), std::string::npos) << logs;
    // Without credentials for the realm, no INVITE carried any.
    EXPECT_EQ(sipp.messages().find("Authorization:"), std::string::npos);
  }
}

TEST_F(DialogTest, HoldThatLosesACollisionIsRetriedAndReported) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    call = std::make_unique<TestCall>(*acc, prm.callId);
    CallOpParam ok;
    ok.statusCode = 200;
    call->answer(ok);
  };
  Sipp sipp(scenario("uac_glare.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  // The exchange holds us, then sends INFO; we hold it back afterwards.
  ASSERT_TRUE(call->w.waitFor([&] { return hasTsx(*call, "INFO", 200); }, 8000));
  EXPECT_EQ(call->lastMediaStatus(), PJSUA_CALL_MEDIA_REMOTE_HOLD);
  call->setHold(CallOpParam());
  // Its crossing re-INVITE gets 491; ours is retried and completes.
  ASSERT_TRUE(call->w.waitFor([&] { return hasTsx(*call, "INVITE", 491); }, 8000));
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED, 10000));
  EXPECT_TRUE(hasTsx(*call, "INVITE", 200));
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  EXPECT_NE(sipp.logs().find("glare: client retried its re-INVITE"), std::string::npos);
  // Already held by the far end: our hold offers a=inactive.
  std::string msgs = sipp.messages();
  EXPECT_NE(msgs.find("a=inactive"), std::string::npos);
}

TEST_F(DialogTest, BlindTransferSendsReferAndKeepsTheCall) {
  startStack();
  Sipp sipp(scenario("uas_refer.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  connect(call, sp);
  call.xfer("sip:3000@example.com", CallOpParam(true));
  // NOTIFY answered 200; the call stays until the far end ends it.
  ASSERT_TRUE(call.w.waitFor([&] { return hasTsx(call, "REFER", 202) && hasTsx(call, "NOTIFY", 200); }));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED, 5000));
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  std::string logs = sipp.logs();
  EXPECT_NE(logs.find("REFER Refer-To: <sip:3000@example.com> Referred-By: <sip:1001@127.0.0.1>"), std::string::npos) << logs;
}

TEST_F(DialogTest, AttendedTransferReferNamesTheOtherDialog) {
  startStack();
  Sipp sipp1(scenario("uas_refer.xml"), {"-t", "u1"});
  const int sp1 = sipp1.port();
  Sipp sipp2(scenario("uas_plain.xml"), {"-t", "u1"});
  const int sp2 = sipp2.port();
  auto acc = makeAccount();
  TestCall a(*acc), b(*acc);
  connect(a, sp1);
  connect(b, sp2);
  a.xferReplaces(b, CallOpParam(true));
  ASSERT_TRUE(a.w.waitFor([&] { return hasTsx(a, "REFER", 202); }));
  ASSERT_TRUE(a.waitState(PJSIP_INV_STATE_DISCONNECTED, 5000));
  EXPECT_EQ(sipp1.wait(), 0) << sipp1.logs();
  std::string cid = b.getInfo().callIdString;
  std::string escaped;
  for (char ch : cid) escaped += ch == '@' ? std::string("%40") : std::string(1, ch);
  std::string logs = sipp1.logs();
  std::string want = "Refer-To: <sip:2000@127.0.0.1:" + std::to_string(sp2) + "?Require=replaces&Replaces=" + escaped +
                     "%3Bto-tag%3D";
  EXPECT_NE(logs.find(want), std::string::npos) << logs << "\nwant: " << want;
  EXPECT_NE(logs.find("SIPpTag01"), std::string::npos);  // the far end's tag of call b
  EXPECT_NE(logs.find("%3Bfrom-tag%3D"), std::string::npos);
  b.hangup(CallOpParam());
  ASSERT_TRUE(b.waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(sipp2.wait(), 0) << sipp2.logs();
}

TEST_F(DialogTest, InfoWithBodyAnswersTheChallenge) {
  startStack();
  Sipp sipp(scenario("uas_info.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount();
  TestCall call(*acc);
  connect(call, sp);
  CallSendRequestParam req;
  req.method = "INFO";
  req.txOption.contentType = "application/media_control+xml";
  req.txOption.msgBody =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder><picture_fast_update/>"
      "</to_encoder></vc_primitive></media_control>";
  call.sendRequest(req);
  ASSERT_TRUE(call.w.waitFor([&] { return hasTsx(call, "INFO", 200); }));
  call.hangup(CallOpParam());
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  EXPECT_NE(sipp.logs().find("INFO auth valid=true"), std::string::npos) << sipp.logs();
}

}  // namespace

namespace {

class CollisionTest : public StackFixture {};

// The far end's re-INVITE is still open (its ACK is late) when we ask for
// hold: the hold must still go out and complete.
TEST_F(CollisionTest, HoldRequestedDuringThePeersReinviteStillArrives) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    call = std::make_unique<TestCall>(*acc, prm.callId);
    CallOpParam ok;
    ok.statusCode = 200;
    call->answer(ok);
  };
  Sipp sipp(scenario("uac_late_ack.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  // Wait for the far end's re-INVITE to have been answered (second media report).
  ASSERT_TRUE(call->w.waitFor([&] { return call->mediaStatus.size() >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  call->setHold(CallOpParam());
  ASSERT_TRUE(call->w.waitFor(
      [&] {
        for (auto& t : call->tsx)
          if (t.first == "INVITE" && t.second == 200 && !call->mediaStatus.empty() &&
              call->mediaStatus.back() == PJSUA_CALL_MEDIA_LOCAL_HOLD)
            return true;
        return false;
      },
      8000));
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED, 5000));
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

}  // namespace
