// Helpers shared by the host's tests: temporary folders, files, and driving a
// TaskLoop on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "fake_clock.h"
#include "file_locations.h"
#include "task_loop.h"

namespace host::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "host-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool fileExists(const std::string& path) { return fs::exists(path); }

// Absolute path of the node executable this machine has.
inline std::string nodePath() {
  const char* path = std::getenv("PATH");
  return FileLocations("", "", path ? path : "").findNodeExecutable();
}

// A port that is free for `type` (SOCK_STREAM or SOCK_DGRAM) on 127.0.0.1 right now.
inline int freePort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls `done` in real time until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs a TaskLoop on a FakeClock.
class LoopDriver {
 public:
  LoopDriver(TaskLoop& loop, FakeClock& clock) : loop_(loop), clock_(clock) {}

  // Moves the clock forward by `span`, running every task at its due time.
  void advance(std::chrono::milliseconds span) {
    auto target = clock_.monotonicNow() + span;
    loop_.runDueTasks();
    for (;;) {
      auto next = loop_.nextDueTime();
      if (!next || *next > target) break;
      if (*next > clock_.monotonicNow()) clock_.setMonotonic(*next);
      loop_.runDueTasks();
    }
    clock_.setMonotonic(target);
    loop_.runDueTasks();
  }

  // Runs due tasks, waiting in real time for tasks posted from other threads
  // (exit watchers), until `done` holds or `timeout` passes; the clock stays.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      loop_.runDueTasks();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_.waitForDueTask(20ms);
    }
  }

 private:
  TaskLoop& loop_;
  FakeClock& clock_;
};

}  // namespace host::test
