/*
 * Runs a Kamailio registrar and proxy under timeout(1) in a temporary folder, with a generated
 * configuration that takes the test's own script in its REGISTER branch. start() writes the
 * configuration, forks, and probes the port with OPTIONS until something answers or the child
 * exits. stop() ends the child, and the destructor then removes the folder. The folder also holds
 * the log that log() reads, so log() must be called while the object exists.
 */
#include "kamailio_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "sip_text.h"
#include "sipp_peer.h"

namespace sipstack::testing {

namespace {

// registerScript runs before save(), so it can hold a REGISTER back, or end it with exit so that
// nothing is stored. Two workers serve the socket, so one can sleep in the script while the other
// takes the next request; the shared variable "registers" starts at 0 and is seen by both.
std::string config(int port, const std::string& registerScript) {
  return "#!KAMAILIO\n"
         "debug=2\n"
         "log_stderror=yes\n"
         "fork=yes\n"
         "children=2\n"
         "auto_aliases=no\n"
         "disable_tcp=yes\n"
         "listen=udp:127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
         "loadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\n"
         "loadmodule \"maxfwd.so\"\n"
         "loadmodule \"textops.so\"\n"
         "loadmodule \"siputils.so\"\n"
         "loadmodule \"usrloc.so\"\n"
         "loadmodule \"registrar.so\"\n"
         "loadmodule \"cfgutils.so\"\n"
         "loadmodule \"xlog.so\"\n"
         "modparam(\"pv\", \"shvset\", \"registers=i:0\")\n"
         "request_route {\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "  if (is_method(\"REGISTER\")) {\n" +
         registerScript +
         "\n"
         "    save(\"location\");\n"
         "    xlog(\"L_NOTICE\", \"REGISTER $ci $cs $ct saved=$rc\\n\");\n"
         "    exit;\n"
         "  }\n"
         "  if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
         "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
         "  t_relay();\n"
         "}\n";
}

// Whether something on 127.0.0.1:port answers an OPTIONS within timeoutMs.
bool answers(int port, int timeoutMs) {
  // Each probe has its own socket, so a late answer to an earlier one is not taken for this one's.
  int selfPort = 0;
  const int fd = siptext::bindLoopbackUdp(&selfPort);
  if (fd < 0) return false;
  const std::string self = "127.0.0.1:" + std::to_string(selfPort);
  const std::string probe = "OPTIONS sip:probe@127.0.0.1:" + std::to_string(port) +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                            ";branch=z9hG4bK-probe\r\nMax-Forwards: 70\r\nTo: <sip:probe@127.0.0.1>\r\nFrom: <sip:t@" +
                            self + ">;tag=probe\r\nCall-ID: probe-" + self +
                            "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  siptext::sendTo(fd, probe, "127.0.0.1", port);
  pollfd p{fd, POLLIN, 0};
  char buf[2048];
  // Any status will do: with nobody registered the routing script answers 404, which proves that
  // it runs. When nothing listens, poll() waits out the timeout, which also paces the loop in
  // start().
  const bool ok = poll(&p, 1, timeoutMs) == 1 && recv(fd, buf, sizeof(buf), 0) > 8 && std::string(buf, 8) == "SIP/2.0 ";
  close(fd);
  return ok;
}

}  // namespace

bool KamailioProcess::start(const std::string& registerScript, int lifetimeSec) {
  dir_ = makeTempDir("kamailio");
  port_ = freePort();
  {
    // The inner scope closes the file, and so flushes it, before Kamailio is started to read it.
    std::ofstream cfg(dir_ + "/kamailio.cfg");
    cfg << config(port_, registerScript);
  }
  // Made before the fork: the child of a process with threads may not
  // allocate before exec (another thread may hold the allocator's lock).
  const std::string log = dir_ + "/kamailio.log";
  const std::string cfgPath = dir_ + "/kamailio.cfg";
  const std::string pidPath = dir_ + "/kamailio.pid";
  // argv keeps only pointers into these strings, so they must be named variables that live until
  // the exec. timeout sends SIGTERM after lifetimeSec and SIGKILL 3 s later, which bounds the run
  // even if the test hangs.
  const std::string lifetime = std::to_string(lifetimeSec);
  std::vector<const char*> argv = {"timeout", "-k", "3", lifetime.c_str(), "kamailio", "-DD", "-E", "-m", "32",
                                   "-M",      "8",  "-f", cfgPath.c_str(), "-Y",       dir_.c_str(), "-w",
                                   dir_.c_str(), "-P", pidPath.c_str(), nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    // Linux ties this signal to the thread that forked, so the thread calling start() must live as
    // long as Kamailio is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // timeout(1) passes it on to Kamailio, which ends its workers
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    execvp("timeout", const_cast<char* const*>(argv.data()));
    // Reached only when the exec failed. _exit() skips the exit handlers and stdio buffers
    // inherited from the test.
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    // Notices an early exit, such as a refused configuration, without using up the 20 s. The child
    // is reaped by this call, so pid_ is cleared to keep stop() from signalling a number the
    // system may reuse.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (answers(port_, 200)) return true;
  }
  // After a timeout the child may still be running; pid_ is kept so that stop() can end it.
  return false;
}

KamailioProcess::~KamailioProcess() {
  // Must come before the removal, as Kamailio has its log and runtime files in the folder. The
  // error_code overload reports a failed removal without throwing from the destructor.
  stop();
  std::error_code ec;
  if (!dir_.empty() && !getenv("SIPSTACK_KEEP_LOGS")) std::filesystem::remove_all(dir_, ec);
}

void KamailioProcess::stop() {
  // The 5 s exceed the 3 s after which timeout(1) kills a Kamailio that ignores SIGTERM, so
  // timeout can finish that before it is killed itself.
  endChild(pid_, 5000);
  pid_ = -1;
}

std::string KamailioProcess::log() const { return readFile(dir_ + "/kamailio.log"); }

}  // namespace sipstack::testing
