// Whether the backend of the current start takes the connections to
// 127.0.0.1 on a port, settled once per backend start: by the backend's own
// word (the listeners marker it writes once its listeners have settled) or,
// for a backend that writes none, by the end of the first search. Later
// windows of the same backend then get their answer at once instead of
// searching again.
// Not thread-safe: one thread (the host's UI thread) uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

#include "listener_owner.h"

namespace host {

// A search for the backend's listener: up to kPortLooks looks, the first at
// once and then one every kPortLookInterval (the backend may still be starting).
constexpr int kPortLooks = 76;
constexpr std::chrono::milliseconds kPortLookInterval{200};

// The ports that backend `pid` lists in the text of its listeners marker
// (first line its process id, then "<port> <outcome>" a line), whatever the
// outcome; empty when the text is another process's or not of that form.
std::set<int> portsSettledByBackend(const std::string& markerText, pid_t pid);

class BackendPorts {
 public:
  // `listenersMarker`: the path of the backend's listeners marker.
  explicit BackendPorts(std::string listenersMarker, std::string procRoot = "/proc");

  struct Answer {
    PortHolder holder;
    // No later look for the same backend would answer otherwise: the backend
    // holds the port, or it said what became of its listener there, or a
    // search for it ran to its end without finding the backend.
    bool settled;
  };

  // One look at who takes the connections to 127.0.0.1:`port` for the
  // backend `pid` (0: none runs now, which settles nothing). A new pid
  // forgets what was settled for the one before.
  Answer look(pid_t pid, int port);

  // A search for `port` of backend `pid` ran to its end: later looks for
  // that backend are settled with whatever they find.
  void searchEnded(pid_t pid, int port);

 private:
  void forBackend(pid_t pid);

  const std::string listenersMarker_;
  const std::string procRoot_;
  pid_t backend_ = 0;              // the backend the searched ports are of
  std::set<int> searched_;         // ports whose search ran to its end for backend_
};

}  // namespace host
