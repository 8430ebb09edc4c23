// The close rules of the main and sign-in windows, with a window layer whose
// closes complete later (as a browser engine's do) and report back to the App.
#include "app_fixture.h"

namespace host::test {
namespace {

class WindowCloseTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    resetWindows();
  }
  void resetWindows() {
    windows_ = FakeWindowPort();
    windows_.deferCloses = true;
    windows_.onClosed = [this](WindowId id, Kind kind) {
      if (kind == Kind::Login) app().onLoginWindowClosed(id);
    };
  }
  // The sign-in window hands over to a main window whose closes complete later.
  std::shared_ptr<FakeMainWindow> handOver() {
    auto main = std::make_shared<FakeMainWindow>();
    main->deferClose = true;
    main->onClosed = [this](FakeMainWindow* w) { app().onMainWindowClosed(w); };
    WindowId login = windows_.newest(Kind::Login);
    app().handOver(login, main);
    windows_.closeWindow(login);  // the sign-in window closes itself
    windows_.completePendingCloses();
    return main;
  }
};

TEST_F(WindowCloseTest, MainWindowClosedByTheAppNeverStartsTheShutdownWhenItsCloseCompletesLate) {
  struct Case {
    const char* name;
    const char* exit;      // plan of the first backend
    const char* respawn;   // plan of the second
    const char* settled;   // marker written once the second backend has answered
  } cases[] = {
      // The recovery falls back to sign-in; backend.ready is there already,
      // so the App is done restarting before the window has gone.
      {"fall-back to sign-in", "wait go.0\nexit 1", "ready\nnone\nhang", "session.none"},
      {"sign-out", "wait go.0\nexit 42", "ready\nhang", "backend.ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(appData_);
    fs::create_directories(appData_ + "/test");
    resetWindows();
    HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + c.name + ".log"));
    plan(0, c.exit);
    plan(1, c.respawn);
    start();
    auto main = handOver();
    ASSERT_TRUE(exitBackend(0));
    ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker(c.settled)); }));
    driver_.advance(400ms);
    ASSERT_EQ(main->closeCalls, std::vector<bool>{true});
    ASSERT_TRUE(main->closePending);
    EXPECT_FALSE(app().restarting());
    EXPECT_EQ(windows_.openCount(Kind::Login), 1);

    main->completeClose();
    windows_.completePendingCloses();
    driver_.advance(400ms);
    EXPECT_FALSE(app().shuttingDown());
    EXPECT_EQ(logCount("Initiating app shutdown"), 0);
    EXPECT_EQ(windows_.openCount(Kind::Login), 1) << "sign-in is shown, the program goes on";
    EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
    EXPECT_TRUE(processAlive(app().backendPid()));
  }
}

TEST_F(WindowCloseTest, MainWindowClosedByTheUserStartsTheShutdownOnce) {
  start();
  auto main = handOver();
  auto replaced = std::make_shared<FakeMainWindow>();
  replaced->onClosed = [this](FakeMainWindow* w) { app().onMainWindowClosed(w); };
  app().setMainWindow(replaced);
  main->completeClose();  // an earlier main window, replaced: nothing
  EXPECT_FALSE(app().shuttingDown());

  replaced->completeClose();
  EXPECT_TRUE(app().shuttingDown());
  EXPECT_FALSE(app().hasMainWindow());
  EXPECT_EQ(logCount("All browsers closed \xE2\x80\x94 initiating shutdown"), 1);
  app().onMainWindowClosed(replaced.get());
  EXPECT_EQ(logCount("Initiating app shutdown"), 1);
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 1);
}

TEST_F(WindowCloseTest, UserClosingTheSignInWindowBeforeSigningInQuits) {
  // Before signing in, the user's close of the sign-in window ends the program.
  start();
  WindowId first = windows_.newest(Kind::Login);
  windows_.closeByUser(first);
  EXPECT_TRUE(app().shuttingDown());
  EXPECT_EQ(logCount("Login window closed by user \xE2\x80\x94 quitting"), 1);
}

TEST_F(WindowCloseTest, HandOverCloseIsNotAQuit) {
  start();
  handOver();
  EXPECT_FALSE(app().shuttingDown());
  EXPECT_EQ(logCount("Login window closed (transitioning to app)"), 1);
  EXPECT_EQ(logCount("Login window closed by user"), 0);
}

TEST_F(WindowCloseTest, SignInWindowClosedByTheAppKeepsTheProgramWhenEverItsCloseCompletes) {
  // Sign-out before sign-in: the App closes the sign-in window and later
  // opens a fresh one. Its close completes at once (reported while the App
  // asks for it) or only later, after the user has closed it too.
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "completes later" : "completes at once");
    TearDown();
    fs::remove_all(appData_);
    fs::create_directories(appData_ + "/test");
    resetWindows();
    windows_.deferCloses = deferred;
    HostLog::instance().open(logPath_ = tmp_ / (deferred ? "cef-later.log" : "cef-at-once.log"));
    plan(0, "wait go.0\nexit 42");
    plan(1, "ready\nhang");
    start();
    WindowId old = windows_.newest(Kind::Login);
    ASSERT_TRUE(exitBackend(0));
    EXPECT_FALSE(app().shuttingDown());
    ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker("backend.ready")); }));
    driver_.advance(400ms);
    WindowId fresh = windows_.newest(Kind::Login);
    ASSERT_NE(fresh, old);
    EXPECT_EQ(windows_.isWindowOpen(old), deferred);

    if (deferred) windows_.closeByUser(old);  // the user closes the leftover before the App's close lands
    windows_.completePendingCloses();
    EXPECT_FALSE(app().shuttingDown());
    EXPECT_EQ(logCount("Initiating app shutdown"), 0);
    EXPECT_EQ(windows_.openCount(Kind::Login), 1);

    windows_.closeByUser(fresh);  // the one sign-in window the program relies on
    EXPECT_TRUE(app().shuttingDown());
  }
}

}  // namespace
}  // namespace host::test
