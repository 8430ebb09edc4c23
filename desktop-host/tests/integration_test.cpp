// The App on a real-time task loop, supervising real node backends: the
// stand-in backend found through the build's program layout, and a planned
// backend run through sign-out, crash recovery and shutdown.
#include <functional>

#include "app.h"
#include "fake_windows.h"
#include "host_log.h"
#include "test_support.h"

namespace host::test {
namespace {

class IntegrationTest : public ::testing::Test {
 protected:
  using Kind = FakeWindowPort::Kind;

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    appData_ = appDataDirFor(std::getenv("XDG_CONFIG_HOME"), nullptr);
    fs::create_directories(appData_ + "/test");
    HostLog::instance().open(tmp_ / "cef.log");
    windows_.onQuit = [this] { loop_.quit(); };
  }
  void TearDown() override {
    if (app_) app_->hardKillBackend();
    app_.reset();
    HostLog::instance().close();
  }

  // Runs the loop until the App quits it; false when that takes longer than `limit`.
  bool runLoop(std::chrono::milliseconds limit = 30s) {
    bool timedOut = false;
    loop_.postDelayed([&] { timedOut = true; loop_.quit(); }, limit);
    loop_.run();
    return !timedOut;
  }
  // Each step waits (polling every 20 ms) for its condition, then acts.
  struct Step {
    std::function<bool()> when;
    std::function<void()> then;
  };
  void script(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    pollScript();
  }
  void pollScript() {
    while (next_ < steps_.size() && steps_[next_].when()) steps_[next_++].then();
    if (next_ < steps_.size()) loop_.postDelayed([this] { pollScript(); }, 20ms);
  }
  std::string marker(const std::string& name) const { return appData_ + "/" + name; }

  TempDir tmp_;
  std::string appData_;
  SystemClock clock_;
  TaskLoop loop_{clock_};
  FakeWindowPort windows_;
  std::unique_ptr<App> app_;
  std::vector<Step> steps_;
  size_t next_ = 0;
};

TEST_F(IntegrationTest, StandInBackendStartsAndStopsThroughTheBuildLayout) {
  FileLocations at(appData_, HOST_PROGRAM_DIR, "", {folderOf(nodePath())});
  ASSERT_EQ(at.findBackendScript(), std::string(HOST_PROGRAM_DIR) + "/app/main/backend");
  app_ = std::make_unique<App>(loop_, clock_, windows_, at);
  writeFile(marker("shutdown.requested"), "shutdown");  // left from the previous run

  app_->onContextInitialized();
  script({
      {[&] { return fileExists(marker("backend.ready")); }, [&] { app_->initiateAppShutdown(); }},
  });
  ASSERT_TRUE(runLoop());
  std::string log = readFile(tmp_ / "cef.log");
  EXPECT_NE(log.find("OnBackendExited (code=0, shutting_down=1, restarting=0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("force killing"), std::string::npos);
  EXPECT_EQ(app_->backendPid(), 0);
}

TEST_F(IntegrationTest, SignOutCrashRecoveryAndShutdownInRealTime) {
  std::string program = tmp_ / "prog";
  fs::create_directories(program + "/app/main");
  fs::create_symlink(FAKE_BACKEND_JS, program + "/app/main/backend");
  writeFile(appData_ + "/test/plan.0", "ready\nwait go.0\nexit 42");
  writeFile(appData_ + "/test/plan.1", "wait go.1\nready\nwait go.2\nexit 1");
  writeFile(appData_ + "/test/plan.2", "wait go.3\nrestored\nstop-on-shutdown 0");
  auto go = [&](int n) { writeFile(appData_ + "/test/go." + std::to_string(n), ""); };
  app_ = std::make_unique<App>(loop_, clock_, windows_, FileLocations(appData_, program, "", {folderOf(nodePath())}));
  auto main = std::make_shared<FakeMainWindow>();

  app_->onContextInitialized();
  script({
      // Signed out: the backend asks for a restart.
      {[&] { return fileExists(marker("backend.ready")); }, [&] { go(0); }},
      {[&] { return app_->restarting() && windows_.openCount(Kind::Shutdown) == 1; }, [&] { go(1); }},
      // The new backend is ready: a fresh sign-in window, then the user signs in.
      {[&] { return !app_->restarting() && windows_.openCount(Kind::Login) == 1; },
       [&] {
         windows_.closeByUser(windows_.newest(Kind::Login));
         app_->setMainWindow(main);
         go(2);
       }},
      // The backend crashes: recovery keeps the main window and restores the session.
      {[&] { return app_->crashRecovering() && windows_.openCount(Kind::Reconnecting) == 1; }, [&] { go(3); }},
      {[&] { return !app_->crashRecovering(); }, [&] { app_->initiateAppShutdown(); }},
  });
  ASSERT_TRUE(runLoop());
  EXPECT_TRUE(main->closeCalls.empty());
  EXPECT_EQ(app_->crashCount(), 1);
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 2);
  EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 0);
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
  std::string log = readFile(tmp_ / "cef.log");
  for (const char* line : {"Backend requested restart (logout, code=42)", "Backend ready \xE2\x80\x94 showing login window",
                           "Backend CRASHED (exit_code=1)", "session.restored \xE2\x80\x94 closing Reconnecting",
                           "Backend stopped \xE2\x80\x94 completing app shutdown"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace host::test
