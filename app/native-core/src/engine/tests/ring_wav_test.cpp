// The custom ring file check: each rejection reason, in check order, and the
// files that pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/ring_tone.h"

namespace {

namespace fs = std::filesystem;

// Small WAV files are built byte by byte in a folder of their own for each test, and their paths
// go to the validator, whose verdict and reason text are both compared. The integer helpers make
// the fields, fmtChunk joins them into a format chunk, and wav wraps chunks in a RIFF header. A
// last test, which needs no files, pins the volume conversion inside and beyond its range.
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// Describes mono 16-bit audio at 8000 Hz: 2 bytes a frame, 16000 bytes a second. Only the tag
// varies, so the cases for other formats differ in nothing else.
std::string fmtChunk(uint16_t tag) {
  return "fmt " + le32(16) + le16(tag) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
}

// RIFF header + chunks, padded with a data chunk to at least 64 bytes.
std::string wav(const std::string& chunks, const std::string& riff = "RIFF", const std::string& wave = "WAVE") {
  std::string body = wave + chunks;
  // With one fmt chunk the body is 28 bytes, so 64 - 28 - 16 = 20 zeros follow the data header and
  // the file is 8 + 28 + 8 + 20 = 64 bytes.
  if (body.size() + 8 < 64) body += "data" + le32(static_cast<uint32_t>(64 - body.size() - 16)) +
                                    std::string(64 - body.size() - 16, '\0');
  return riff + le32(static_cast<uint32_t>(body.size())) + body;
}

class RingWavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ring_wav_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir;
};

TEST_F(RingWavTest, ChecksInOrderWithTheirReasons) {
  // The size says 5 and leaves out the pad byte; a reader that skipped only 13 bytes would miss
  // the fmt chunk behind it.
  const std::string oddList = "LIST" + le32(5) + "abcde" + std::string(1, '\0');
  struct Case {
    const char* what;
    std::string path;
    bool ok;
    std::string reason;
  };
  // The folder carries the .wav extension, so only its not being a regular file can reject it.
  fs::create_directories(dir / "folder.wav");
  // The .mp3 case holds valid WAV bytes, so its name alone is at fault. std::filesystem sees
  // ".wav" as a name without an extension, hence the empty quotes in that reason.
  const std::vector<Case> cases = {
      {"empty path", "", false, "customFilePath is empty"},
      {"missing file", (dir / "none.wav").string(), false, "file does not exist or is not a regular file"},
      {"a folder", (dir / "folder.wav").string(), false, "file does not exist or is not a regular file"},
      {"mp3", write("ring.mp3", wav(fmtChunk(1))), false, "unsupported extension '.mp3' (only .wav is supported)"},
      {"name that is only .wav", write(".wav", wav(fmtChunk(1))), false,
       "unsupported extension '' (only .wav is supported)"},
      {"63 bytes", write("short.wav", wav(fmtChunk(1)).substr(0, 63)), false, "file too small to be a valid WAV"},
      {"RIFX", write("rifx.wav", wav(fmtChunk(1), "RIFX")), false, "invalid RIFF/WAVE header"},
      {"not WAVE", write("avi.wav", wav(fmtChunk(1), "RIFF", "AVI ")), false, "invalid RIFF/WAVE header"},
      {"float format", write("float.wav", wav(fmtChunk(3))), false, "missing PCM 'fmt ' chunk"},
      {"no fmt chunk", write("nofmt.wav", wav("data" + le32(60) + std::string(60, '\0'))), false,
       "missing PCM 'fmt ' chunk"},
      {"PCM, upper-case extension", write("Ring.WAV", wav(fmtChunk(1))), true, ""},
      {"64 bytes exactly", write("exact.wav", wav(fmtChunk(1)).substr(0, 64)), true, ""},
      {"extensible format", write("ext.wav", wav(fmtChunk(0xFFFE))), true, ""},
      {"odd LIST chunk before fmt, with its pad byte", write("list.wav", wav(oddList + fmtChunk(1))), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker shows that a file that passes leaves reason untouched, while a rejection replaces
    // it.
    std::string reason = "unchanged";
    EXPECT_EQ(media::validateCustomRingWav(c.path, reason), c.ok);
    EXPECT_EQ(reason, c.ok ? "unchanged" : c.reason);
  }
}

TEST(RingVolumeTest, PercentToLevelClamps) {
  EXPECT_FLOAT_EQ(media::volumePercentToLevel(150), 1.0f);
  EXPECT_FLOAT_EQ(media::volumePercentToLevel(100), 1.0f);
  // 50 and 100 fix the scale at percent / 100; 150 and -5 are held to its ends.
  EXPECT_FLOAT_EQ(media::volumePercentToLevel(50), 0.5f);
  EXPECT_FLOAT_EQ(media::volumePercentToLevel(-5), 0.0f);
}

}  // namespace
