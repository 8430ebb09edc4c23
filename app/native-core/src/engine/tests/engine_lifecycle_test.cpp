// Start and stop of the one engine from several threads at once, on the real
// stack (null sound device): two shutdowns at once stop it once, the other
// finds it stopped; start, register and stop looped from several threads
// leave it stopped and balanced.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "engine/sip_manager.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;

// Drives the process-wide SipManager through competing starts and stops, and judges the result by
// log lines as well as return values. The fixture gives each test its own log folder, so counts
// begin at zero. The tests count only after joining their threads, since counting closes the log
// streams. Teardown shuts down once more, so shutdown() must return true on a stopped engine too.
class EngineLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/engine-lifecycle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    logDir_ = tmpl;
    common::Logger::getInstance().setLogDir(logDir_);
  }
  void TearDown() override {
    // Stop first, then close the streams, then delete: the engine's last log lines still need the
    // folder.
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    fs::remove_all(logDir_, ec);
  }

  // How many lines of the day folders' sip.log end with text.
  int countLog(const std::string& text) {
    common::Logger::getInstance().resetStreamsForTest();  // flushes and closes the files
    int n = 0;
    for (const auto& day : fs::directory_iterator(logDir_)) {
      std::ifstream in(day.path() / "sip.log");
      // The size check comes first because the unsigned subtraction would wrap for a line shorter
      // than text. A day folder without sip.log simply adds nothing.
      for (std::string line; std::getline(in, line);)
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    }
    return n;
  }

  static common::SipConfig config() {
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = 0;
    return c;
  }

  std::string logDir_;
};

// A UDP port on 127.0.0.1 that nobody listens on (bound and released).
int unusedUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroing leaves sin_port at 0, so bind picks a free port and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(EngineLifecycleTest, TwoShutdownsAtOnceStopTheEngineOnce) {
  SipManager& m = SipManager::getInstance();
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(m.initialize(config()));
    std::atomic<int> ready{0};
    std::atomic<bool> results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Each thread counts itself in and spins until both are there, so the two shutdown() calls
        // overlap as closely as possible.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = m.shutdown();
      });
    }
    for (auto& t : threads) t.join();
    // Both callers get true, whichever did the work; only the log tells them apart.
    EXPECT_TRUE(results[0].load());
    EXPECT_TRUE(results[1].load());
    EXPECT_FALSE(m.initialized.load());
  }
  // The folder spans all rounds, so three rounds must leave three lines of each kind.
  EXPECT_EQ(countLog("SIP Manager shutdown complete"), kRounds);
  EXPECT_EQ(countLog("shutdown() called while already shut down — no-op"), kRounds);
}

TEST_F(EngineLifecycleTest, StartRegisterAndStopLoopedFromSeveralThreads) {
  SipManager& m = SipManager::getInstance();
  const std::string registrar = "127.0.0.1:" + std::to_string(unusedUdpPort());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index repeats each thread's pauses of 0 to 9 ms on every run.
      std::mt19937 random(static_cast<unsigned>(t));
      auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10)); };
      for (int i = 0; i < 4; ++i) {
        // Results are ignored inside the loop, since another thread may start or stop the engine
        // between any two calls.
        m.initialize(config());
        pause();
        common::SipConfig account = config();
        account.server = registrar;
        account.username = "100" + std::to_string(t);
        account.password = "secret";
        m.registerAccount(account);
        m.getAudioDevices();
        m.getExtension();
        pause();
        m.shutdown();
        // Rounds 1 and 3 stop twice in a row.
        if (i % 2) m.shutdown();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(m.shutdown());
  EXPECT_FALSE(m.initialized.load());
  // Of the 16 initialize() calls, how many really start the engine depends on timing, so only a
  // minimum and the balance with stops are checked.
  const int started = countLog("SIP Manager initialized successfully");
  EXPECT_GE(started, 1);
  EXPECT_EQ(countLog("SIP Manager shutdown complete"), started);
}

}  // namespace
