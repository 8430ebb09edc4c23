// The orderly shutdown with real node backends, a fake clock and fake windows.
#include "app_fixture.h"

namespace host::test {
namespace {

// A plan gives the script of the n-th backend, counted from 0, and has to be set before that
// backend starts. The backends are real processes, so their end comes in real time and is awaited
// with runUntil, while the host's own timers move with advance.
class ShutdownTest : public AppFixture {};

TEST_F(ShutdownTest, WellBehavedBackendEndsTheProgramBeforeTheKill) {
  plan(0, "stop-on-shutdown 0");
  start();
  signIn();
  // Remembering the number of log lines lets the comparison below start at the shutdown itself.
  int before = static_cast<int>(logMessages().size());

  app().initiateAppShutdown();
  EXPECT_TRUE(app().shuttingDown());
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 1);
  EXPECT_EQ(readFile(marker("shutdown.requested")), "shutdown");
  EXPECT_EQ(readFile(marker("session.clear-on-next-start")), "1");
  // The quit follows the exit of the backend, which no step of the fake clock can bring about on
  // its own.
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));

  auto messages = logMessages();
  std::vector<std::string> lines(messages.begin() + before, messages.end());
  const std::vector<std::string> expected = {
      "Initiating app shutdown",
      "Showing shutdown window: file://" + programDir_ + "/app/ui/shutdown/shutdown",
      "Requesting graceful backend stop",
      "Shutdown signal file written: " + marker("shutdown.requested"),
      "OnBackendExited (code=0, shutting_down=1, restarting=0)",
      "Backend stopped \xE2\x80\x94 completing app shutdown",
  };
  // The whole list is compared, so the order counts and an extra line fails too: the window is
  // shown before the stop is requested, and the program completes after the exit is reported.
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
  EXPECT_EQ(app().backendPid(), 0);

  // The kill timer is still pending after the quit, so the clock has to pass its ten seconds to
  // show that it does no harm.
  driver_.advance(10000ms);  // the scheduled kill finds no backend
  EXPECT_EQ(logCount("force killing"), 0);
  EXPECT_EQ(windows_.quitCalls, 1);
  EXPECT_EQ(startedCount(), 1);
}

TEST_F(ShutdownTest, BackendIgnoringTheRequestIsKilledAfterTenSeconds) {
  plan(0, "hang");
  start();
  pid_t pid = app().backendPid();
  app().initiateAppShutdown();

  // 9999 ms and then 1 ms pin the limit at exactly 10000 ms: the backend is alive just before it
  // and killed on it.
  driver_.advance(9999ms);
  EXPECT_TRUE(processAlive(pid));
  EXPECT_EQ(logCount("force killing"), 0);
  driver_.advance(1ms);
  EXPECT_EQ(logCount("Backend did not exit in time \xE2\x80\x94 force killing"), 1);
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
  // A backend killed by the host is reported with code 1, and the program then ends through the
  // same path as after an orderly stop.
  EXPECT_EQ(logCount("OnBackendExited (code=1, shutting_down=1, restarting=0)"), 1);
  EXPECT_EQ(logCount("Backend stopped"), 1);
  EXPECT_FALSE(processAlive(pid));
}

// A crash starts a second backend and a wait for one of the session markers. The shutdown has to
// end that wait, or a late marker could still close the main window and bring back sign-in.
TEST_F(ShutdownTest, ShutdownDuringRecoveryEndsItWithoutFallingBack) {
  plan(0, "wait go.0\nexit 1");
  plan(1, "stop-on-shutdown 0");
  start();
  auto main = signIn();
  ASSERT_TRUE(exitBackend(0));
  ASSERT_TRUE(app().crashRecovering());
  // The clock does not move between this write and the shutdown, so the marker is still unread
  // when the shutdown removes it.
  writeFile(marker("session.restored"), "");  // not yet seen by the waiter

  app().initiateAppShutdown();
  EXPECT_FALSE(app().crashRecovering());
  EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 0);
  for (const char* m : {"session.crash-recovering", "session.restored", "session.none"}) {
    EXPECT_FALSE(fileExists(marker(m))) << m;
  }
  writeFile(marker("session.none"), "");  // arrives during the shutdown: ignored
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
  // Time for the waiter to react to session.none, had it still been running.
  driver_.advance(1000ms);
  EXPECT_EQ(logCount("falling back to login"), 0);
  EXPECT_TRUE(main->closeCalls.empty());
  // The one sign-in window is that of the first start.
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 1);
  EXPECT_EQ(startedCount(), 2);
}

// Outside a shutdown, exit code 42 means sign-out and starts a new backend. Here the shutdown
// takes precedence, so the code is logged and no second backend follows.
TEST_F(ShutdownTest, SignOutExitDuringShutdownEndsTheProgram) {
  plan(0, "stop-on-shutdown 42");
  start();
  app().initiateAppShutdown();
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
  EXPECT_EQ(logCount("OnBackendExited (code=42, shutting_down=1, restarting=0)"), 1);
  EXPECT_EQ(logCount("Respawning"), 0);
  driver_.advance(1000ms);
  EXPECT_EQ(startedCount(), 1);
  EXPECT_FALSE(app().restarting());
}

TEST_F(ShutdownTest, ShutdownDuringRestartKeepsTheOnePlaceholderWindow) {
  plan(0, "wait go.0\nexit 42");
  plan(1, "stop-on-shutdown 0");
  start();
  ASSERT_TRUE(exitBackend(0));
  // A restart already shows a window of the shutdown kind as its placeholder.
  ASSERT_EQ(windows_.openCount(Kind::Shutdown), 1);
  ASSERT_TRUE(waitStarted(1));
  app().initiateAppShutdown();
  // The total counts windows opened so far, closed ones included, so 1 proves that the placeholder
  // was taken over and not replaced.
  EXPECT_EQ(windows_.openedTotal(Kind::Shutdown), 1);
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
}

TEST_F(ShutdownTest, ReadyWaitOfARestartEndsWhenTheShutdownBegins) {
  // The backend started by the sign-out restart is not ready yet when the
  // user quits; it becomes ready during the shutdown, or never.
  struct Case {
    const char* name;
    const char* steps;
    bool readyLater;
  } cases[] = {
      {"ready after the shutdown began", "wait go.1\nready\nwait go.2\nexit 0", true},
      {"never ready, killed", "hang", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The cases share one fixture, so the previous App is torn down before its folder is deleted,
    // and windows and log are replaced to let the counts start from zero. The test framework calls
    // TearDown once more at the end, so it has to bear repeated calls.
    fs::remove_all(appData_);
    fs::create_directories(appData_ + "/test");
    windows_ = FakeWindowPort();
    // The distance of the case from the start of the array is its index, which gives the log names
    // cef-0.log and cef-1.log.
    HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + std::to_string(&c - cases) + ".log"));
    plan(0, "wait go.0\nexit 42");
    plan(1, c.steps);
    start();
    ASSERT_TRUE(exitBackend(0));
    ASSERT_TRUE(waitStarted(1));
    // Some of the ready wait passes without a ready marker, so the shutdown begins in the middle
    // of the restart.
    driver_.advance(1000ms);
    ASSERT_TRUE(app().restarting());

    app().initiateAppShutdown();
    WindowId placeholder = windows_.newest(Kind::Shutdown);
    if (c.readyLater) {
      release("go.1");
      ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker("backend.ready")); }));
      // A ready wait still running would see the marker in this time, close the placeholder and
      // show sign-in.
      driver_.advance(1000ms);
      EXPECT_TRUE(windows_.isWindowOpen(placeholder)) << "the shutdown window stays";
      EXPECT_EQ(windows_.quitCalls, 0);
      release("go.2");
    } else {
      driver_.advance(10000ms);  // the kill
    }
    ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
    driver_.advance(16000ms);  // past the end of the ready wait
    EXPECT_FALSE(app().restarting());
    EXPECT_EQ(windows_.openedTotal(Kind::Login), 1) << "no sign-in window during the shutdown";
    EXPECT_EQ(windows_.openedTotal(Kind::Shutdown), 1);
    EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
    EXPECT_EQ(logCount("showing login"), 0);
    EXPECT_EQ(windows_.quitCalls, 1);
    EXPECT_EQ(startedCount(), 2);
  }
}

// The markers are deleted between the two calls, so a second call that wrote them again would be
// caught.
TEST_F(ShutdownTest, OnlyTheFirstCallHasAnEffect) {
  plan(0, "hang");
  start();
  app().initiateAppShutdown();
  fs::remove(marker("shutdown.requested"));
  fs::remove(marker("session.clear-on-next-start"));
  driver_.advance(3000ms);
  app().initiateAppShutdown();
  EXPECT_FALSE(fileExists(marker("shutdown.requested")));
  EXPECT_FALSE(fileExists(marker("session.clear-on-next-start")));
  EXPECT_EQ(logCount("Initiating app shutdown"), 1);
  // 3000 and 7000 ms make ten seconds from the first call, so the second one has not postponed the
  // kill.
  driver_.advance(7000ms);
  EXPECT_EQ(logCount("force killing"), 1);
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
  // A kill timer of the second call would be due at 13000 ms; this moves the clock to at least
  // 14000 ms.
  driver_.advance(4000ms);
  EXPECT_EQ(logCount("force killing"), 0 + 1) << "one kill, from the first call";
  EXPECT_EQ(windows_.quitCalls, 1);
}

// A termination signal runs the orderly shutdown; a second one, or one
// before the start sequence, ends the main loop at once.
TEST_F(ShutdownTest, TerminationSignalShutsDownInOrderAndASecondOneQuitsAtOnce) {
  plan(0, "stop-on-shutdown 0");
  start();
  signIn();
  app().onTerminationSignal();
  EXPECT_TRUE(app().shuttingDown());
  // The first signal merely starts the shutdown; the main loop must go on running to handle the
  // exit of the backend.
  EXPECT_EQ(windows_.quitCalls, 0);
  EXPECT_EQ(readFile(marker("shutdown.requested")), "shutdown");
  EXPECT_EQ(readFile(marker("session.clear-on-next-start")), "1");
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
  EXPECT_EQ(logCount("Termination signal received \xE2\x80\x94 shutting down"), 1);
  EXPECT_EQ(logCount("Backend stopped \xE2\x80\x94 completing app shutdown"), 1);
  EXPECT_EQ(app().backendPid(), 0);

  // A backend that does not stop: the second signal does not wait for it.
  TearDown();
  fs::remove_all(appData_);
  fs::create_directories(appData_ + "/test");
  windows_ = FakeWindowPort();
  HostLog::instance().open(logPath_ = tmp_ / "cef-second.log");
  plan(0, "hang");
  start();
  app().onTerminationSignal();
  // Two seconds are well before the kill, so the backend is still running when the second signal
  // arrives.
  driver_.advance(2000ms);
  EXPECT_EQ(windows_.quitCalls, 0);
  app().onTerminationSignal();
  EXPECT_EQ(windows_.quitCalls, 1);
  EXPECT_EQ(logCount("Termination signal received \xE2\x80\x94 quitting at once"), 1);
  // Quitting at once leaves the backend running, so its process id is still known and the hard
  // kill has to end it.
  pid_t pid = app().backendPid();
  app().hardKillBackend();  // as the program does after its main loop
  EXPECT_FALSE(processAlive(pid));
}

// The App exists but has not started, so there is no backend to stop and the orderly shutdown is
// not entered.
TEST_F(ShutdownTest, TerminationSignalBeforeTheStartQuitsAtOnce) {
  makeApp({});
  app().onTerminationSignal();
  EXPECT_EQ(windows_.quitCalls, 1);
  EXPECT_FALSE(app().shuttingDown());
  EXPECT_EQ(logCount("quitting at once"), 1);
}

TEST_F(ShutdownTest, HardKillAtProgramExitEndsARunningBackend) {
  plan(0, "hang");
  start();
  pid_t pid = app().backendPid();
  ASSERT_TRUE(processAlive(pid));
  app().hardKillBackend();
  // The hard kill finishes before it returns: the id is cleared and the process gone without any
  // step of the clock. That matters after the main loop, when no queued task would run any more.
  EXPECT_EQ(app().backendPid(), 0);
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(logCount("Terminating Node backend process (hard kill)"), 1);
  EXPECT_EQ(logCount("Node backend terminated"), 1);
  app().hardKillBackend();  // nothing left to kill
  // This shorter text also matches the first log line, so a count of 1 means the second call
  // logged nothing.
  EXPECT_EQ(logCount("Terminating Node backend process"), 1);
}

TEST_F(ShutdownTest, AppDestroyedBeforeItsBackendLeavesNoWatcherBehind) {
  plan(0, "wait go.0\nexit 1");
  start();
  pid_t pid = app().backendPid();
  app_.reset();  // without the hard kill: the watcher is stopped and joined
  release("go.0");
  // With the watcher gone, the ended process may stay as a zombie that nobody has waited for. kill
  // with signal 0 still succeeds on a zombie, so state Z in its stat file counts as ended too.
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0 || fileExists("/proc/" + std::to_string(pid)) == false ||
                                     readFile("/proc/" + std::to_string(pid) + "/stat").find(" Z ") != std::string::npos; }));
  driver_.advance(1000ms);  // tasks queued for the App do nothing now
  EXPECT_EQ(logCount("OnBackendExited"), 0);
  EXPECT_EQ(startedCount(), 1);
}

TEST_F(ShutdownTest, MarkerThatCannotBeWrittenIsLoggedAndTheShutdownGoesOn) {
  plan(0, "hang");
  start();
  // A folder in the marker's place makes it impossible to write.
  fs::create_directories(marker("session.clear-on-next-start"));
  fs::create_directories(marker("shutdown.requested"));
  app().initiateAppShutdown();
  EXPECT_EQ(logCount("Failed to write session.clear-on-next-start marker"), 1);
  EXPECT_EQ(logCount("Shutdown signal file written"), 0);
  // The stop request could not be written, so the backend learns nothing of the shutdown and the
  // kill after ten seconds is what ends it.
  driver_.advance(10000ms);
  ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
}

}  // namespace
}  // namespace host::test
