#include "backend_ports.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "file_locations.h"

namespace host {
namespace {

// The marker is a few short lines; more is not the backend's.
constexpr size_t kMaxMarker = 4096;

// The first kMaxMarker bytes of `path` (a regular file; a link is not followed).
std::string readSmallFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return text;
  char buffer[kMaxMarker];
  size_t done = readFully(fd, buffer, sizeof buffer);
  ::close(fd);
  text.assign(buffer, done);
  return text;
}

// A decimal number of 1 to `digits` digits, the whole of `text`.
bool parseNumber(const std::string& text, size_t digits, long& value) {
  if (text.empty() || text.size() > digits) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::set<int> portsSettledByBackend(const std::string& markerText, pid_t pid) {
  std::set<int> ports;
  if (pid <= 0 || markerText.size() >= kMaxMarker) return ports;
  std::istringstream lines(markerText);
  std::string line;
  long value = 0;
  if (!std::getline(lines, line) || !parseNumber(line, 10, value) || value != pid) return ports;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos || blank + 1 == line.size()) return {};
    if (!parseNumber(line.substr(0, blank), 5, value) || value <= 0 || value > 65535) return {};
    ports.insert(static_cast<int>(value));
  }
  return ports;
}

BackendPorts::BackendPorts(std::string listenersMarker, std::string procRoot)
    : listenersMarker_(std::move(listenersMarker)), procRoot_(std::move(procRoot)) {}

void BackendPorts::forBackend(pid_t pid) {
  if (pid == backend_) return;
  backend_ = pid;
  searched_.clear();
}

BackendPorts::Answer BackendPorts::look(pid_t pid, int port) {
  PortHolder holder = loopbackPortHolder(pid, port, procRoot_);
  if (pid <= 0) return Answer{holder, false};
  forBackend(pid);
  if (holder == PortHolder::Process) return Answer{holder, true};
  // The backend does not try again once it has failed to take a port, nor
  // lets go of one it holds: what it said of a port stands for this start.
  if (portsSettledByBackend(readSmallFile(listenersMarker_), pid).count(port) != 0) return Answer{holder, true};
  return Answer{holder, searched_.count(port) != 0};
}

void BackendPorts::searchEnded(pid_t pid, int port) {
  if (pid <= 0) return;
  forBackend(pid);
  searched_.insert(port);
}

}  // namespace host
