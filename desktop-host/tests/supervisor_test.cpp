// The backend supervisor with real node backends, a fake clock and fake windows.
#include "app_fixture.h"

namespace host::test {
namespace {

class SupervisorTest : public AppFixture {};

TEST_F(SupervisorTest, StartSequenceStartsBackendListenersAndSignInAtOnce) {
  // Written before start(), because the test expects these values in the sign-in window it opens;
  // the port is a JSON string here and must arrive as the number 9000.
  writeFile(marker("config.json"), "{\n  \"port\": \"9000\",\n  \"debugEnabled\": true\n}\n");
  start();

  ASSERT_EQ(windows_.openedTotal(Kind::Login), 1);
  const auto& login = windows_.windows.at(windows_.newest(Kind::Login));
  EXPECT_EQ(login.url, "file://" + programDir_ + "/app/ui/login/login");
  EXPECT_EQ(login.port, 9000);
  EXPECT_TRUE(login.debugEnabled);

  const std::string node = nodePath();
  // The complete log in its exact order, so an extra, missing or moved line fails the test. It
  // pins that the backend is spawned before the two listeners start, and that the sign-in page
  // loads last without waiting for a ready marker.
  const std::vector<std::string> expected = {
      "Context initialized, spawning Node backend",
      "Node executable: " + node,
      "Backend entry: " + programDir_ + "/app/main/backend",
      "Node backend started (PID: " + std::to_string(app().backendPid()) + ")",
      "Starting focus signal listener",
      "Starting window command listener",
      "WS port: 9000, debugEnabled: true, config: " + marker("config.json"),
      "Loading login page: file://" + programDir_ + "/app/ui/login/login",
  };
  EXPECT_EQ(logMessages(), expected);
  EXPECT_TRUE(processAlive(app().backendPid()));
  // The child runs in a process group of its own.
  EXPECT_EQ(::getpgid(app().backendPid()), app().backendPid());
}

TEST_F(SupervisorTest, SignOutRestartClosesMainWindowAndShowsSignInWhenReady) {
  plan(0, "wait go.0\nexit 42");
  plan(1, "wait go.1\nready\nhang");
  start();
  auto main = signIn();
  // A leftover marker from the previous backend. If the restart did not delete it, the ready wait
  // would take it for the new backend's answer and show sign-in while backend 1 is still held at
  // go.1.
  writeFile(marker("backend.ready"), "stale");

  ASSERT_TRUE(exitBackend(0));
  // Comparing the whole vector checks two things at once: close was called exactly once, and its
  // argument was true.
  EXPECT_EQ(main->closeCalls, std::vector<bool>{true});
  EXPECT_FALSE(app().hasMainWindow());
  EXPECT_TRUE(app().restarting());
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 1);
  EXPECT_FALSE(fileExists(marker("backend.ready"))) << "removed before the new backend starts";
  ASSERT_TRUE(waitStarted(1));
  EXPECT_GE(logIndex("Respawning Node backend"), logIndex("Backend requested restart (logout, code=42)"));

  driver_.advance(2000ms);  // no ready yet: the placeholder stays
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 1);

  release("go.1");
  // The backend is a real process, so its marker is awaited in real time while the fake clock
  // stands still. The App looks for the marker in polls 200 ms apart on the fake clock, so it only
  // notices after the advance that follows. Swapping the two steps would let the poll run before
  // the file exists.
  ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker("backend.ready")); }));
  driver_.advance(200ms);
  EXPECT_EQ(logCount("Backend ready \xE2\x80\x94 showing login window"), 1);
  EXPECT_EQ(windows_.openCount(Kind::Login), 1);
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
  EXPECT_FALSE(app().restarting());
  EXPECT_EQ(app().crashCount(), 0);
}

// Each row ends the first backend in a different way and checks the reported code, the log line
// and whether it counts as a crash. Code 42 and code 0 leave the count at 0. A death by signal is
// reported as 128 plus the signal number, so SIGKILL (9) gives 137 and SIGTERM (15) gives 143, and
// both count as crashes.
TEST_F(SupervisorTest, ExitCodesAreClassified) {
  struct Case {
    const char* name;
    const char* steps;
    int expectedCode;
    int expectedCount;
    const char* expectedLine;
  } cases[] = {
      {"sign-out", "exit 42", 42, 0, "Backend requested restart (logout, code=42)"},
      {"clean exit", "exit 0", 0, 0,
       "Backend exited cleanly while not shutting down \xE2\x80\x94 treating as unexpected, restarting"},
      {"crash", "exit 3", 3, 1, "Backend CRASHED (exit_code=3)"},
      {"own signal", "self-kill SIGKILL", 137, 1, "Backend CRASHED (exit_code=137)"},
      {"own SIGTERM", "self-kill SIGTERM", 143, 1, "Backend CRASHED (exit_code=143)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest sets the fixture up once for the whole test, so each row tears down the previous App
    // by hand and empties its data folder before starting another one.
    TearDown();
    fs::remove_all(appData_);
    fs::create_directories(appData_ + "/test");
    // A separate log per row keeps logCount from counting lines of earlier rows. The index comes
    // from the address of c, which works only because the loop takes its rows by reference.
    HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + std::to_string(&c - cases) + ".log"));
    plan(0, std::string("wait go.0\n") + c.steps);
    start();
    ASSERT_TRUE(exitBackend(0));
    EXPECT_EQ(logCount("OnBackendExited (code=" + std::to_string(c.expectedCode) +
                       ", shutting_down=0, restarting=0)"), 1);
    EXPECT_EQ(logCount(c.expectedLine), 1);
    EXPECT_EQ(app().crashCount(), c.expectedCount);
    EXPECT_TRUE(app().restarting()) << "no main window: a plain restart";
    EXPECT_TRUE(waitStarted(1));
  }
}

// With a main window open, a crash keeps that window and shows Reconnecting over a respawn, where
// a sign-out would close it. The recovery marker has to be on disk before the new backend runs,
// since that backend reads it; backend 1 copies what it sees into recovery.1.
TEST_F(SupervisorTest, CrashWithMainWindowStartsRecovery) {
  plan(0, "wait go.0\nexit 1");
  plan(1, "note-recovery-marker\nhang");
  start();
  auto main = signIn();
  // Both are answers to an earlier recovery. Left in place, either one could end the new recovery
  // before the new backend has answered, so the crash handling must delete them.
  writeFile(marker("session.restored"), "old");
  writeFile(marker("session.none"), "old");

  ASSERT_TRUE(exitBackend(0));
  EXPECT_TRUE(app().crashRecovering());
  EXPECT_TRUE(main->closeCalls.empty()) << "the main window stays";
  EXPECT_TRUE(app().hasMainWindow());
  EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 1);
  EXPECT_EQ(readFile(marker("session.crash-recovering")), "1");
  EXPECT_FALSE(fileExists(marker("session.restored")));
  EXPECT_FALSE(fileExists(marker("session.none")));
  ASSERT_TRUE(driver_.runUntil([&] { return fileExists(testFile("recovery.1")); }));
  EXPECT_EQ(readFile(testFile("recovery.1")), "1") << "the new backend sees the marker";
  EXPECT_EQ(app().crashCount(), 1);
  EXPECT_EQ(logCount("Eligible crash-recovery \xE2\x80\x94 keeping main window, showing Reconnecting"), 1);
}

// Recovery has three ends: session.restored keeps the main window, while session.none and silence
// both close it and fall back to sign-in. The silent row stops at 29.8 s, where the waiter must
// still be running, and the next 200 ms step brings it to its limit at 30 s.
TEST_F(SupervisorTest, RecoveryEndsOnRestoredNoneOrTimeout) {
  struct Case {
    const char* name;
    const char* steps;  // of the backend started for the recovery
    std::chrono::milliseconds quiet;  // time without an outcome
    bool keep;
    const char* line;
  } cases[] = {
      {"restored", "wait go.1\nrestored\nhang", 0ms, true,
       "session.restored \xE2\x80\x94 closing Reconnecting, keeping session"},
      {"none", "wait go.1\nready\nnone\nhang", 0ms, false, "session.none \xE2\x80\x94 falling back to login"},
      {"timeout", "ready\nhang", 29800ms, false, "Restore waiter timed out \xE2\x80\x94 falling back to login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(appData_);
    fs::create_directories(appData_ + "/test");
    windows_ = FakeWindowPort();
    HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + c.name + ".log"));
    plan(0, "wait go.0\nexit 1");
    plan(1, c.steps);
    start();
    auto main = signIn();
    ASSERT_TRUE(exitBackend(0));
    ASSERT_TRUE(waitStarted(1));
    // The silent row lets the backend report ready before any fake time passes, so that the
    // fall-back at the end finds backend.ready in place and opens sign-in without a further wait.
    if (c.quiet > 0ms) {
      ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker("backend.ready")); }));
    }
    // For the rows with a quiet time of 0 this moves nothing and only runs the tasks already due,
    // which must not end the recovery.
    driver_.advance(c.quiet);
    EXPECT_TRUE(app().crashRecovering()) << "still waiting";
    EXPECT_EQ(logCount(c.line), 0);

    // The clock stays put while the marker appears, so the waiter has not seen it yet; the 200 ms
    // step below triggers the poll that does.
    if (c.quiet == 0ms) {
      release("go.1");
      const char* outcome = c.keep ? "session.restored" : "session.none";
      ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker(outcome)); }));
    }
    driver_.advance(200ms);
    EXPECT_EQ(logCount(c.line), 1);
    EXPECT_FALSE(app().crashRecovering());
    EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 0);
    // Whatever the outcome, none of the three markers may survive, or a later recovery could act
    // on them.
    for (const char* m : {"session.crash-recovering", "session.restored", "session.none"}) {
      EXPECT_FALSE(fileExists(marker(m))) << m;
    }
    if (c.keep) {
      EXPECT_TRUE(app().hasMainWindow());
      EXPECT_TRUE(main->closeCalls.empty());
      // The total includes the sign-in window from the start, so 1 means that the recovery opened
      // no other. The fall-back rows expect 2.
      EXPECT_EQ(windows_.openedTotal(Kind::Login), 1);
    } else {
      EXPECT_FALSE(app().hasMainWindow());
      EXPECT_EQ(main->closeCalls, std::vector<bool>{true});
      // backend.ready is already there: the fall-back wait ends at its first poll.
      EXPECT_EQ(windows_.openCount(Kind::Login), 1);
      EXPECT_EQ(windows_.openedTotal(Kind::Login), 2);
      EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
      EXPECT_FALSE(app().restarting());
    }
    EXPECT_EQ(startedCount(), 2) << "no further backend";
  }
}

TEST_F(SupervisorTest, ReadyWaitTimesOutAfter76FailedPolls) {
  plan(0, "wait go.0\nexit 42");
  start();
  ASSERT_TRUE(exitBackend(0));
  driver_.advance(14800ms);  // first poll at once, the 75th failed poll at 14.8 s
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 1);
  EXPECT_TRUE(app().restarting());
  // Poll n falls at (n - 1) * 200 ms, so the 76th comes at 75 * 200 = 15000 ms and is the one that
  // gives up waiting and shows sign-in anyway.
  driver_.advance(200ms);
  EXPECT_EQ(logCount("Timeout waiting for backend ready \xE2\x80\x94 showing login anyway"), 1);
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 2);
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
  EXPECT_FALSE(app().restarting());
}

TEST_F(SupervisorTest, SecondExitWhileWaitingStartsNoSecondWaiter) {
  plan(0, "wait go.0\nexit 42");
  plan(1, "wait go.1\nexit 7");
  plan(2, "hang");
  start();
  // Remembered before the exit, because newest() will name a different window once another sign-in
  // opens.
  WindowId firstLogin = windows_.newest(Kind::Login);
  ASSERT_TRUE(exitBackend(0));
  EXPECT_FALSE(windows_.isWindowOpen(firstLogin)) << "the sign-in window of the old backend closes";
  // By now the waiter has 26 failed polls, at 0 to 5000 ms. Without a reset at the second exit it
  // would time out only 50 polls, or 10 s, later.
  driver_.advance(5000ms);
  ASSERT_TRUE(exitBackend(1));
  EXPECT_EQ(logCount("OnBackendExited (code=7, shutting_down=0, restarting=1)"), 1);
  ASSERT_TRUE(waitStarted(2));
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 1);
  EXPECT_EQ(windows_.openedTotal(Kind::Shutdown), 1) << "the placeholder stays open, none is added";

  // The running waiter counts again from 0: its next poll, 200 ms after the
  // second exit, is failed poll 1, so the 76th comes 15.2 s after that exit.
  driver_.advance(15000ms);
  // This also rules out a second waiter: one that polled at once on the second exit would have
  // reached its 76th failed poll at exactly 15.0 s and opened a sign-in window by now.
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 1);
  driver_.advance(200ms);
  EXPECT_EQ(logCount("Timeout waiting for backend ready"), 1);
  EXPECT_EQ(windows_.openCount(Kind::Login), 1);
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 2);
  driver_.advance(5000ms);
  EXPECT_EQ(windows_.openedTotal(Kind::Login), 2) << "exactly one sign-in window";
}

TEST_F(SupervisorTest, SecondCrashDuringRecoveryRestartsWithOneWaiter) {
  plan(0, "wait go.0\nexit 1");
  plan(1, "wait go.1\nexit 1");
  plan(2, "hang");
  start();
  signIn();
  ASSERT_TRUE(exitBackend(0));
  // Far enough into the 30 s limit that an unreset waiter would time out 10 s after the second
  // crash. Two crashes are still below the three that make the App give up.
  driver_.advance(20000ms);
  ASSERT_TRUE(exitBackend(1));
  EXPECT_EQ(logCount("Eligible crash-recovery"), 2);
  EXPECT_EQ(windows_.openedTotal(Kind::Reconnecting), 1) << "the open Reconnecting window stays";
  driver_.advance(30000ms);
  EXPECT_TRUE(app().crashRecovering()) << "the waiter counts from 0 again";
  // The same arithmetic as for the ready wait: after a reset the first failed poll comes 200 ms
  // after the crash, so the limit is reached at 30.2 s instead of 30 s.
  driver_.advance(200ms);
  EXPECT_EQ(logCount("Restore waiter timed out"), 1);
}

// Here the ready wait and the restore wait run side by side. The ready wait opens sign-in first;
// when session.none then arrives, the restore wait must end the recovery without opening a second
// sign-in window or closing the one shown.
TEST_F(SupervisorTest, SignOutDuringRecoveryRestartsAndLeavesOneSignInWindow) {
  plan(0, "wait go.0\nexit 1");
  plan(1, "wait go.1\nexit 42");
  plan(2, "ready\nwait go.2\nnone\nhang");
  start();
  auto main = signIn();
  ASSERT_TRUE(exitBackend(0));
  ASSERT_TRUE(app().crashRecovering());
  ASSERT_TRUE(exitBackend(1));
  EXPECT_EQ(main->closeCalls, std::vector<bool>{true});
  EXPECT_TRUE(app().restarting());
  EXPECT_TRUE(app().crashRecovering()) << "the restore waiter keeps running";
  ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker("backend.ready")); }));
  driver_.advance(200ms);
  EXPECT_EQ(windows_.openCount(Kind::Login), 1);

  // The new backend still finds the recovery marker and answers it.
  release("go.2");
  ASSERT_TRUE(driver_.runUntil([&] { return fileExists(marker("session.none")); }));
  driver_.advance(200ms);
  EXPECT_FALSE(app().crashRecovering());
  EXPECT_EQ(windows_.openCount(Kind::Login), 1);
  EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 0);
  EXPECT_EQ(windows_.openCount(Kind::Shutdown), 0);
}

TEST_F(SupervisorTest, RecoveryGoesOnWhenItsMarkerCannotBeWritten) {
  plan(0, "wait go.0\nexit 1");
  start();
  signIn();
  // A directory under the marker's name makes opening it as a file for writing fail, whatever the
  // user's permissions. The failure is logged, but the window and the respawn must not depend on
  // it.
  fs::create_directories(marker("session.crash-recovering"));
  ASSERT_TRUE(exitBackend(0));
  EXPECT_EQ(logCount("Failed to write session.crash-recovering marker"), 1);
  EXPECT_TRUE(app().crashRecovering());
  EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 1);
  EXPECT_TRUE(waitStarted(1));
}

TEST_F(SupervisorTest, GivesUpOnTheThirdQuickCrash) {
  // Wall-clock seconds of each counted crash, and the crash (1-based) that
  // gives up, 0 for none.
  struct Case {
    const char* name;
    // Quickness is measured from the previous crash, not from the first. So 0, 29, 58 counts to 3
    // although it spans 58 s, while a gap of exactly 30 s starts again at 1. In 0, 10, 40, 45, 50
    // the counts are 1, 2, 1, 2, 3, so the fifth crash gives up. A negative gap, as in 0, 10, 5,
    // is below 30 and counts too.
    std::vector<int64_t> times;
    int givesUpAt;
  } cases[] = {
      {"0, 10, 20 s", {0, 10, 20}, 3},
      {"third 29 s after the second", {0, 29, 58}, 3},
      {"30 s apart never", {0, 30, 60, 90}, 0},
      {"a quiet period starts a new count", {0, 10, 40, 45, 50}, 5},
      {"clock set back counts as quick", {0, 10, 5}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(appData_);
    fs::create_directories(appData_ + "/test");
    windows_ = FakeWindowPort();
    // The clock outlives the rows, so the wall time that the previous row added is taken off again
    // and second 0 is always kStartEpoch.
    clock_.shiftWall(-(clock_.epochSeconds() - FakeClock::kStartEpoch));
    HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + std::to_string(&c - cases) + ".log"));
    // One plan more than there are crashes: the backend respawned after the last crash then waits
    // for a go file that is never released, instead of exiting on its own.
    for (size_t i = 0; i < c.times.size() + 1; ++i) plan(static_cast<int>(i), "wait go." + std::to_string(i) + "\nexit 9");
    start();
    signIn();
    // Planted so that the check after giving up can show that it is removed.
    writeFile(marker("session.restore-armed"), "1");
    int64_t now = 0;
    for (size_t i = 0; i < c.times.size(); ++i) {
      SCOPED_TRACE(i + 1);
      // shiftWall takes a difference, not a time: for 0, 10, 5 the shifts are 0, +10 and -5
      // seconds.
      clock_.shiftWall(c.times[i] - now);
      now = c.times[i];
      ASSERT_TRUE(exitBackend(static_cast<int>(i)));
      bool gaveUp = windows_.quitCalls > 0;
      // Checked after every crash, so giving up too early fails just as giving up too late does.
      // With givesUpAt 0 the right side is never true.
      EXPECT_EQ(gaveUp, static_cast<int>(i) + 1 == c.givesUpAt);
      if (gaveUp) break;
      EXPECT_TRUE(waitStarted(static_cast<int>(i) + 1));
    }
    if (c.givesUpAt == 0) {
      EXPECT_EQ(windows_.quitCalls, 0);
      continue;
    }
    EXPECT_EQ(windows_.quitCalls, 1);
    EXPECT_EQ(logCount("Backend crashed 3 times in 30s \xE2\x80\x94 giving up, shutting down"), 1);
    EXPECT_FALSE(fileExists(marker("session.crash-recovering")));
    EXPECT_FALSE(fileExists(marker("session.restore-armed")));
    EXPECT_EQ(readFile(marker("session.clear-on-next-start")), "1");
    EXPECT_EQ(windows_.openCount(Kind::Reconnecting), 0);
    // Backends are numbered from 0, so giving up at crash 3 means that backends 0, 1 and 2 were
    // started and no other.
    EXPECT_EQ(startedCount(), c.givesUpAt) << "no backend after giving up";
  }
}

TEST_F(SupervisorTest, CleanExitsNeverCountOrGiveUp) {
  for (int i = 0; i < 5; ++i) plan(i, "wait go." + std::to_string(i) + "\nexit 0");
  start();
  signIn();
  // Four clean exits without moving the clock, one more than the number of quick crashes that
  // would end the program. The fifth backend stays waiting, so the last restart can be confirmed.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(exitBackend(i));
    ASSERT_TRUE(waitStarted(i + 1));
  }
  EXPECT_EQ(app().crashCount(), 0);
  EXPECT_EQ(windows_.quitCalls, 0);
  EXPECT_EQ(logCount("Backend exited cleanly while not shutting down"), 4);
}

// A failed start is handled as an exit with code -1 and counts as a crash. Each one leads to
// another attempt, and as the fake clock does not move, the third is still quick and ends the
// program. Errors 2 and 8 are the errno values ENOENT and ENOEXEC.
TEST_F(SupervisorTest, BackendThatCannotStartEndsInGivingUp) {
  struct Case {
    const char* name;
    bool nodeBesideHost;  // a "node" beside the host that is not a program
    const char* error;
  } cases[] = {
      {"no node anywhere", false, "Failed to start Node backend! Error: 2"},
      {"node cannot be executed", true, "Failed to start Node backend! Error: 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    windows_ = FakeWindowPort();
    HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + std::to_string(&c - cases) + ".log"));
    std::string fakeNode = programDir_ + "/node";
    fs::remove(fakeNode);
    if (c.nodeBesideHost) {
      writeFile(fakeNode, "not a program\n");
      // The execute permission matters: without it the start would fail for lack of permission,
      // not because the content is no program.
      fs::permissions(fakeNode, fs::perms::owner_all);
    }
    makeApp({});  // no Node.js installation, empty PATH
    app().onContextInitialized();
    ASSERT_TRUE(driver_.runUntil([&] { return windows_.quitCalls > 0; }));
    EXPECT_EQ(logCount(c.error), 3);
    EXPECT_EQ(logCount("Backend CRASHED (exit_code=-1)"), 3);
    EXPECT_EQ(logCount("Backend crashed 3 times in 30s"), 1);
    EXPECT_EQ(app().backendPid(), 0);
  }
}

}  // namespace
}  // namespace host::test
