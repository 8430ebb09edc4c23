// A child process in its own process group, watched through a pidfd so that a
// kill never reaches a process that merely reuses its id: the process stays
// unreaped (and its id and group reserved) until one of the waits below
// collects it, and kill() and the reaping take the same lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_annotations.h"

namespace host {

// Exit code reported for a backend that could not be started at all.
constexpr int kFailedStartExitCode = -1;

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path) with `argv` in a new process group, with
  // this process's environment and working folder and no descriptors beyond
  // the standard three. `environment` ("NAME=value" entries) is added to the
  // child's environment alone, each in place of an entry of the same name.
  // Its standard input is a pipe whose other end only this object holds and
  // never writes to: the child reads end-of-file once this object is gone or
  // this process has ended, however it ended (a child may watch for that to
  // end with it). On failure returns null and stores the system error number
  // in `error`.
  static std::shared_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, int& error,
                                             const std::vector<std::string>& environment = {});

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the process has ended, `timeout` has passed (none: no limit)
  // or cancelWaits() was called, and reaps it. Returns its exit code: the
  // code it exited with; for a process ended by a signal, the code given to
  // the kill() that ended it, else 128 + the signal number. Empty when it had
  // not ended. Any thread; several threads may wait at once.
  std::optional<int> waitForExit(std::optional<std::chrono::milliseconds> timeout) EXCLUDES(mutex_);
  // Sends SIGKILL to the process group unless the process was already reaped;
  // a death by that signal is then reported with `reportedCode`. Any thread.
  void kill(int reportedCode) EXCLUDES(mutex_);
  // Makes every current and future waitForExit return at once. Any thread.
  void cancelWaits();
  // True once a wait has reaped the process. Any thread.
  bool hasExited() const EXCLUDES(mutex_);

 private:
  ChildProcess(pid_t pid, int pidfd, int cancelfd, int lifeline)
      : pid_(pid), pidfd_(pidfd), cancelfd_(cancelfd), lifeline_(lifeline) {}
  // Collects the process if it has ended; true when it is (now) reaped.
  bool tryReapLocked() REQUIRES(mutex_);

  const pid_t pid_;
  const int pidfd_;     // -1 where the kernel has no pidfd; then waits poll every 10 ms
  const int cancelfd_;  // eventfd, readable once cancelWaits() was called
  const int lifeline_;  // write end of the child's standard input (close-on-exec)
  mutable common::Mutex mutex_;
  bool reaped_ GUARDED_BY(mutex_) = false;
  int exitCode_ GUARDED_BY(mutex_) = 0;
  std::optional<int> killCode_ GUARDED_BY(mutex_);
};

}  // namespace host
