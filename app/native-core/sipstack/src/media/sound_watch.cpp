#include "media/sound_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "media/alsa_device.h"

namespace sipstack::media {

namespace {

// Entries made, removed or renamed in a folder (only these: a busy folder
// such as /dev sees its other files written all the time).
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// What happens to a watched file or folder itself, and for a folder to
// everything in it.
constexpr uint32_t kContentEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF |
    IN_MOVE_SELF;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drops trailing slashes (but keeps "/").
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

SoundWatch::SoundWatch() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int err = errno;
    ::close(inotify_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  arm();
}

SoundWatch::~SoundWatch() {
  ::close(inotify_);
  ::close(wakeFd_);
}

void SoundWatch::arm() {
  for (const auto& [wd, folder] : folders_) (void)::inotify_rm_watch(inotify_, wd);
  folders_.clear();
  drain();  // what the removal reported, and anything older: a pass follows anyway
  // name empty: every event of the watched path counts; else only events
  // about that entry of the folder.
  auto watch = [&](const std::string& path, uint32_t mask, const std::string& name) {
    const int wd = ::inotify_add_watch(inotify_, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return;  // gone meanwhile, or not ours to watch
    Folder& f = folders_[wd];
    if (name.empty())
      f.anyName = true;
    else
      f.names.insert(name);
  };
  for (const std::string& raw : soundStatePaths()) {
    const std::string path = trimmed(raw);
    if (path.empty() || path[0] != '/' || path == "/") continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) watch(path, kContentEvents, "");  // written, its permissions, its entries
    // The entry itself made, removed or replaced, seen from the nearest
    // folder that exists.
    std::string entry = path;
    std::string dir = parentOf(path);
    while (dir != "/" && !isDir(dir)) {
      entry = dir;
      dir = parentOf(dir);
    }
    watch(dir, kEntryEvents, nameOf(entry));
  }
}

bool SoundWatch::drain() {
  alignas(struct inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        changed = true;  // lost events, or a watched folder went away
        continue;
      }
      auto it = folders_.find(ev->wd);
      if (it == folders_.end()) continue;
      if (it->second.anyName || (ev->len > 0 && it->second.names.count(ev->name) > 0)) changed = true;
    }
  }
  return changed;
}

bool SoundWatch::wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, wait);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (fds[1].revents) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
      return false;
    }
    if (fds[0].revents && drain()) {
      arm();
      return true;
    }
    // Only other entries of a watched folder changed: wait on.
  }
}

void SoundWatch::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace sipstack::media
