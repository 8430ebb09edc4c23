// sipp as a test peer on 127.0.0.1, and the small things every test with
// peers needs: free ports, temporary folders, reading files back, ending the
// peer processes a test started.
//
// A SippPeer picks a free port itself, returns once sipp listens on it (a
// port taken by someone else in the meantime makes it start again on
// another), is bounded by sipp's own timeout and is killed on destruction.
// Its trace holds every message it sent and received; message() and tag()
// read them back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sipstack::testing {

// A port whose UDP and TCP sockets, and those of the count - 1 ports above
// it, were free a moment ago (even, away from RTP and ephemeral ports). sipp's
// media port (-mp) needs four: audio and video, each with its RTCP. The
// ports stay claimed for this process until it ends, so no other test
// (C++ or Node) picks them while they wait to be bound.
int freePort(int count = 2);
// A new folder under /tmp.
std::string makeTempDir(const std::string& prefix = "sipstack-test");
// The whole text of `path` ("" when it cannot be read).
std::string readFile(const std::string& path);
// Ends `pid`, a child of this process not yet waited for, and reaps it:
// SIGTERM, then SIGKILL when it has not ended after graceMs (graceMs 0:
// SIGKILL at once). Returns within graceMs plus the time SIGKILL takes.
void endChild(pid_t pid, int graceMs);

class SippPeer {
 public:
  // Runs: sipp -sf <scenarioFile> -i 127.0.0.1 -p <free port> -m <calls>
  //   -timeout <timeoutSec>s, tracing messages, logs and errors, then args
  //   (e.g. {"-t", "t1"}, or the address to call: "127.0.0.1:5060").
  // "-t t1" in args makes it a TCP peer (readiness is checked on TCP).
  SippPeer(const std::string& scenarioFile, const std::vector<std::string>& args = {}, int calls = 1,
           int timeoutSec = 15);
  ~SippPeer();
  SippPeer(const SippPeer&) = delete;
  SippPeer& operator=(const SippPeer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string hostPort() const;
  // Waits for sipp to end; its exit code (0: every call succeeded), -1 when
  // it is still running after timeoutMs.
  int wait(int timeoutMs = 15000);

  // Every message sipp sent and received, as traced.
  std::string messages() const;
  // Its <log> actions and errors.
  std::string logs() const;
  // The first traced message whose start line begins with startLine ("" when
  // none), up to the blank line after its headers.
  std::string message(const std::string& startLine) const;
  // Waits (bounded) until such a message is in the trace.
  bool waitForMessage(const std::string& startLine, int timeoutMs = 5000) const;
  // The tag parameter of `header` ("From:", "To:") in that message.
  std::string tag(const std::string& startLine, const std::string& header) const;

 private:
  bool start(const std::string& scenarioFile, const std::vector<std::string>& args, int calls, int timeoutSec,
             bool tcp);

  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string dir_;
};

// The message of `log` (a sipp trace) starting with startLine; see SippPeer.
std::string traceMessage(const std::string& log, const std::string& startLine);
std::string tagIn(const std::string& message, const std::string& header);

}  // namespace sipstack::testing
