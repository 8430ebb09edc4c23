// Calls through the engine on the real stack (null sound device), with sipp
// as the exchange and as a caller: an INVITE that reaches the engine while it
// has no account of its own still gets a final response; placed, answered and
// hung-up calls are torn down and their objects deleted, and shutdown ends
// the live ones (this suite also runs under the sanitizers).
#include <gtest/gtest.h>

#include <string>

#include "engine_peer_fixture.h"
#include "sipstack/account.h"
#include "store/buddy_manager.h"

namespace {

using engine::SipManager;
using enginetest::member;

// An account of the stack that is not the engine's: its INVITEs are handed to
// the engine the way the engine's own account hands them.
class StrayAccount : public sipstack::Account {
 public:
  void onIncomingCall(sipstack::OnIncomingCallParam& prm) override {
    SipManager::getInstance().onIncomingCall(*this, prm.callId, prm.rdata.wholeMsg);
  }
};

class CallEngineTest : public enginetest::EngineFixture {};

TEST_F(CallEngineTest, AnInviteWhileTheEngineHasNoAccountIsAnsweredWith500) {
  SipManager& m = SipManager::getInstance();
  StrayAccount stray;
  sipstack::AccountConfig cfg;
  cfg.idUri = "sip:1001@127.0.0.1";
  stray.create(cfg);

  sipstack::testing::SippPeer caller(std::string(CALL_PEERS_DIR) + "/call_caller.xml",
                                     {address(), "-key", "caller", "5550901", "-key", "fromname", "", "-key", "hdr1",
                                      "X-A: 1", "-key", "hdr2", "X-B: 2"});
  EXPECT_TRUE(caller.waitForMessage("SIP/2.0 500", 8000)) << caller.messages();
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
  stray.shutdown();
}

TEST_F(CallEngineTest, CallsAreTornDownAfterHangUpsAndShutdownEndsTheLiveOnes) {
  SipManager& m = SipManager::getInstance();
  registerWith(std::string(CALL_PEERS_DIR) + "/call_exchange.xml");

  // Hung up talking (BYE) and ringing (CANCEL), by either identifier.
  for (const char* number : {"2001", "2004"}) {
    SCOPED_TRACE(number);
    const std::string localUuid = m.makeCall(number, "", false, "", "");
    ASSERT_FALSE(localUuid.empty());
    const std::string callId = member(sink_->waitFor("dial", number), "CallId");
    ASSERT_NE(sink_->waitFor(std::string(number) == "2001" ? "call-connected" : "call-ringing", callId), "");
    EXPECT_TRUE(m.hangupCall(std::string(number) == "2001" ? callId : localUuid));
    EXPECT_NE(sink_->waitFor("call-disconnected", callId), "");
  }
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);

  // Two live calls: one answered, one placed (which holds the first).
  sipstack::testing::SippPeer caller(std::string(CALL_PEERS_DIR) + "/call_caller.xml",
                                     {address(), "-key", "caller", "5550902", "-key", "fromname", "", "-key", "hdr1",
                                      "X-FSUUID: abc", "-key", "hdr2", "CC_Q: q_av"},
                                     1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550902"), "CallId");
  ASSERT_FALSE(incoming.empty());
  EXPECT_TRUE(m.answerCall(incoming, false));
  ASSERT_NE(sink_->waitFor("call-connected", incoming), "");
  m.makeCall("2001", "", false, "", "");
  ASSERT_NE(sink_->waitFor("call-hold", incoming), "");
  ASSERT_TRUE(sink_->waitCount("call-connected", 3));

  EXPECT_TRUE(m.shutdown());
  EXPECT_EQ(sink_->count("call-disconnected"), 4);
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
  EXPECT_FALSE(m.initialized.load());
}

// The hang-up's watchdog (2 s) must not outlast shutdown's wait for counted
// threads (also 2 s): when it did, a shutdown right after a hang-up gave up,
// skipped the stack's destruction and left the engine running, so the next
// initialize kept the old port.
TEST_F(CallEngineTest, AShutdownRightAfterAHangUpStopsTheStack) {
  SipManager& m = SipManager::getInstance();
  registerWith(std::string(CALL_PEERS_DIR) + "/call_exchange.xml");
  const std::string callId = talkingCall("2001");
  EXPECT_TRUE(m.hangupCall(callId));
  ASSERT_NE(sink_->waitFor("call-disconnected", callId), "");

  EXPECT_TRUE(m.shutdown());
  EXPECT_FALSE(m.initialized.load());
  EXPECT_EQ(m.trackedThreadCountForTest(), 0);
}

// Keeps the busy-lamp domain the engine has in place at the moment it reports
// a registration.
class DomainAtRegistration : public enginetest::EventRecorder {
 public:
  void post(std::string envelope) override {
    if (enginetest::typeOf(envelope) == "registration-state" &&
        envelope.find("\"isRegistered\":true") != std::string::npos)
      domain = store::BuddyManager::getInstance().domain();
    EventRecorder::post(std::move(envelope));
  }
  std::string domain = "(not reported)";
};

class RegistrationEventTest : public enginetest::EngineFixture {
 protected:
  RegistrationEventTest() { sink_ = recorder_; }
  std::shared_ptr<DomainAtRegistration> recorder_ = std::make_shared<DomainAtRegistration>();
};

// A page adds its busy-lamp keys when it hears of the registration: the
// presence domain must be in place by then, or each key is refused ("domain
// not set").
TEST_F(RegistrationEventTest, ThePresenceDomainIsInPlaceWhenTheRegistrationIsReported) {
  sipstack::testing::SippPeer& exchange = registerWith(std::string(CALL_PEERS_DIR) + "/call_exchange.xml");
  EXPECT_EQ(recorder_->domain, exchange.hostPort());
}

}  // namespace
