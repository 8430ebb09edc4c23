// The engine's admission of an INVITE on the real stack (null sound device),
// with a sipp caller: an INVITE that reaches the engine while it has no
// account of its own still gets a final response.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logger.h"
#include "engine/sip_manager.h"
#include "sipp_peer.h"
#include "sipstack/account.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;

// An account of the stack that is not the engine's: its INVITEs are handed to
// the engine the way the engine's own account hands them.
class StrayAccount : public sipstack::Account {
 public:
  void onIncomingCall(sipstack::OnIncomingCallParam& prm) override {
    SipManager::getInstance().onIncomingCall(*this, prm.callId, prm.rdata.wholeMsg);
  }
};

class CallAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = sipstack::testing::makeTempDir("engine-calls");
    common::Logger::getInstance().setLogDir(logDir_);
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = sipstack::testing::freePort();
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
  }
  void TearDown() override {
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    fs::remove_all(logDir_, ec);
  }
  std::string logDir_;
};

TEST_F(CallAdmissionTest, AnInviteWhileTheEngineHasNoAccountIsAnsweredWith500) {
  SipManager& m = SipManager::getInstance();
  StrayAccount stray;
  sipstack::AccountConfig cfg;
  cfg.idUri = "sip:1001@127.0.0.1";
  stray.create(cfg);
  const std::string address = m.endpoint.transportGetInfo(0).localName;

  sipstack::testing::SippPeer caller(std::string(CALL_PEERS_DIR) + "/call_caller.xml",
                                     {address, "-key", "caller", "5550901", "-key", "fromname", "", "-key", "hdr1",
                                      "X-A: 1", "-key", "hdr2", "X-B: 2"});
  EXPECT_TRUE(caller.waitForMessage("SIP/2.0 500", 8000)) << caller.messages();
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
  stray.shutdown();
}

}  // namespace
