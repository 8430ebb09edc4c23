/*
 * Tests ChildProcess against real processes, mostly small shell scripts. They cover the exit code
 * a wait reports, what a child inherits, how its standard input ends, and how kills and cancelled
 * waits behave. Results come back through files in a temporary folder, through /proc or through
 * the wait itself. Because children run at their own pace, the tests poll for a state before they
 * rely on it.
 */
#include "child_process.h"

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "test_support.h"

namespace host::test {
namespace {

// Runs `script` in a shell. A failed spawn is recorded as a test failure but still returns null,
// so callers assert on the result before using it.
std::shared_ptr<ChildProcess> sh(const std::string& script) {
  int error = 0;
  auto child = ChildProcess::spawn({"/bin/sh", "-c", script}, error);
  EXPECT_EQ(error, 0);
  return child;
}

// A process ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL (9)
// gives 137 and SIGTERM (15) gives 143.
TEST(ChildProcess, ReportsHowTheProcessEnded) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 42", 42},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = sh(c.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->waitForExit(10s), c.code);
    EXPECT_TRUE(child->hasExited());
    EXPECT_EQ(child->waitForExit(0ms), c.code) << "a second wait gives the same code";
  }
}

TEST(ChildProcess, RunsInItsOwnGroupWithoutOurDescriptors) {
  TempDir dir;
  int leaked = ::open((dir / "open.txt").c_str(), O_CREAT | O_RDWR, 0600);  // not close-on-exec
  // 0 to 2 are the standard streams, which a child has anyway; only a higher number can show a
  // leak.
  ASSERT_GE(leaked, 3);
  std::string out = dir / "out.txt";
  // $$ is the shell's own process, also inside the substitution. The file gets the descriptor
  // numbers first, then the process group (field 5 of stat), then the stdin line if that is a
  // pipe.
  auto child = sh("ls /proc/$$/fd > " + out + "; echo pgid=$(cut -d' ' -f5 /proc/$$/stat) >> " + out +
                  "; [ -p /dev/stdin ] && echo stdin=pipe >> " + out);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->waitForExit(10s), 0);
  ::close(leaked);
  std::string text = readFile(out);
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> fds;
  while (std::getline(in, line) && line.find_first_not_of("0123456789") == std::string::npos) fds.push_back(line);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << text;
  // The loop above stopped at the first line that is not a number, which is still in `line`. A
  // group id equal to the process id means the child leads its own group.
  EXPECT_EQ(line, "pgid=" + std::to_string(child->pid()));
  std::getline(in, line);
  EXPECT_EQ(line, "stdin=pipe");
}

// Values given for the child alone reach its environment, each in place of
// an inherited one of the same name, and never this process's.
TEST(ChildProcess, GivenEnvironmentReachesTheChildAlone) {
  // Set in this process before the spawn, so that the child would inherit this value if the given
  // one did not replace it.
  ASSERT_EQ(::setenv("VALTO_TEST_REPLACED", "inherited", 1), 0);
  int error = 0;
  auto child = ChildProcess::spawn({"/bin/sleep", "30"}, error, {"VALTO_TEST_GIVEN=a=b c", "VALTO_TEST_REPLACED=given"});
  ::unsetenv("VALTO_TEST_REPLACED");
  ASSERT_TRUE(child) << error;
  // The environment it was started with, as the kernel keeps it (empty
  // until its new program has been set up, which may be after the spawn returned).
  std::string env;
  EXPECT_TRUE(waitUntil([&] {
    env = readFile("/proc/" + std::to_string(child->pid()) + "/environ");
    return !env.empty();
  }));
  child->kill(0);
  child->waitForExit(10s);
  std::vector<std::string> seen;
  // The kernel separates the entries with NUL bytes. Only the test's own variables and PATH are
  // kept, the latter to show that the rest of the environment is still inherited.
  for (size_t at = 0, end; at < env.size(); at = end + 1) {
    end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string entry = env.substr(at, end - at);
    if (entry.rfind("VALTO_TEST_", 0) == 0 || entry.rfind("PATH=", 0) == 0) seen.push_back(entry);
  }
  // The order of the entries is not part of what is tested. A variable left in twice would still
  // show, as both entries are kept.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "VALTO_TEST_GIVEN=a=b c",
                                            "VALTO_TEST_REPLACED=given"}));
  EXPECT_EQ(std::getenv("VALTO_TEST_GIVEN"), nullptr);
}

// The child's standard input ends once its ChildProcess is gone, or once
// this process has ended, whichever way (here: _exit, as GDK ends a program
// whose display has gone).
TEST(ChildProcess, StandardInputEndsWithTheParent) {
  TempDir dir;
  const std::string script = "read x; echo \"eof:$x\" > ";
  {
    auto child = sh(script + (dir / "own"));
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fileExists(dir / "own")) << "no end while the parent holds it";
    // Drops the only reference, which ends the shell's `read` with nothing read: hence "eof:" with
    // an empty value.
    child.reset();
    EXPECT_TRUE(waitUntil([&] { return readFile(dir / "own") == "eof:\n"; }));
    int status = 0;
    // The process is still there to be collected, so dropping the ChildProcess did not reap it;
    // the test does so itself.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  // A parent process that starts the child and ends at once.
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // In the forked copy, _exit skips destructors, so neither the ChildProcess nor `dir` is cleaned
  // up there and the folder stays for the real test. Status 1 stands for a successful spawn.
  if (parent == 0) {
    int error = 0;
    auto child = ChildProcess::spawn({"/bin/sh", "-c", script + (dir / "parent")}, error);
    ::_exit(child ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(waitUntil([&] { return readFile(dir / "parent") == "eof:\n"; }));
}

TEST(ChildProcess, KillReportsTheGivenCodeAndReachesTheGroup) {
  TempDir dir;
  std::string pidFile = dir / "grandchild";
  auto child = sh("sleep 60 & echo $! > " + pidFile + "; wait");
  ASSERT_TRUE(child);
  // More than one character means at least a digit and the newline, so the number is complete.
  ASSERT_TRUE(waitUntil([&] { return readFile(pidFile).size() > 1; }));
  pid_t grandchild = std::stoi(readFile(pidFile));
  // A wait that runs out of time gives no value and leaves the process running.
  EXPECT_EQ(child->waitForExit(50ms), std::nullopt);
  child->kill(1);
  EXPECT_EQ(child->waitForExit(10s), 1);
  // Signal 0 only asks whether the process exists. The grandchild has to go too, though the kill
  // was made on the shell.
  EXPECT_TRUE(waitUntil([&] { return ::kill(grandchild, 0) != 0; }));
  child->kill(5);  // already reaped: no signal, no change
  EXPECT_EQ(child->waitForExit(0ms), 1);
}

TEST(ChildProcess, ExitBeforeTheKillKeepsItsOwnCode) {
  auto child = sh("exit 3");
  ASSERT_TRUE(child);
  ASSERT_TRUE(waitUntil([&] {
    siginfo_t info{};
    // WNOWAIT leaves the ended process uncollected, so the kill below meets one that has exited
    // but not been reaped. With WNOHANG, si_pid stays 0 until then.
    return ::waitid(P_PID, child->pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }));
  child->kill(1);
  EXPECT_EQ(child->waitForExit(10s), 3);
}

TEST(ChildProcess, CancelEndsEveryWaitButNotTheProcess) {
  auto child = sh("sleep 60");
  ASSERT_TRUE(child);
  // Starts as a value no wait here returns, so the check shows that the thread really stored an
  // empty result.
  std::optional<int> fromThread = 99;
  std::thread waiter([&] { fromThread = child->waitForExit(std::nullopt); });
  // May run before or after the thread has entered its wait; both must end it.
  child->cancelWaits();
  waiter.join();
  EXPECT_EQ(fromThread, std::nullopt);
  EXPECT_EQ(child->waitForExit(std::nullopt), std::nullopt) << "later waits return at once too";
  EXPECT_FALSE(child->hasExited());
  // The argument is the code to report, so the wait below expects 0 and not 137.
  child->kill(0);
  // A process that has ended is still collected by a later wait.
  EXPECT_TRUE(waitUntil([&] { return child->waitForExit(0ms) == 0; }));
}

TEST(ChildProcess, StartFailures) {
  int error = 0;
  EXPECT_EQ(ChildProcess::spawn({"/nonexistent/node", "x"}, error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(ChildProcess::spawn({"node", "x"}, error), nullptr) << "relative paths are never searched";
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(ChildProcess::spawn({}, error), nullptr);
  TempDir dir;
  writeFile(dir / "notes", "plain text\n");
  // Made executable so that the start fails on the content, which is neither a program nor a
  // script with an interpreter line, and not on permissions.
  fs::permissions(dir / "notes", fs::perms::owner_all);
  EXPECT_EQ(ChildProcess::spawn({dir / "notes"}, error), nullptr);
  EXPECT_EQ(error, ENOEXEC);
}

}  // namespace
}  // namespace host::test
