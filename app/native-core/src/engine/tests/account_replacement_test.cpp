// Replacing the account while an INVITE for the old one waits for the call
// channels, on the real stack (null sound device) with sipp as the caller and
// a registrar that never answers: the replacement does not keep the channels
// while the old account goes, the waiting INVITE is refused with 500 (it
// never lands on the account that is gone), and the next INVITE reaches the
// new account. This suite also runs under the sanitizers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer_fixture.h"

namespace {

using engine::SipManager;
using enginetest::member;

// Waits until the thread `tid` of this process sits in a futex wait (a lock)
// and stays there for a while: then it waits for a lock someone holds.
bool blockedOnALock(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto inFutex = [&] {
    std::ifstream in(path);
    long number = -1;
    in >> number;
    return number == SYS_futex;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int steady = 0;
  while (steady < 5) {
    if (std::chrono::steady_clock::now() > end) return false;
    steady = inFutex() ? steady + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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

class AccountReplacementTest : public enginetest::EngineFixture {
 protected:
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
  SilentRegistrar registrar_;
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
  std::atomic<pid_t> replacerTid{0};
  std::thread replacer([&] {
    replacerTid = static_cast<pid_t>(syscall(SYS_gettid));
    replaced = m.registerAccount(account("Second"));
  });
  while (replacerTid.load() == 0) std::this_thread::yield();
  const bool replacerWaits = blockedOnALock(replacerTid.load());
  sipstack::testing::SippPeer first(peers, caller("5550911"), 1, 30);
  const bool trying = first.waitForMessage("SIP/2.0 100", 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the delivery reaches the lock
  m.channelMutex.unlock();
  replacer.join();
  ASSERT_TRUE(replacerWaits);
  ASSERT_TRUE(trying) << first.messages();
  EXPECT_TRUE(replaced);

  // The INVITE of the account that went is refused, not admitted.
  EXPECT_TRUE(first.waitForMessage("SIP/2.0 500", 8000)) << first.messages();
  EXPECT_EQ(first.wait(), 0) << first.logs();
  EXPECT_FALSE(!sink_->typesWith("5550911").empty());

  // The new account takes the next call.
  sipstack::testing::SippPeer second(peers, caller("5550912"), 1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550912"), "CallId");
  ASSERT_FALSE(incoming.empty());
  EXPECT_TRUE(m.rejectCall(incoming));
  EXPECT_EQ(second.wait(), 0) << second.logs();
}

}  // namespace
