// An ALSA configuration for tests: PCMs backed by files and the null
// plugin, with hints, so that listing, capture and playback run without
// sound hardware. ALSA_CONFIG_PATH points at it while it lives.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sipstack::testing {

class AlsaTestConfig {
 public:
  // micRaw: 16-bit mono samples the "mic" PCM delivers (raw, native endian).
  explicit AlsaTestConfig(const std::vector<int16_t>& micRaw, bool withDevices = true) {
    char tmpl[] = "/tmp/sipstack-alsa-XXXXXX";
    dir_ = mkdtemp(tmpl);
    {
      std::ofstream mic(dir_ + "/mic.raw", std::ios::binary);
      mic.write(reinterpret_cast<const char*>(micRaw.data()), static_cast<std::streamsize>(micRaw.size() * 2));
    }
    std::ofstream conf(dir_ + "/asound.conf");
    if (withDevices) {
      conf << "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"mic\"\n"
              "  hint { show on description \"Test default\" } }\n"
              "pcm.speaker { type file slave.pcm \"nullsink\" file \"" << played() << "\" format \"raw\"\n"
              "  hint { show on description \"Test speaker\" } }\n"
              "pcm.mic { type file slave.pcm \"nullsink\" file \"/dev/null\" infile \"" << dir_ << "/mic.raw\" format \"raw\"\n"
              "  hint { show on description \"Test microphone\" } }\n"
              "pcm.brokenmic { type file slave.pcm \"nullsink\" file \"/dev/null\" infile \"" << dir_ << "/missing/mic.raw\" format \"raw\"\n"
              "  hint { show on description \"Missing card\" } }\n";
    }
    conf << "pcm.nullsink { type null }\n"
            "pcm.null { type null hint { show on description \"Discard all samples\" } }\n"
            "pcm.surround40 { type null hint { show on description \"4.0 surround\" } }\n"
            "ctl.!default { type hw card 77 }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    snd_config_update_free_global();  // a new configuration for this process
  }
  ~AlsaTestConfig() {
    unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    std::filesystem::remove_all(dir_);
  }
  std::string played() const { return dir_ + "/played.raw"; }
  std::vector<int16_t> playedSamples() const {
    std::ifstream in(played(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace sipstack::testing
