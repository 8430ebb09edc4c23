// Calls through the engine on the real stack (null sound device), with sipp
// as the exchange and as a caller: an INVITE that reaches the engine while it
// has no account of its own still gets a final response; placed, answered and
// hung-up calls are torn down and their objects deleted, and shutdown ends
// the live ones (this suite also runs under the sanitizers).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/event_system.h"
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

// Collects the event envelopes.
class CapturingSink : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  // The first envelope of `type` whose text contains `part`; "" after timeoutMs.
  std::string waitFor(const std::string& type, const std::string& part = "", int timeoutMs = 8000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& e : events_) {
        if (e.find("\"EventType\":\"" + type + "\"") != std::string::npos && e.find(part) != std::string::npos) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool waitCount(const std::string& type, int n, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count(type) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int count(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& e : events_)
      if (e.find("\"EventType\":\"" + type + "\"") != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::string member(const std::string& envelope, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(envelope, m, re) ? m[1].str() : "";
}

class CallEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = sipstack::testing::makeTempDir("engine-calls");
    common::Logger::getInstance().setLogDir(logDir_);
    common::EventSystem::getInstance().activate(sink_);
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = sipstack::testing::freePort();
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
  }
  void TearDown() override {
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::EventSystem::getInstance().deactivate();
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    fs::remove_all(logDir_, ec);
  }
  std::string logDir_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(CallEngineTest, AnInviteWhileTheEngineHasNoAccountIsAnsweredWith500) {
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

TEST_F(CallEngineTest, CallsAreTornDownAfterHangUpsAndShutdownEndsTheLiveOnes) {
  SipManager& m = SipManager::getInstance();
  sipstack::testing::SippPeer exchange(std::string(CALL_PEERS_DIR) + "/call_exchange.xml", {}, 50, 40);
  common::SipConfig account;
  account.transport = "udp";
  account.server = exchange.hostPort();
  account.username = "1001";
  account.password = "s3cret";
  ASSERT_TRUE(m.registerAccount(account));
  ASSERT_NE(sink_->waitFor("registration-state", "\"isRegistered\":true"), "");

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
  const std::string address = m.endpoint.transportGetInfo(0).localName;
  sipstack::testing::SippPeer caller(std::string(CALL_PEERS_DIR) + "/call_caller.xml",
                                     {address, "-key", "caller", "5550902", "-key", "fromname", "", "-key", "hdr1",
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

}  // namespace
