// Whether a TCP port on this machine is listened on by a given process
// (Linux: the listening socket's inode in /proc/net/tcp and tcp6 against
// the process's open files). The host gives a page's secrets only to the
// backend process it started, never to whatever else took the port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

// Inodes of the sockets that listen on `port` in a /proc/net/tcp or tcp6
// text (any local address).
std::vector<unsigned long> listeningInodes(const std::string& procNetTcp, int port);

// True when process `pid` holds a socket that listens on `port`. False for
// pid 0, a process that is gone and a port nobody or somebody else listens on.
bool processListensOn(pid_t pid, int port, const std::string& procRoot = "/proc");

}  // namespace host
