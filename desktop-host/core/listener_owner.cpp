/*
 * Finds out who receives loopback connections by joining two views of the proc file system: the
 * socket tables give the inodes listening on a port, and a process's descriptor links give the
 * inodes it holds. loopbackPortHolder reads both tables, picks the kind of socket that gets the
 * connections and compares inodes. Nothing is cached, so each answer describes the moment of the
 * call.
 */
#include "listener_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace host {
namespace {

const char* const kListenState = "0A";
// 127.0.0.1 and the wildcard address as /proc/net/tcp and tcp6 write them
// (each 32-bit word in the machine's byte order, as hexadecimal).
const char* const kLoopback4 = "0100007F";
const char* const kAny4 = "00000000";
const char* const kMappedLoopback6 = "0000000000000000FFFF00000100007F";
const char* const kAny6 = "00000000000000000000000000000000";

// A file that cannot be opened gives empty text, so a system without a tcp6 table simply adds no
// listeners.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Inodes of the sockets among the open files of `pid`.
std::vector<unsigned long> socketInodes(pid_t pid, const std::string& procRoot) {
  std::vector<unsigned long> inodes;
  std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  // A process whose descriptors may not be listed appears to hold no sockets, which makes
  // loopbackPortHolder answer Other rather than Process.
  if (!dir) return inodes;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink writes no terminator; the buffer is passed one byte short to leave room for it.
    target[n] = '\0';
    unsigned long inode = 0;
    // Links of other kinds, such as pipe:[123], do not match and are skipped.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace

std::vector<LoopbackListener> loopbackListeners(const std::string& procNetTcp, int port) {
  std::vector<LoopbackListener> listeners;
  std::istringstream lines(procNetTcp);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    char* end = nullptr;
    // The table writes the port in hexadecimal: 0100007F:1FF5 is port 8181 on 127.0.0.1.
    long localPort = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || localPort != port) continue;
    std::string address = local.substr(0, colon);
    for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool exact = address == kLoopback4 || address == kMappedLoopback6;
    if (!exact && address != kAny4 && address != kAny6) continue;
    unsigned long number = std::strtoul(inode.c_str(), &end, 10);
    if (*end == '\0' && number != 0) listeners.push_back(LoopbackListener{number, exact});
  }
  return listeners;
}

PortHolder loopbackPortHolder(pid_t pid, int port, const std::string& procRoot) {
  if (port <= 0 || port > 65535) return PortHolder::Nobody;
  std::vector<LoopbackListener> listeners = loopbackListeners(readText(procRoot + "/net/tcp"), port);
  std::vector<LoopbackListener> v6 = loopbackListeners(readText(procRoot + "/net/tcp6"), port);
  // Both tables are joined before judging, because an exact socket in one of them outranks a
  // wildcard socket in the other.
  listeners.insert(listeners.end(), v6.begin(), v6.end());
  if (listeners.empty()) return PortHolder::Nobody;
  bool anyExact = std::any_of(listeners.begin(), listeners.end(), [](const auto& l) { return l.exact; });
  std::vector<unsigned long> own = pid > 0 ? socketInodes(pid, procRoot) : std::vector<unsigned long>{};
  for (const auto& l : listeners) {
    if (l.exact != anyExact) continue;  // a wildcard socket gets nothing beside an exact one
    // One foreign socket of the deciding kind is enough for Other, since several sockets can share
    // a port and the kernel may pick any of them. If the process holds the exact socket and
    // another holds a wildcard one, the answer is still Process.
    if (std::find(own.begin(), own.end(), l.inode) == own.end()) return PortHolder::Other;
  }
  return PortHolder::Process;
}

bool processListensOn(pid_t pid, int port, const std::string& procRoot) {
  return pid > 0 && loopbackPortHolder(pid, port, procRoot) == PortHolder::Process;
}

}  // namespace host
