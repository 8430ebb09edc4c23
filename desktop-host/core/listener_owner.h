// Which process takes TCP connections to 127.0.0.1 on a given port (Linux:
// the listening sockets in /proc/net/tcp and tcp6 against the process's open
// files). The host gives a page's secrets only to the backend process it
// started, never to whatever else took the port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

// A listening socket that takes connections to 127.0.0.1 on its port.
struct LoopbackListener {
  unsigned long inode = 0;
  // Bound to 127.0.0.1 itself (also as ::ffff:127.0.0.1); otherwise to the
  // wildcard address (0.0.0.0 or ::). The kernel hands a connection to a
  // socket bound to the address itself before a wildcard one.
  bool exact = false;
};

// The sockets of a /proc/net/tcp or tcp6 text that listen on `port` and take
// connections to 127.0.0.1. One on another address (::1 included) does not.
std::vector<LoopbackListener> loopbackListeners(const std::string& procNetTcp, int port);

enum class PortHolder {
  Process,  // the process given
  Other,    // another process (or one this process may not look into)
  Nobody,
};

// Who takes connections to 127.0.0.1:`port`: `pid` when it holds every
// socket of the kind that gets them (the exact ones when there are any,
// else the wildcard ones); pid 0 holds nothing.
PortHolder loopbackPortHolder(pid_t pid, int port, const std::string& procRoot = "/proc");

// True when loopbackPortHolder gives Process.
bool processListensOn(pid_t pid, int port, const std::string& procRoot = "/proc");

}  // namespace host
