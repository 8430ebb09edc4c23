// Two processes on one database file: the write-ahead log and the busy
// timeout keep both writers correct, and a writer killed inside a transaction
// loses nothing it had committed.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "store_test_support.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the helper this
// process's environment, including the TZ that the fixture has set.
extern char** environ;

namespace store::test {
namespace {

using Clock = std::chrono::steady_clock;

// The store_writer helper, with its stdout on a pipe.
class Writer {
 public:
  explicit Writer(std::vector<std::string> args) {
    args.insert(args.begin(), STORE_WRITER_PATH);
    int fds[2];
    // On failure pid_ and fd_ both stay -1, so started() is false and the destructor has nothing
    // to release.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in the order they were added: the write end must become stdout
    // before both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent has closed its own write end by now. While it held one, read would never report
    // end of output after the helper exits.
    fd_ = fds[0];
  }
  // A failed ASSERT leaves a test early, so a helper that is still running is killed and reaped
  // here. Once wait() has collected it, pid_ is -1 and just the pipe is left to close.
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // The next line, or nothing at end of output or at the deadline.
  std::optional<std::string> readLine(Clock::time_point deadline) {
    for (;;) {
      // Complete lines already buffered are handed out even past the deadline. A last line without
      // its newline is never returned, so an id cut short by the kill cannot pass for a committed
      // one.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time is worked out
      // afresh and ends the loop once it is used up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends the signal without reaping, so wait() must follow to get the status. It needs a started
  // helper: kill with pid -1 addresses every process the caller may signal.
  void kill() { ::kill(pid_, SIGKILL); }

  // Exit status (128 + signal when killed), or -1 after the deadline.
  int wait(Clock::time_point deadline) {
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

using MultiProcessTest = StoreTest;

TEST_F(MultiProcessTest, TwoProcessesWriteTheSameFile) {
  openAs("alice");
  // More calls than the 100 records each user is left with at the end, so old records are dropped
  // while both processes write.
  constexpr int kCalls = 150;
  constexpr int kContacts = 40;
  Writer writer({"share", dbPath(), "bob", std::to_string(kCalls), std::to_string(kContacts)});
  ASSERT_TRUE(writer.started());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Start writing once the other process writes too.
  auto first = writer.readLine(deadline);
  ASSERT_TRUE(first && first->rfind("committed ", 0) == 0) << first.value_or("(no output)");

  int failures = 0;
  for (int i = 0; i < kCalls || i < kContacts; ++i) {
    if (i < kCalls) {
      CdrRecord r;
      r.RemotePartyNumber = "3" + std::to_string(i);
      r.CallDirection = "OUT";
      if (db().insertCDR(r).id == 0) ++failures;
    }
    if (i < kContacts) {
      Contact c;
      c.name = "Mine " + std::to_string(i);
      c.number = "7" + std::to_string(i);
      if (db().createContact(c).id == 0) ++failures;
    }
    if (i % 25 == 0) {
      EXPECT_LE(db().loadCDR("", "", 100, 0).size(), 100u);
    }
  }
  EXPECT_EQ(failures, 0);
  // Starts at 1 because the first "committed" line was already taken above.
  int committed = 1;
  while (auto line = writer.readLine(deadline)) committed += line->rfind("committed ", 0) == 0;
  // The helper exits with 3 if a single write failed, so 0 also covers its contacts, which it does
  // not print.
  EXPECT_EQ(writer.wait(deadline), 0);
  EXPECT_EQ(committed, kCalls);

  RawDb raw(dbPath());
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Cdr WHERE LoginUser = 'alice'"), "100");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Cdr WHERE LoginUser = 'bob'"), "100");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Contacts WHERE loginUser = 'alice'"), std::to_string(kContacts));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Contacts WHERE loginUser = 'bob'"), std::to_string(kContacts));
  EXPECT_EQ(logText().find("ERROR"), std::string::npos) << logText();
}

TEST_F(MultiProcessTest, WriterKilledInsideATransactionLosesNoCommittedRow) {
  openAs("alice");
  Writer writer({"crash", dbPath(), "bob"});
  ASSERT_TRUE(writer.started());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<std::string> committed;
  int syncsDone = 0;
  bool insideSync = false;
  while (auto line = writer.readLine(deadline)) {
    if (line->rfind("committed ", 0) == 0) committed.push_back(line->substr(10));
    if (line->rfind("sync-done ", 0) == 0) {
      ++syncsDone;
      insideSync = false;
    }
    if (line->rfind("sync-start ", 0) == 0) {
      insideSync = true;
      // Rounds count from 0: with two syncs done, the start just read belongs to round 2, the one
      // to be torn.
      if (syncsDone == 2) break;
    }
  }
  ASSERT_TRUE(insideSync) << "the writer never reached its third directory sync";
  // The sync of 20000 rows takes far longer than this.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  writer.kill();
  // Output written before the kill is still in the pipe. Draining it adds the last commits and
  // reveals a sync that finished after all.
  while (auto line = writer.readLine(deadline)) {
    if (line->rfind("committed ", 0) == 0) committed.push_back(line->substr(10));
    if (line->rfind("sync-done ", 0) == 0) ++syncsDone;
  }
  EXPECT_EQ(writer.wait(deadline), 128 + SIGKILL);
  ASSERT_EQ(syncsDone, 2) << "the kill came after the transaction";

  // Reopen as the SIP core would after a crash: the file opens, nothing the
  // writer committed is missing, and nothing of the torn transaction is there.
  db().close();
  ASSERT_TRUE(db().open(dbPath()));
  db().setCurrentUser("bob");
  const auto rows = db().loadCDR("", "", 1000, 0);
  std::set<std::string> ids;
  for (const CdrRecord& r : rows) ids.insert(std::to_string(r.id));
  // Ten records precede each sync, so about 30 ids are expected here, too few for the store to
  // have dropped old ones.
  ASSERT_GE(committed.size(), 20u);
  for (const std::string& id : committed) {
    // insertCDR gives id 0 on failure, and the crash loop prints the id unchecked.
    EXPECT_NE(id, "0");
    EXPECT_EQ(ids.count(id), 1u) << "committed row " << id << " is missing";
  }
  RawDb raw(dbPath());
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  // Rounds 0 and 1 stored 20000 rows each. Extensions begin with their round number, so '2-%'
  // below finds leftovers of the torn round.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Contacts WHERE loginUser = 'bob' AND contactType = 'GDC'"), "40000");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Contacts WHERE extension LIKE '2-%'"), "0");
  CdrRecord after;
  after.RemotePartyNumber = "after";
  EXPECT_GT(db().insertCDR(after).id, 0);
}

}  // namespace
}  // namespace store::test
