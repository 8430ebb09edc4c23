// An ALSA configuration for tests: PCMs backed by files and the null
// plugin, with hints, so that listing, capture and playback run without
// sound hardware. ALSA_CONFIG_PATH points at it while it lives.
//
// Listed PCMs: "default" and "headset" (both directions), "mic" (capture
// only), "speaker" (playback only), "brokenmic" (a file PCM that opens both
// ways; its capture file lives in card/ of the test folder: remove that
// folder and its capture fails to open). FifoMic adds one whose reads hang.
#pragma once

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sipstack::testing {

class AlsaTestConfig {
 public:
  // micRaw: 16-bit mono samples the "mic" PCM delivers (raw, native endian).
  explicit AlsaTestConfig(const std::vector<int16_t>& micRaw, bool withDevices = true) {
    char tmpl[] = "/tmp/sipstack-alsa-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/card");
    for (const char* file : {"/mic.raw", "/card/mic.raw"}) {
      std::ofstream mic(dir_ + file, std::ios::binary);
      mic.write(reinterpret_cast<const char*>(micRaw.data()), static_cast<std::streamsize>(micRaw.size() * 2));
    }
    if (withDevices) {
      pcms_ = {
          {"default", "type asym playback.pcm \"speaker\" capture.pcm \"mic\"\n  hint { show on description \"Test default\" }"},
          {"speakerfile", "type file slave.pcm \"nullsink\" file \"" + played() + "\" format \"raw\""},
          {"speaker", "type asym playback.pcm \"speakerfile\"\n  hint { show on description \"Test speaker\" }"},
          {"micfile", "type file slave.pcm \"nullsink\" file \"/dev/null\" infile \"" + dir_ +
                          "/mic.raw\" format \"raw\""},
          {"mic", "type asym capture.pcm \"micfile\"\n  hint { show on description \"Test microphone\" }"},
          {"brokenmic", "type file slave.pcm \"nullsink\" file \"/dev/null\" infile \"" + dir_ +
                            "/card/mic.raw\" format \"raw\"\n  hint { show on description \"Unplugged card\" }"},
          {"headset", "type asym playback.pcm \"speaker\" capture.pcm \"mic\"\n  hint { show on description \"Headset\" }"},
      };
    }
    rewrite({});
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    snd_config_update_free_global();  // a new configuration for this process
  }
  ~AlsaTestConfig() {
    unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    std::filesystem::remove_all(dir_);
  }

  // Writes the configuration again, leaving out the named PCMs, as when a
  // card is unplugged or plugged back in. The file gets a later time stamp
  // each time, so that ALSA reads it again.
  void rewrite(const std::vector<std::string>& without) {
    const std::string path = dir_ + "/asound.conf";
    {
      std::ofstream conf(path);
      for (const auto& [name, body] : pcms_) {
        if (std::find(without.begin(), without.end(), name) != without.end()) continue;
        conf << "pcm." << (name == "default" ? "!" : "") << name << " { " << body << " }\n";
      }
      conf << "pcm.nullsink { type null }\n"
              "pcm.null { type null hint { show on description \"Discard all samples\" } }\n"
              "pcm.surround40 { type null hint { show on description \"4.0 surround\" } }\n"
              "ctl.!default { type hw card 77 }\n";
    }
    const timespec later[2] = {{std::time(nullptr) + ++writes_, 0}, {std::time(nullptr) + writes_, 0}};
    utimensat(AT_FDCWD, path.c_str(), later, 0);
  }

  // Adds a PCM (`body` as in an ALSA configuration) and writes the
  // configuration again.
  void addPcm(const std::string& name, const std::string& body) {
    pcms_.emplace_back(name, body);
    rewrite({});
  }

  std::string played() const { return dir_ + "/played.raw"; }
  std::vector<int16_t> playedSamples() const {
    std::ifstream in(played(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);  // none yet: no copy from null
    return out;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> pcms_;
  int writes_ = 0;
};

// A listed PCM `name` whose capture reads a FIFO that this object writes:
// while it writes nothing, a read of the device blocks, as on a hung or
// pulled headset. Its end (the writing side closed) lets a blocked read
// return at once, and every later one. Made before the device list is read
// again: listing opens the FIFO too, which needs a writer.
class FifoMic {
 public:
  FifoMic(AlsaTestConfig& alsa, const std::string& name) : path_(alsa.dir() + "/" + name + ".fifo") {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    // Read and write: the device's open for reading does not wait for us.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open fifo");
    alsa.addPcm(name, "type file slave.pcm \"nullsink\" file \"/dev/null\" infile \"" + path_ +
                          "\" format \"raw\"\n  hint { show on description \"Hung headset\" }");
  }
  ~FifoMic() { end(); }
  FifoMic(const FifoMic&) = delete;
  FifoMic& operator=(const FifoMic&) = delete;

  // Samples for the device's reads (16-bit mono, native endian).
  void feed(const std::vector<int16_t>& samples) {
    const ssize_t n = write(fd_, samples.data(), samples.size() * 2);
    if (n != static_cast<ssize_t>(samples.size() * 2)) throw std::system_error(errno, std::generic_category(), "feed");
  }
  void end() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Descriptors of this process, other than our writing one, open on the
  // FIFO: the device's while it is open.
  int readers() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target == path_ && entry.path().filename() != std::to_string(fd_)) ++n;
    }
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace sipstack::testing
