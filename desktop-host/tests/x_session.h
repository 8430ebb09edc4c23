// An X display of its own for tests of the real windows: Xvfb on a free
// display number with openbox as window manager, whose bottom margin stands
// for a task bar. Commands (xprop, xdotool, wmctrl) run against it.
#pragma once

#include <fcntl.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "window_geometry.h"

extern char** environ;

namespace host::test {

// A child process started with `argv` and extra environment values; killed
// (its process group) when the object goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  Child(const Child&) = delete;
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = other.pid_;
    exitCode_ = other.exitCode_;
    other.pid_ = 0;
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the exit; its code, -1 while it runs.
  int waitExit(std::chrono::milliseconds timeout) {
    waitUntil([&] { return reaped(); }, timeout);
    return exitCode_;
  }
  bool running() { return pid_ > 0 && !reaped(); }
  // Asks the process to end (SIGTERM, so that it can clean up after
  // itself), then kills what is left after `grace`.
  void terminate(std::chrono::milliseconds grace) {
    if (pid_ > 0 && !reaped()) {
      ::kill(pid_, SIGTERM);
      waitExit(grace);
    }
    stop();
  }
  void stop() {
    if (pid_ > 0 && !reaped()) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = 0;
  }

 private:
  bool reaped() {
    if (exitCode_ != -1 || pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(-pid_, SIGKILL);  // what the child left in its group
    return true;
  }
  pid_t pid_ = 0;
  int exitCode_ = -1;
};

class XSession {
 public:
  static constexpr int kWidth = 1366, kHeight = 768, kTaskBar = 40;

  XSession() = default;
  XSession(const XSession&) = delete;
  // Xvfb ends by SIGTERM, which removes its lock file and socket.
  ~XSession() {
    wm_.stop();
    xvfb_.terminate(5s);
  }

  // Starts Xvfb and openbox; false (with `error`) when either does not come up in time.
  bool start(const std::string& folder, std::string& error) {
    // Xvfb takes the display number itself (its lock file is made atomically
    // and a stale one is replaced) and reports it once it listens: a number
    // taken by another test meanwhile makes it end, and the next one is tried.
    // The server never resets when its last client leaves (-noreset): a
    // client connecting during a reset (the window manager right after the
    // check below) is turned away.
    // A server that reports a number another test's server has just left,
    // while that one still removes its sockets, can end up with none that a
    // client reaches: the display is tried once before it is taken. Each
    // process starts at a number of its own, so that tests starting together
    // rarely meet on one.
    const int first = 70 + static_cast<int>(::getpid() % 100);
    for (int i = 0; i < 130 && display_.empty(); ++i) {
      const int n = 70 + (first - 70 + i) % 130;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) break;
      ::fcntl(fds[1], F_SETFD, 0);  // the write end goes to Xvfb
      xvfb_ = Child({"Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp", "-noreset"},
                    {});
      ::close(fds[1]);
      std::string reported;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (reported.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[16];
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;  // it ended without a display
        reported.append(buffer, static_cast<size_t>(got));
      }
      ::close(fds[0]);
      if (reported == std::to_string(n) + "\n" && xvfb_.running() &&
          sh("xprop -display :" + std::to_string(n) + " -root >/dev/null && echo reached") == "reached\n") {
        display_ = ":" + std::to_string(n);
      } else {
        xvfb_.stop();
      }
    }
    if (display_.empty()) {
      error = "Xvfb did not start";
      return false;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
    home_ = folder + "/wm-home";
    writeFile(home_ + "/.config/openbox/rc.xml",
              "<?xml version=\"1.0\"?><openbox_config xmlns=\"http://openbox.org/3.4/rc\"><margins><top>0</top>"
              "<bottom>" + std::to_string(kTaskBar) + "</bottom><left>0</left><right>0</right></margins>"
              "</openbox_config>\n");
    wm_ = Child({"openbox"}, {{"HOME", home_}, {"DISPLAY", display_}});
    // On a loaded machine openbox may take many seconds to come up.
    if (!waitUntil([&] { return sh("xprop -root _NET_WORKAREA").find("728") != std::string::npos; }, 30s)) {
      error = "openbox did not announce its work area";
      return false;
    }
    return true;
  }
  const std::string& display() const { return display_; }
  // Ends the display server (and with it the window manager): every program
  // on the display loses its connection.
  void stopDisplay() {
    xvfb_.terminate(5s);
    wm_.stop();
  }

  // Output of a shell command run against this display, after at most 20 s
  // (`xdotool ... --sync` waits for ever for a window that never gets there).
  static std::string sh(const std::string& command) {
    std::string quoted;
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string out;
    if (FILE* p = ::popen(("timeout 20 sh -c '" + quoted + "' 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }
  // X id of the first visible window whose title is exactly `title`, 0 when none.
  static unsigned long window(const std::string& title) {
    std::istringstream ids(sh("xdotool search --onlyvisible --name '^" + title + "$'"));
    unsigned long id = 0;
    ids >> id;
    return id;
  }
  static unsigned long waitWindow(const std::string& title, std::chrono::milliseconds timeout = 20s) {
    unsigned long id = 0;
    waitUntil([&] { return (id = window(title)) != 0; }, timeout);
    return id;
  }
  static std::string property(unsigned long id, const char* name) {
    return sh("xprop -id " + std::to_string(id) + " " + name);
  }
  // Outer rectangle (frame included) of a window.
  static Rect outer(unsigned long id) {
    Rect r;
    std::string info = sh("xwininfo -id " + std::to_string(id));
    auto value = [&](const char* label) {
      size_t at = info.find(label);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + std::strlen(label));
    };
    r.x = value("Absolute upper-left X:");
    r.y = value("Absolute upper-left Y:");
    r.width = value("Width:");
    r.height = value("Height:");
    std::string extents = property(id, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    int left = 0, right = 0, top = 0, bottom = 0;
    size_t eq = extents.find('=');
    if (eq != std::string::npos) std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
    return Rect{r.x - left, r.y - top, r.width + left + right, r.height + top + bottom};
  }
  // Inner rectangle (the client area, without the frame) of a window.
  static Rect inner(unsigned long id) {
    std::string info = sh("xwininfo -id " + std::to_string(id));
    auto value = [&](const char* label) {
      size_t at = info.find(label);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + std::strlen(label));
    };
    return Rect{value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")};
  }
  // The colour (0xRRGGBB) of one screen pixel; -1 when it cannot be read.
  static long pixel(int x, int y) {
    static bool ready = gdk_init_check(nullptr, nullptr);
    if (!ready || x < 0 || y < 0 || x >= kWidth || y >= kHeight) return -1;
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!p) return -1;
    const guchar* rgb = gdk_pixbuf_get_pixels(p);
    long colour = (long{rgb[0]} << 16) | (long{rgb[1]} << 8) | rgb[2];
    g_object_unref(p);
    return colour;
  }
  // Writes the screen's part under `area` as a PNG file.
  static bool screenshot(const Rect& area, const std::string& path) {
    static bool ready = gdk_init_check(nullptr, nullptr);
    if (!ready) return false;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, std::max(0, area.x), std::max(0, area.y),
                                                 std::min(area.width, kWidth), std::min(area.height, kHeight));
    if (!shot) return false;
    bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return saved;
  }

 private:
  std::string display_, home_;
  Child xvfb_, wm_;
};

}  // namespace host::test
