// Kamailio (Debian package `kamailio`) as a registrar and proxy for tests, on
// a free UDP port of 127.0.0.1: bindings in memory (usrloc, registrar), no
// authentication; every other request goes to the binding of its
// Request-URI's user (lookup, tm), else it is answered 404. Two worker
// processes, so a REGISTER held up in one does not hold up the next.
//
// The test gives script lines that run for each REGISTER before it is saved
// (e.g. a delay for the first one). Each REGISTER handled writes a line
// "REGISTER <Call-ID> <CSeq number> <Contact> saved=<1 or negative>" to the
// log. Started through timeout(1), so that it ends by itself after
// lifetimeSec even when the test process dies; stop() or the destructor end
// it (SIGTERM, SIGKILL after 3 s). The destructor removes its folder (kept
// with SIPSTACK_KEEP_LOGS set).
#pragma once

#include <sys/types.h>

#include <string>

namespace sipstack::testing {

class KamailioProcess {
 public:
  KamailioProcess() = default;
  ~KamailioProcess();
  KamailioProcess(const KamailioProcess&) = delete;
  KamailioProcess& operator=(const KamailioProcess&) = delete;

  // Writes the configuration and starts Kamailio; true once it answers an
  // OPTIONS (bounded: 20 s).
  bool start(const std::string& registerScript, int lifetimeSec = 120);
  void stop();

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // What Kamailio wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace sipstack::testing
