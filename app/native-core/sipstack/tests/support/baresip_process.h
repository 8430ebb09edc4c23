// A baresip process on a configuration folder the caller has written
// (config, accounts): started with its output in <dir>/baresip.log, ready once
// its TCP control port accepts us, ended with SIGTERM (SIGKILL after 2 s) by
// stop() or the destructor. Never outlives the test process.
#pragma once

#include <string>

#include <sys/types.h>

namespace sipstack::testing {

class BaresipProcess {
 public:
  BaresipProcess() = default;
  ~BaresipProcess() { stop(); }
  BaresipProcess(const BaresipProcess&) = delete;
  BaresipProcess& operator=(const BaresipProcess&) = delete;

  // Starts `baresip [-v] -f dir -n 127.0.0.1` and waits up to 5 s for its
  // control port; false when it did not answer there.
  bool start(const std::string& dir, int ctrlPort, bool verbose = false);
  void stop();

  // The connected control socket (receives time out after 50 ms), or -1.
  int controlFd() const { return ctrlFd_; }
  // What baresip wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int ctrlFd_ = -1;
  std::string dir_;
};

// Replaces every `from` in s by `to` (for the @NAME@ fields of a config).
void replaceAll(std::string& s, const std::string& from, const std::string& to);

}  // namespace sipstack::testing
