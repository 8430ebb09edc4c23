#include "baresip_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sipp_peer.h"

namespace sipstack::testing {

bool BaresipProcess::start(const std::string& dir, int ctrlPort, bool verbose) {
  dir_ = dir;
  // Made before the fork: the child of a process with threads may not
  // allocate before exec (another thread may hold the allocator's lock).
  const std::string log = dir + "/baresip.log";
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (verbose)
      execlp("baresip", "baresip", "-v", "-f", dir.c_str(), "-n", "127.0.0.1", static_cast<char*>(nullptr));
    else
      execlp("baresip", "baresip", "-f", dir.c_str(), "-n", "127.0.0.1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ready once the control port accepts us (bounded generously: a loaded
  // machine or a sanitizer build can take seconds to load the modules).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ctrlPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      timeval tv{0, 50000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ctrlFd_ = fd;
      return true;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BaresipProcess::stop() {
  if (ctrlFd_ >= 0) close(ctrlFd_);
  ctrlFd_ = -1;
  endChild(pid_, 2000);
  pid_ = -1;
}

std::string BaresipProcess::log() const { return readFile(dir_ + "/baresip.log"); }

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace sipstack::testing
