// An App on a fake clock and a fake window layer, supervising real node
// processes that run fake_backend.js from a program folder of its own.
#pragma once

#include <signal.h>

#include <memory>
#include <regex>
#include <vector>

#include "app.h"
#include "fake_windows.h"
#include "host_log.h"
#include "test_support.h"

namespace host::test {

class AppFixture : public ::testing::Test {
 protected:
  using Kind = FakeWindowPort::Kind;

  void SetUp() override {
    configHome_ = tmp_ / "config";
    appData_ = configHome_ + "/" + kAppDataFolderName;
    programDir_ = tmp_ / "prog/bin";
    fs::create_directories(appData_ + "/test");
    fs::create_directories(programDir_ + "/app/main");
    fs::create_symlink(FAKE_BACKEND_JS, programDir_ + "/app/main/backend");
    // The backend finds the application-data folder the way the host does.
    ::setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    logPath_ = tmp_ / "cef.log";
    HostLog::instance().open(logPath_);
    ASSERT_FALSE(nodePath().empty()) << "node is needed";
  }

  void TearDown() override {
    if (app_) app_->hardKillBackend();
    app_.reset();
    HostLog::instance().close();
  }

  // The App, made on first use with `nodeDirs` as the Node.js installation folders.
  App& app() {
    if (!app_) makeApp({folderOf(nodePath())});
    return *app_;
  }
  void makeApp(std::vector<std::string> nodeDirs) {
    app_ = std::make_unique<App>(loop_, clock_, windows_,
                                 FileLocations(appData_, programDir_, "", std::move(nodeDirs)));
  }

  std::string marker(const std::string& name) const { return appData_ + "/" + name; }
  std::string testFile(const std::string& name) const { return appData_ + "/test/" + name; }
  // Plan of the n-th backend start (see fake_backend.js).
  void plan(int n, const std::string& steps) { writeFile(testFile("plan." + std::to_string(n)), steps); }
  void release(const std::string& name) { writeFile(testFile(name), ""); }
  int startedCount() const {
    int n = 0;
    while (fileExists(testFile("started." + std::to_string(n)))) ++n;
    return n;
  }
  // Waits (real time) for the n-th backend start to have written its record.
  bool waitStarted(int n) {
    return driver_.runUntil([&] { return startedCount() > n; });
  }

  std::string log() const { return readFile(logPath_); }
  // Message parts of the log lines, in order.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    static const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+\] (INFO |WARN |ERROR) (\S+) - (.*)$)");
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, shape)) out.push_back(m[3]);
    }
    return out;
  }
  int logCount(const std::string& text) const {
    int n = 0;
    for (const auto& m : logMessages()) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Index of the first log message containing `text` at or after `from`, -1 when none.
  int logIndex(const std::string& text, int from = 0) const {
    auto messages = logMessages();
    for (size_t i = static_cast<size_t>(from); i < messages.size(); ++i) {
      if (messages[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Starts the App and waits until its first backend runs.
  void start() {
    app().onContextInitialized();
    ASSERT_TRUE(waitStarted(0));
  }
  // Opens a main window as the sign-in window does when signing in succeeds.
  std::shared_ptr<FakeMainWindow> signIn() {
    auto main = std::make_shared<FakeMainWindow>();
    WindowId login = windows_.newest(Kind::Login);
    if (login) windows_.closeByUser(login);  // it closes itself when the main window opens
    app().setMainWindow(main);
    return main;
  }
  // Lets backend n (planned with "wait go.n") go on and waits for its exit to be handled.
  bool exitBackend(int n) {
    int handled = logCount("OnBackendExited");
    release("go." + std::to_string(n));
    return driver_.runUntil([&] { return logCount("OnBackendExited") > handled; });
  }
  static bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  TempDir tmp_;
  std::string configHome_, appData_, programDir_, logPath_;
  FakeClock clock_;
  TaskLoop loop_{clock_};
  LoopDriver driver_{loop_, clock_};
  FakeWindowPort windows_;
  std::unique_ptr<App> app_;
};

}  // namespace host::test
