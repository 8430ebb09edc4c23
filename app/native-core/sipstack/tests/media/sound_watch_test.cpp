// The watch of the sound devices' state: what the device probe depends on
// (ALSA's configuration files, a sound server's sockets) changing wakes it;
// other files beside them do not; wake() ends a wait at once. Real inotify
// on a temporary folder named by the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/sound_watch.h"

namespace sipstack::media {
namespace {

namespace fs = std::filesystem;

// Points the environment the probe reads at a temporary folder.
class SoundWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sipstack-soundwatch-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/alsa");
    write(dir_ + "/alsa/asound.conf", "pcm.nullsink { type null }\n");
    save("ALSA_CONFIG_PATH", dir_ + "/alsa/asound.conf");
    save("XDG_RUNTIME_DIR", dir_ + "/run");  // made later, as by a session starting
    save("HOME", dir_ + "/home");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.first)
        setenv(name.c_str(), value.second.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, std::make_pair(old != nullptr, old ? std::string(old) : std::string()));
    setenv(name.c_str(), value.c_str(), 1);
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string dir_;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// Generous bounds: the machine may be loaded; a wait that sees its change
// returns long before them.
constexpr int kChangeMs = 5000;
constexpr int kQuietMs = 300;

TEST_F(SoundWatchTest, ChangesOfWhatTheProbeReadsWakeItOthersDoNot) {
  SoundWatch watch;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> act;
    bool wakes;
  };
  const Case cases[] = {
      {"the configuration rewritten", [](const std::string& d) { write(d + "/alsa/asound.conf", "# changed\n"); }, true},
      {"another file beside it", [](const std::string& d) { write(d + "/alsa/notes.txt", "x"); }, false},
      {"the configuration's time stamp", [](const std::string& d) {
         const timespec later[2] = {{std::time(nullptr) + 100, 0}, {std::time(nullptr) + 100, 0}};
         utimensat(AT_FDCWD, (d + "/alsa/asound.conf").c_str(), later, 0);
       }, true},
      {"an unrelated folder made where the runtime folder is expected",
       [](const std::string& d) { fs::create_directories(d + "/other"); }, false},
      // The runtime folder, then the sound server's folder and socket appear
      // one after another: each step is seen through the nearest folder.
      {"the runtime folder made", [](const std::string& d) { fs::create_directories(d + "/run"); }, true},
      {"the sound server's folder made", [](const std::string& d) { fs::create_directories(d + "/run/pulse"); }, true},
      {"something else in it", [](const std::string& d) { write(d + "/run/pulse/pid", "1"); }, false},
      {"the sound server's socket made", [](const std::string& d) { write(d + "/run/pulse/native", ""); }, true},
      {"the home folder made (the user's ALSA files lie below it)",
       [](const std::string& d) { fs::create_directories(d + "/home"); }, true},
      {"the user's ALSA file written", [](const std::string& d) { write(d + "/home/.asoundrc", "# mine\n"); }, true},
      {"the configuration removed", [](const std::string& d) { fs::remove(d + "/alsa/asound.conf"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(dir_);
    EXPECT_EQ(watch.wait(c.wakes ? kChangeMs : kQuietMs), c.wakes);
  }
}

TEST_F(SoundWatchTest, WakeEndsAWaitWithoutLimit) {
  SoundWatch watch;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch.wake();
  });
  EXPECT_FALSE(watch.wait(-1));
  waker.join();
  watch.wake();  // before the wait: that wait ends at once
  EXPECT_FALSE(watch.wait(-1));
}

}  // namespace
}  // namespace sipstack::media
