// Notices, without polling, that the sound device list may have changed:
// inotify on what the device probe depends on (soundStatePaths: the sound
// device nodes, ALSA's configuration, a sound server's sockets). A path that
// does not exist yet is watched through its nearest existing folder, for the
// name that leads to it, so that a folder or socket made later (a card's
// first node, a sound server started after us) is noticed too; the watches
// are set up again after every change.
//
// Threads: wait() on one thread at a time; wake() from any thread.
#pragma once

#include <map>
#include <set>
#include <string>

namespace sipstack::media {

class SoundWatch {
 public:
  // Throws std::system_error when inotify or the wake-up descriptor cannot be made.
  SoundWatch();
  ~SoundWatch();
  SoundWatch(const SoundWatch&) = delete;
  SoundWatch& operator=(const SoundWatch&) = delete;

  // Waits up to timeoutMs (negative: without limit) for a change of a
  // watched path or for wake(); true when a change was seen (the watches
  // are then set up again, for what exists now).
  bool wait(int timeoutMs);
  // Ends a wait() under way, or the next one, at once.
  void wake();

 private:
  // What counts of a watched path's events.
  struct Folder {
    bool anyName = false;         // every event (the path itself is watched)
    std::set<std::string> names;  // else only those about these entries
  };
  void arm();
  // Reads what inotify has; true when a watched entry changed.
  bool drain();

  int inotify_ = -1;
  int wakeFd_ = -1;
  std::map<int, Folder> folders_;  // watch descriptor -> what counts
};

}  // namespace sipstack::media
