// The App on a real-time task loop, supervising real node backends: the
// stand-in backend found through the build's program layout, and a planned
// backend run through sign-out, crash recovery and shutdown.
#include <sys/stat.h>

#include <functional>
#include <memory>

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

  // Runs the loop until the App quits it; false when that takes longer than
  // `limit`. The timeout and the script of one run never reach a later run.
  bool runLoop(std::chrono::milliseconds limit = 30s) {
    auto timedOut = std::make_shared<bool>(false);
    int run = runs_;
    loop_.postDelayed(
        [this, timedOut, run] {
          if (run != runs_) return;
          *timedOut = true;
          loop_.quit();
        },
        limit);
    loop_.run();
    ++runs_;
    return !*timedOut;
  }
  // Each step waits (polling every 20 ms) for its condition, then acts.
  struct Step {
    std::function<bool()> when;
    std::function<void()> then;
  };
  void script(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    pollScript(runs_);
  }
  void pollScript(int run) {
    if (run != runs_) return;
    while (next_ < steps_.size() && steps_[next_].when()) steps_[next_++].then();
    if (next_ < steps_.size()) loop_.postDelayed([this, run] { pollScript(run); }, 20ms);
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
  int runs_ = 0;  // runs of the loop so far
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

TEST_F(IntegrationTest, StopRequestLeftFromAnEarlierRunIsNotForTheNewBackend) {
  // When the earlier run wrote it, relative to now: before, or "after" (the
  // clock has been set back since).
  for (auto age : {-3600s, 3600s}) {
    SCOPED_TRACE(age.count());
    if (app_) app_->hardKillBackend();
    app_.reset();
    fs::remove_all(appData_);
    fs::create_directories(appData_);
    HostLog::instance().open(tmp_ / ("cef" + std::to_string(age.count()) + ".log"));
    writeFile(marker("shutdown.requested"), "shutdown");
    fs::last_write_time(marker("shutdown.requested"), fs::file_time_type::clock::now() + age);
    app_ = std::make_unique<App>(loop_, clock_, windows_,
                                 FileLocations(appData_, HOST_PROGRAM_DIR, "", {folderOf(nodePath())}));

    app_->onContextInitialized();
    auto readyAt = std::chrono::steady_clock::time_point::max();
    script({
        {[&] { return fileExists(marker("backend.ready")); }, [&] { readyAt = std::chrono::steady_clock::now(); }},
        // The stand-in looks for the request every 200 ms: give it a few looks.
        {[&] { return std::chrono::steady_clock::now() > readyAt + 700ms; }, [&] { app_->initiateAppShutdown(); }},
    });
    ASSERT_TRUE(runLoop());
    std::string log = readFile(tmp_ / ("cef" + std::to_string(age.count()) + ".log"));
    EXPECT_EQ(log.find("shutting_down=0"), std::string::npos) << "the backend kept running until asked\n" << log;
    EXPECT_NE(log.find("OnBackendExited (code=0, shutting_down=1, restarting=0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("force killing"), std::string::npos);
  }
}

TEST_F(IntegrationTest, StandInBackendFindsTheHostsFolderWhateverTheEnvironment) {
  // The host takes its folder from the environment (and, when that gives no
  // absolute base, the working folder); the stand-in must land in the same one.
  struct Case {
    const char* name;
    const char* xdg;   // null: unset
    const char* home;  // null: unset; "@" stands for an absolute folder
    const char* folder;  // the host's folder, relative to the working folder, "@" as above
  } cases[] = {
      {"HOME unset", nullptr, nullptr, "valto-vennari-sip-client"},
      {"HOME relative", nullptr, "rel/home", "valto-vennari-sip-client"},
      {"both relative", "rel/cfg", "rel/home", "valto-vennari-sip-client"},
      {"XDG relative, HOME unset", "rel/cfg", nullptr, "valto-vennari-sip-client"},
      {"XDG relative, HOME absolute", "rel/cfg", "@", "@/.config/valto-vennari-sip-client"},
      {"XDG empty, HOME absolute with a slash", "", "@/", "@/.config/valto-vennari-sip-client"},
  };
  const fs::path cwd = fs::current_path();
  const mode_t savedMask = ::umask(022);
  const char* savedHome = std::getenv("HOME");
  std::string home = savedHome ? savedHome : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = tmp_ / (std::string("work-") + std::to_string(&c - cases));
    std::string absolute = work + "/abs";
    fs::create_directories(absolute);
    auto expand = [&](const char* text) {
      std::string s = text;
      return s.rfind('@', 0) == 0 ? absolute + s.substr(1) : s;
    };
    for (auto [name, value] : {std::pair{"XDG_CONFIG_HOME", c.xdg}, std::pair{"HOME", c.home}}) {
      if (value) {
        ::setenv(name, expand(value).c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    fs::current_path(work);

    FileLocations at = FileLocations::forThisProcess();
    ASSERT_EQ(at.appDataDir(), expand(c.folder));
    ASSERT_TRUE(isReadableFile(at.findBackendScript())) << "found near the test program";
    std::string log = work + "/cef.log";
    HostLog::instance().open(log);
    windows_ = FakeWindowPort();
    windows_.onQuit = [this] { loop_.quit(); };
    app_ = std::make_unique<App>(loop_, clock_, windows_, at);
    app_->onContextInitialized();
    // The host sees the stand-in's ready marker, and the stand-in the host's stop request.
    script({
        {[&] { return fileExists(at.markerPath("backend.ready")); }, [&] { app_->initiateAppShutdown(); }},
    });
    bool ended = runLoop(10s);
    app_->hardKillBackend();
    app_.reset();
    fs::current_path(cwd);
    EXPECT_TRUE(ended) << "the stand-in never wrote backend.ready where the host looks";
    std::string text = readFile(log);
    EXPECT_NE(text.find("OnBackendExited (code=0, shutting_down=1, restarting=0)"), std::string::npos) << text;
    EXPECT_EQ(text.find("force killing"), std::string::npos);
    // The stand-in made the folder, for the user alone.
    std::string folder = at.appDataDir()[0] == '/' ? at.appDataDir() : work + "/" + at.appDataDir();
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st) == 0 ? st.st_mode & 0777 : 0, 0700u);
  }
  ::umask(savedMask);
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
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
