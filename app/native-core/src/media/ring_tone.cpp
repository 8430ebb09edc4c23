/*
 * Checks a custom WAV file and plays either it or a generated tone as the incoming-call ring. A
 * start request first tries the custom player if the settings name one; a rejected file or a stack
 * error there leads on to the tone generator, unless the fallback setting is "silent". Both
 * sources set their level and then connect to the port that the playback callback returns. The
 * active flag is set only once a source is connected, so a failed start leaves the ring stopped
 * and a later start may try again.
 */
#include "media/ring_tone.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>

#include "common/logger.h"
#include "sipstack/error.h"

namespace media {

namespace {

constexpr const char* kComponent = "SipManager";
constexpr uintmax_t kMinWavSize = 64;
constexpr unsigned kToneClockRate = 16000;

common::Logger& logger() { return common::Logger::getInstance(); }

// Assembles the bytes lowest first, whatever the host's byte order: 10 00 00 00 (hex) gives 16.
// Each byte is widened before its shift, so a top byte of 0x80 or more cannot overflow a signed
// int.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

bool validateCustomRingWav(const std::string& path, std::string& reason) {
  namespace fs = std::filesystem;
  if (path.empty()) {
    reason = "customFilePath is empty";
    return false;
  }
  std::error_code ec;
  const fs::path p(path);
  // The error_code overloads report a failing lookup through ec instead of throwing.
  if (!fs::is_regular_file(p, ec) || ec) {
    reason = "file does not exist or is not a regular file";
    return false;
  }
  std::string ext = p.extension().string();
  // Lower-cases A to Z only, independent of the locale, so "RING.WAV" passes the check below.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext != ".wav") {
    reason = "unsupported extension '" + ext + "' (only .wav is supported)";
    return false;
  }
  const uintmax_t size = fs::file_size(p, ec);
  // ec is tested first because file_size returns the largest uintmax_t on failure, which would
  // pass the size test.
  if (ec || size < kMinWavSize) {
    reason = "file too small to be a valid WAV";
    return false;
  }
  // Opened close-on-exec: a program started meanwhile gets no copy.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = "unable to open file for reading";
    return false;
  }
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);  // closes fd
  std::istream in(&file);
  std::array<unsigned char, 12> header{};
  // Bytes 4 to 7 hold the RIFF size and are not compared; a read of fewer than 12 bytes fails here
  // too.
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size()) ||
      std::string(header.begin(), header.begin() + 4) != "RIFF" ||
      std::string(header.begin() + 8, header.end()) != "WAVE") {
    reason = "invalid RIFF/WAVE header";
    return false;
  }
  std::array<unsigned char, 8> chunk{};
  // Walks the chunks until the first "fmt ", which alone decides: bytes 01 00 give tag 1 (PCM) and
  // pass, while another tag leaves the loop for the failure below.
  while (in.read(reinterpret_cast<char*>(chunk.data()), chunk.size())) {
    const std::string id(chunk.begin(), chunk.begin() + 4);
    const uint32_t chunkSize = le32(chunk.data() + 4);
    if (id == "fmt ") {
      unsigned char tag[2];
      if (chunkSize >= 2 && in.read(reinterpret_cast<char*>(tag), 2)) {
        const unsigned formatTag = unsigned{tag[0]} | (unsigned{tag[1]} << 8);
        if (formatTag == 1 || formatTag == 0xFFFE) return true;
      }
      break;
    }
    // Chunks are padded to an even length, so a chunk of 5 bytes is skipped with 6. The sum is
    // done in streamoff, so a size near the 32-bit limit does not wrap. A skip past the end makes
    // the next read fail and ends the loop.
    in.seekg(static_cast<std::streamoff>(chunkSize) + (chunkSize & 1), std::ios::cur);
  }
  reason = "missing PCM 'fmt ' chunk";
  return false;
}

// 40 gives 0.4, 150 gives 1.0 and -5 gives 0.0.
float volumePercentToLevel(int percent) {
  if (percent > 100) percent = 100;
  if (percent < 0) percent = 0;
  return static_cast<float>(percent) / 100.0f;
}

RingTone::RingTone(std::function<sipstack::AudioMedia&()> playbackMedia) : playbackMedia_(std::move(playbackMedia)) {}

RingTone::~RingTone() = default;

void RingTone::startRingTone(const common::SipConfig& config) {
  if (ringActive_ || !config.incomingRingEnabled) return;
  if (config.incomingRingSource == "custom") {
    const std::string& path = config.incomingRingCustomFilePath;
    std::string reason;
    if (validateCustomRingWav(path, reason)) {
      try {
        ringPlayer_ = std::make_unique<sipstack::AudioMediaPlayer>();
        ringPlayer_->createPlayer(path, 0);
        // Set before the connection below, so the ring does not start at another level.
        ringPlayer_->adjustRxLevel(volumePercentToLevel(config.incomingRingVolume));
        ringPlayer_->startTransmit(playbackMedia_());
        ringActive_ = true;
        logger().info(kComponent, "Ring tone started (custom WAV): " + path);
        return;
      } catch (const sipstack::Error& e) {
        logger().warn(kComponent, "Failed to start custom ring tone (" + path + "): " + e.info());
        // The player must be gone before the built-in tone starts: stopRingTone looks at
        // ringPlayer_ first and would otherwise leave the generator running.
        ringPlayer_.reset();
      } catch (...) {
        logger().warn(kComponent, "Failed to start custom ring tone (unknown error): " + path);
        ringPlayer_.reset();
      }
    } else {
      logger().warn(kComponent, "Custom ring tone rejected (" + path + "): " + reason);
    }
    // Reached after a rejected file as well as after a stack error; a value other than "silent"
    // selects the built-in tone.
    if (config.incomingRingFallback == "silent") {
      logger().info(kComponent, "Incoming ring silent (custom WAV unavailable, fallback=silent)");
      return;
    }
  }
  startBuiltin(config);
}

bool RingTone::startBuiltin(const common::SipConfig& config) {
  try {
    ringToneGenerator_ = std::make_unique<sipstack::ToneGenerator>();
    ringToneGenerator_->createToneGenerator(kToneClockRate, 1);
    sipstack::ToneDesc tone;
    tone.freq1 = 440;
    tone.freq2 = 480;
    tone.onMsec = 2000;
    tone.offMsec = 4000;
    tone.volume = 0;
    tone.flags = 0;
    ringToneGenerator_->play({tone}, true);
    ringToneGenerator_->adjustRxLevel(volumePercentToLevel(config.incomingRingVolume));
    ringToneGenerator_->startTransmit(playbackMedia_());
    ringActive_ = true;
    logger().info(kComponent, "Ring tone started for incoming call");
    return true;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Failed to start ring tone: " + e.info());
  } catch (...) {
    logger().error(kComponent, "Unknown error starting ring tone");
  }
  // Reached only from the handlers: drops a half-built generator while ringActive_ is still false.
  ringToneGenerator_.reset();
  return false;
}

void RingTone::stopRingTone() {
  if (!ringActive_) return;
  if (ringPlayer_) {
    ringPlayer_.reset();
  } else if (ringToneGenerator_) {
    // Stopping and disconnecting have separate handlers, so a failure of one still lets the other
    // run and the generator be released.
    try {
      ringToneGenerator_->stop();
    } catch (...) {
    }
    try {
      ringToneGenerator_->stopTransmit(playbackMedia_());
    } catch (...) {
    }
    ringToneGenerator_.reset();
  }
  ringActive_ = false;
  logger().info(kComponent, "Ring tone stopped");
}

}  // namespace media
