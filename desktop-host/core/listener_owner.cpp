#include "listener_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace host {
namespace {

const char* const kListenState = "0A";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<unsigned long> listeningInodes(const std::string& procNetTcp, int port) {
  std::vector<unsigned long> inodes;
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
    long localPort = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || localPort != port) continue;
    unsigned long number = std::strtoul(inode.c_str(), &end, 10);
    if (*end == '\0' && number != 0) inodes.push_back(number);
  }
  return inodes;
}

bool processListensOn(pid_t pid, int port, const std::string& procRoot) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  std::vector<unsigned long> inodes = listeningInodes(readText(procRoot + "/net/tcp"), port);
  std::vector<unsigned long> v6 = listeningInodes(readText(procRoot + "/net/tcp6"), port);
  inodes.insert(inodes.end(), v6.begin(), v6.end());
  if (inodes.empty()) return false;
  std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace host
