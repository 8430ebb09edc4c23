#include "sipp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace sipstack::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool bindable(int port, int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// The inodes of the sockets bound to 127.0.0.1:port in /proc/net/{udp,tcp}
// (for TCP: listening).
std::vector<std::string> boundInodes(int port, bool tcp) {
  std::ifstream f(tcp ? "/proc/net/tcp" : "/proc/net/udp");
  char want[16];
  std::snprintf(want, sizeof(want), "0100007F:%04X", port);
  std::vector<std::string> inodes;
  std::string line;
  std::getline(f, line);  // column titles
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == want && (!tcp || state == "0A")) inodes.push_back(inode);
  }
  return inodes;
}

// True when the process `pid` itself holds a socket bound to 127.0.0.1:port
// (for TCP: listening). Someone else's socket on that port does not count:
// it is what makes sipp fail to bind and end. Looking does not disturb sipp.
bool listening(pid_t pid, int port, bool tcp) {
  const std::vector<std::string> inodes = boundInodes(port, tcp);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    const std::string inode = target.substr(8, target.size() - 9);
    for (const std::string& i : inodes)
      if (i == inode) return true;
  }
  return false;
}

// The kernel's range of ephemeral ports: every connect() and every bind to
// port 0 on the machine takes one of them, so a port picked there may be
// taken before the peer binds it.
std::pair<int, int> ephemeralPorts() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  if (!(f >> low >> high) || low > high) return {32768, 60999};
  return {low, high};
}

// Claims port number `port` for this process among all test processes on
// the machine: an abstract Unix socket named after the port, which the
// kernel frees when the process ends. Tests run in parallel (two suites and
// the Node tests at once), and a port checked as free is only bound later,
// by the engine or a peer that starts slowly; the claim keeps every other
// test from picking the same port in between. The Node test support claims
// the same names.
bool claim(int port) {
  static std::mutex mutex;
  static std::vector<int> claims;  // held until the process ends
  // The same socket type and the same name bytes as Node's listen() on
  // "\0orvelo-test-port-<port>": a stream socket whose name fills sun_path,
  // zero-padded (the kernel tells names apart by type and by every byte).
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "orvelo-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  claims.push_back(fd);
  return true;
}

}  // namespace

int freePort(int count) {
  static std::atomic<int> salt{0};
  std::mt19937 rng(static_cast<unsigned>(getpid() * 7919 + salt++ * 104729 + Clock::now().time_since_epoch().count()));
  // Even ports from 20000 up to the ephemeral range, else above it, else
  // (a machine whose ephemeral range leaves no room) anywhere from 20000.
  const auto [ephemeralLow, ephemeralHigh] = ephemeralPorts();
  int low = 20000;
  int high = ephemeralLow - count;  // the highest first port
  if (high - low < 2000) {
    low = (ephemeralHigh + 2) & ~1;
    high = 65536 - count;
  }
  if (high - low < 2000) {
    low = 20000;
    high = 65536 - count;
  }
  const unsigned choices = static_cast<unsigned>((high - low) / 2 + 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = low + 2 * static_cast<int>(rng() % choices);
    bool ok = true;
    for (int p = port; p < port + count && ok; ++p) ok = claim(p);
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
      for (int p = port; p < port + count && ok; ++p) ok = bindable(p, type);
    if (ok) return port;
  }
  return 0;
}

std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? d : "/tmp";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void endChild(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  if (graceMs > 0) {
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
      const pid_t r = waitpid(pid, nullptr, WNOHANG);
      if (r == pid) return;
      // Not our child (any more): nothing to wait for, and the number may
      // already be another process's.
      if (r < 0 && errno != EINTR) return;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string traceMessage(const std::string& log, const std::string& startLine) {
  size_t p = 0;
  if (log.compare(0, startLine.size(), startLine) != 0) {
    p = log.find("\n" + startLine);
    if (p == std::string::npos) return {};
    ++p;
  }
  const size_t e = log.find("\n\n", p);
  return log.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string tagIn(const std::string& message, const std::string& header) {
  size_t h = message.find("\n" + header);
  if (h == std::string::npos) return {};
  const size_t e = message.find('\n', h + 1);
  const std::string line = message.substr(h + 1, e == std::string::npos ? std::string::npos : e - h - 1);
  const size_t t = line.find("tag=");
  if (t == std::string::npos) return {};
  const size_t end = line.find_first_of(";> \r\n", t + 4);
  return line.substr(t + 4, end == std::string::npos ? std::string::npos : end - t - 4);
}

SippPeer::SippPeer(const std::string& scenarioFile, const std::vector<std::string>& args, int calls, int timeoutSec) {
  bool tcp = false;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-t" && args[i + 1].rfind("t", 0) == 0) tcp = true;
  // Another process may take the port between our check and sipp's bind:
  // sipp then ends at once and is started again on another port.
  for (int attempt = 0; attempt < 4; ++attempt)
    if (start(scenarioFile, args, calls, timeoutSec, tcp)) return;
}

bool SippPeer::start(const std::string& scenarioFile, const std::vector<std::string>& args, int calls,
                     int timeoutSec, bool tcp) {
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  dir_ = makeTempDir("sipp-peer");
  port_ = freePort();
  status_ = -1;
  std::vector<std::string> argv = {"/usr/bin/sipp",   "-sf",           scenarioFile,
                                   "-i",              "127.0.0.1",     "-p",
                                   std::to_string(port_), "-m",        std::to_string(calls),
                                   "-timeout",        std::to_string(timeoutSec) + "s",
                                   "-timeout_error",  "-trace_msg",    "-message_file",
                                   dir_ + "/msg.log", "-trace_logs",   "-log_file",
                                   dir_ + "/log.log", "-trace_err",    "-error_file",
                                   dir_ + "/err.log", "-nostdin",      "-max_recv_loops", "1000"};
  for (const auto& a : args) argv.push_back(a);
  // Everything the child needs is made here: the test process has threads
  // (the engine's, the sanitizer's), and one of them may hold the allocator's
  // lock at the fork, so the child may not allocate before exec.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = {"TERM=dumb"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    if (getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (listening(pid_, port_, tcp)) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {  // ended before it listened
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;  // still running: let the test see what it does
}

SippPeer::~SippPeer() {
  if (status_ < 0) endChild(pid_, 0);
  if (!dir_.empty() && dir_ != "/tmp" && !getenv("SIPSTACK_KEEP_LOGS")) std::filesystem::remove_all(dir_);
}

std::string SippPeer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

int SippPeer::wait(int timeoutMs) {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return 127;  // it never started
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string SippPeer::messages() const { return readFile(dir_ + "/msg.log"); }
std::string SippPeer::logs() const { return readFile(dir_ + "/log.log") + readFile(dir_ + "/err.log"); }

std::string SippPeer::message(const std::string& startLine) const { return traceMessage(messages(), startLine); }

bool SippPeer::waitForMessage(const std::string& startLine, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (message(startLine).empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string SippPeer::tag(const std::string& startLine, const std::string& header) const {
  return tagIn(message(startLine), header);
}

}  // namespace sipstack::testing
