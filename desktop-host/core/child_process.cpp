#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace host {
namespace {

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Name part of a "NAME=value" entry, with its "=".
std::string_view nameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
}

// This process's environment with `entries` in place of the entries of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view name = nameOf(*e);
    bool replaced = false;
    for (const auto& entry : entries) replaced = replaced || nameOf(entry) == name;
    if (!replaced) all.emplace_back(*e);
  }
  all.insert(all.end(), entries.begin(), entries.end());
  return all;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, int& error,
                                                  const std::vector<std::string>& environment) {
  error = 0;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    error = ENOENT;
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Made before the spawn: the child allocates nothing before its exec.
  std::vector<std::string> envText = environmentWith(environment);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // Own process group, default signal handling, nothing blocked.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Standard input: the read end of a pipe whose write end stays here. Both
  // ends are close-on-exec, so no other program this process starts holds
  // the write end (dup2 gives the child's copy on 0 without that flag).
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    error = errno;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return nullptr;
  }
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(lifeline[0]);
  if (rc != 0) {
    ::close(lifeline[1]);
    error = rc;
    return nullptr;
  }
  // The child is ours and unreaped, so its id cannot have been reused yet.
  int pidfd = openPidfd(pid);
  int cancelfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd, cancelfd, lifeline[1]));
}

ChildProcess::~ChildProcess() {
  if (lifeline_ >= 0) ::close(lifeline_);
  if (pidfd_ >= 0) ::close(pidfd_);
  if (cancelfd_ >= 0) ::close(cancelfd_);
}

bool ChildProcess::tryReapLocked() {
  if (reaped_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == ECHILD) {  // collected elsewhere; nothing more to learn
      reaped_ = true;
      exitCode_ = killCode_.value_or(kFailedStartExitCode);
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;
  reaped_ = true;
  if (info.si_code == CLD_EXITED) {
    exitCode_ = info.si_status;
  } else if (info.si_status == SIGKILL && killCode_) {
    exitCode_ = *killCode_;
  } else {
    exitCode_ = 128 + info.si_status;
  }
  return true;
}

std::optional<int> ChildProcess::waitForExit(std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    {
      common::LockGuard<common::Mutex> lock(mutex_);
      if (tryReapLocked()) return exitCode_;
    }
    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      waitMs = static_cast<int>(left.count());
    }
    if (pidfd_ < 0 && (waitMs < 0 || waitMs > 10)) waitMs = 10;
    pollfd fds[2] = {{cancelfd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int n = ::poll(fds, pidfd_ >= 0 ? 2 : 1, waitMs);
    if (n > 0 && (fds[0].revents & POLLIN)) return std::nullopt;
  }
}

void ChildProcess::kill(int reportedCode) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (reaped_) return;
  killCode_ = reportedCode;
  // While the leader is unreaped its id, and so the group id, is not reused.
  ::kill(-pid_, SIGKILL);
}

void ChildProcess::cancelWaits() {
  uint64_t one = 1;
  if (cancelfd_ >= 0) (void)!::write(cancelfd_, &one, sizeof one);
}

bool ChildProcess::hasExited() const {
  common::LockGuard<common::Mutex> lock(mutex_);
  return reaped_;
}

}  // namespace host
