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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer_fixture.h"

namespace {

using engine::SipManager;
using enginetest::member;

// Whether one of the threads `tids` of this process sits in a futex wait on
// the word at `lock` (a mutex's first word) and stays there for five looks
// 20 ms apart: then it waits for that lock, which someone holds. Bounded
// (20 s).
bool waitsOn(const std::vector<pid_t>& tids, const void* lock) {
  auto inFutex = [&](pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    in >> number >> address;
    return number == SYS_futex && std::strtoull(address.c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(lock);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> steady(tids.size(), 0);
  for (;;) {
    for (size_t i = 0; i < tids.size(); ++i) {
      steady[i] = inFutex(tids[i]) ? steady[i] + 1 : 0;
      if (steady[i] == 5) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The threads of this process named `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return out;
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
  const bool replacerWaits = waitsOn({replacerTid.load()}, &m.channelMutex);
  sipstack::testing::SippPeer first(peers, caller("5550911"), 1, 30);
  const bool trying = first.waitForMessage("SIP/2.0 100", 8000);
  // One of the stack's callback workers delivers the INVITE to the engine.
  const bool deliveryWaits = waitsOn(threadsNamed("sip-callback"), &m.channelMutex);
  m.channelMutex.unlock();
  replacer.join();
  ASSERT_TRUE(replacerWaits);
  ASSERT_TRUE(trying) << first.messages();
  ASSERT_TRUE(deliveryWaits);
  EXPECT_TRUE(replaced);

  // The INVITE of the account that went is refused, not admitted.
  EXPECT_TRUE(first.waitForMessage("SIP/2.0 500", 8000)) << first.messages() << engineLogs();
  EXPECT_EQ(first.wait(), 0) << first.logs();
  EXPECT_TRUE(sink_->typesWith("5550911").empty());

  // The new account takes the next call.
  sipstack::testing::SippPeer second(peers, caller("5550912"), 1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550912"), "CallId");
  ASSERT_FALSE(incoming.empty()) << second.messages() << engineLogs();
  EXPECT_TRUE(m.rejectCall(incoming));
  EXPECT_EQ(second.wait(), 0) << second.logs();
}

}  // namespace
