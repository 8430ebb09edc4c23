// Replacing the account while an INVITE for the old one waits for the call
// channels, on the real stack (null sound device) with sipp as the caller and
// a registrar that never answers: the replacement does not keep the channels
// while the old account goes, the waiting INVITE is refused with 500 (it
// never lands on the account that is gone), and the next INVITE reaches the
// new account. This suite also runs under the sanitizers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/event_system.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "sipp_peer.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;

class CapturingSink : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  // The first envelope of `type` whose text contains `part`; "" after timeoutMs.
  std::string waitFor(const std::string& type, const std::string& part, int timeoutMs = 8000) {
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
  bool any(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& e : events_)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A UDP socket on 127.0.0.1 that takes every REGISTER and answers none.
class SilentRegistrar {
 public:
  SilentRegistrar() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      socklen_t len = sizeof(a);
      if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
  }
  ~SilentRegistrar() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string member(const std::string& envelope, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(envelope, m, re) ? m[1].str() : "";
}

class AccountReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = sipstack::testing::makeTempDir("engine-account-replacement");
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
  common::SipConfig account(const std::string& displayName) const {
    common::SipConfig a;
    a.transport = "udp";
    a.server = "127.0.0.1:" + std::to_string(registrar_.port());
    a.username = "1001";
    a.password = "s3cret";
    a.displayName = displayName;
    return a;
  }
  std::vector<std::string> caller(const std::string& number) const {
    return {SipManager::getInstance().endpoint.transportGetInfo(0).localName, "-key", "caller", number, "-key",
            "fromname", "", "-key", "hdr1", "X-A: 1", "-key", "hdr2", "X-B: 2"};
  }
  std::string logDir_;
  SilentRegistrar registrar_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(AccountReplacementTest, AnInviteWaitingWhileItsAccountIsReplacedIsRefusedAndTheNextOneIsTaken) {
  SipManager& m = SipManager::getInstance();
  ASSERT_NE(registrar_.port(), 0);
  ASSERT_TRUE(m.registerAccount(account("First")));
  const std::string peers = std::string(CALL_PEERS_DIR) + "/call_caller.xml";

  // A call operation holds the channels. The replacement starts and waits
  // for them first; then an INVITE for the first account arrives and waits
  // behind it.
  m.channelMutex.lock();
  bool replaced = false;
  std::thread replacer([&] { replaced = m.registerAccount(account("Second")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sipstack::testing::SippPeer first(peers, caller("5550911"), 1, 30);
  const bool trying = first.waitForMessage("SIP/2.0 100", 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.channelMutex.unlock();
  replacer.join();
  ASSERT_TRUE(trying) << first.messages();
  EXPECT_TRUE(replaced);

  // The INVITE of the account that went is refused, not admitted.
  EXPECT_TRUE(first.waitForMessage("SIP/2.0 500", 8000)) << first.messages();
  EXPECT_EQ(first.wait(), 0) << first.logs();
  EXPECT_FALSE(sink_->any("5550911"));

  // The new account takes the next call.
  sipstack::testing::SippPeer second(peers, caller("5550912"), 1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550912"), "CallId");
  ASSERT_FALSE(incoming.empty());
  EXPECT_TRUE(m.rejectCall(incoming));
  EXPECT_EQ(second.wait(), 0) << second.logs();
}

}  // namespace
