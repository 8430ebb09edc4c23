// Tone generator, WAV player and WAV recorder on a running engine with the
// null sound device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio_check.h"
#include "core/media_port.h"
#include "media/wav_file.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"
#include "sipstack/media.h"

namespace sipstack {
namespace {

using testing::dominantTone;
using testing::goertzel;
using testing::sine;

// Checks WAV playback, WAV recording and tone generation by what ends up in a recorded file, on a
// media engine set to the null sound device. The fixture gives each test its own temporary
// directory and engine. Input files are built field by field, so that formats the player must
// refuse can be made as well. Where a test judges sound, it connects a source to a recorder, waits
// until the file is long enough, then measures level and frequency on the samples read back.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Low byte first whatever the host's byte order, as RIFF wants it: 0x1234 is appended as 34 12.
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v));
  put16(s, uint16_t(v >> 16));
}

// A WAV file in any of the forms the tests need.
void writeWav(const std::string& path, unsigned rate, unsigned ch, uint16_t tag, uint16_t bits,
              const std::string& data, bool extensible = false, uint16_t subTag = 1) {
  std::string fmt;
  // In the extensible form the caller's tag is not written at all: 0xfffe takes its place and the
  // real format goes into subTag further down.
  put16(fmt, extensible ? 0xfffe : tag);
  put16(fmt, uint16_t(ch));
  put32(fmt, rate);
  // Bytes per second, then bytes per frame: 44100 Hz stereo at 16 bits gives 176400 and 4.
  put32(fmt, rate * ch * bits / 8);
  put16(fmt, uint16_t(ch * bits / 8));
  put16(fmt, bits);
  if (extensible) {
    // Size of what follows in this chunk: 2 + 4 + 2 + 14 = 22 bytes. A change to these fields must
    // change this number too.
    put16(fmt, 22);
    put16(fmt, bits);
    put32(fmt, ch == 1 ? 4 : 3);
    put16(fmt, subTag);
    // The length is passed because the bytes include zeros; without it the string would end at the
    // first one and be empty.
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  }
  std::string file = "RIFF";
  put32(file, uint32_t(4 + 8 + fmt.size() + 8 + 12 + 8 + data.size()));
  file += "WAVEfmt ";
  put32(file, uint32_t(fmt.size()));
  file += fmt;
  file += "LIST";  // a chunk readers must skip
  put32(file, 4);
  file += "INFO";
  file += "data";
  put32(file, uint32_t(data.size()));
  file += data;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // player opens it.
  std::ofstream(path, std::ios::binary) << file;
}

// Copies the samples as they lie in memory, which is WAV byte order on a little-endian host.
std::string pcm16(const std::vector<int16_t>& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

class MediaFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sipstack-wav-XXXXXX";
    // mkdtemp writes the final name over the X's, hence a writable array and not a pointer to a
    // literal.
    dir_ = mkdtemp(tmpl);
    engine_ = core::createMediaEngine(MediaConfig{});
    engine_->audDevManager().setNullDev();
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& n) { return dir_ + "/" + n; }
  // Records `ms` milliseconds of what `source` sends.
  std::vector<int16_t> record(AudioMedia& source, int ms) {
    // The counter gives each recording of a test a new name, so that the wait below cannot be met
    // by the file of an earlier one.
    const std::string path = file("rec" + std::to_string(++n_) + ".wav");
    {
      // The inner block destroys the recorder before the file is read back.
      AudioMediaRecorder rec;
      rec.createRecorder(path);
      source.startTransmit(rec);
      // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
      EXPECT_TRUE(testing::recordedAtLeast(path, 16000, ms / 1000.0));
    }
    return media::readWav(path, "test").samples;
  }

  std::string dir_;
  int n_ = 0;
  std::unique_ptr<core::MediaEngine> engine_;
};

TEST_F(MediaFilesTest, PlayerReadsPcmWavAtAnyRateAndChannelCount) {
  struct Case {
    unsigned rate, ch;
    bool extensible;
  };
  // Only the last case has the recorder's own format, 16000 Hz mono; the others need a rate
  // conversion, a mix to one channel, or both.
  const Case cases[] = {{8000, 1, false}, {44100, 2, false}, {48000, 1, true}, {22050, 2, true}, {16000, 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.rate << "/" << k.ch << (k.extensible ? " extensible" : ""));
    const std::string path = file("in.wav");
    writeWav(path, k.rate, k.ch, 1, 16, pcm16(sine(700, k.rate, k.rate, 9000, k.ch)), k.extensible);
    AudioMediaPlayer player;
    player.createPlayer(path);
    auto got = record(player, 400);
    ASSERT_GT(got.size(), 4000u);
    // The last 200 ms at 16000 Hz, away from the start of the recording. The size check above
    // keeps this range inside the vector.
    std::vector<int16_t> tail(got.end() - 3200, got.end());
    EXPECT_TRUE(dominantTone(tail, 700, 16000));
    // A sine's mean magnitude is 2/pi, about 0.637, of its peak: 9000 gives 5733, so 4933 to 6533
    // passes.
    EXPECT_NEAR(testing::meanAbs(tail), 9000 * 0.637, 800);
  }
}

TEST_F(MediaFilesTest, PlayerRefusesWhatItCannotPlay) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int status;
  };
  // kENotSup is for a WAV file in a format that is not played, kEInval for no WAV file or none at
  // all. In the extensible case the tag 1 is not written, so the refusal has to come from the
  // subTag 3.
  const Case cases[] = {
      {"8-bit", [](const std::string& p) { writeWav(p, 8000, 1, 1, 8, std::string(800, '\x80')); }, kENotSup},
      {"float", [](const std::string& p) { writeWav(p, 8000, 1, 3, 32, std::string(3200, '\0')); }, kENotSup},
      {"extensible float",
       [](const std::string& p) { writeWav(p, 8000, 1, 1, 32, std::string(3200, '\0'), true, 3); }, kENotSup},
      {"a-law", [](const std::string& p) { writeWav(p, 8000, 1, 6, 8, std::string(800, '\x55')); }, kENotSup},
      {"text", [](const std::string& p) { std::ofstream(p) << "not a wave file at all"; }, kEInval},
      {"missing", [](const std::string&) {}, kEInval},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = file(std::string(k.name) + ".wav");
    k.make(path);
    AudioMediaPlayer player;
    try {
      player.createPlayer(path);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, k.status) << e.info();
    }
    EXPECT_EQ(player.getPortId(), -1);
  }
}

TEST_F(MediaFilesTest, PlayerLoopsUnlessToldNotTo) {
  const std::string path = file("short.wav");
  // 700 Hz fits 70 whole cycles into 1600 samples, so the loop joins without a jump.
  writeWav(path, 16000, 1, 1, 16, pcm16(sine(700, 16000, 1600)));  // 100 ms
  for (unsigned options : {0u, AudioMediaPlayer::kNoLoop}) {
    SCOPED_TRACE(options);
    AudioMediaPlayer player;
    player.createPlayer(path, options);
    auto got = record(player, 500);
    // The last 100 ms of a 500 ms recording, long after a single pass of the file is over: tone if
    // it loops, exact silence if not.
    std::vector<int16_t> tail(got.end() - 1600, got.end());
    if (options == 0)
      EXPECT_TRUE(dominantTone(tail, 700, 16000));
    else
      EXPECT_EQ(testing::meanAbs(tail), 0.0);
  }
}

TEST_F(MediaFilesTest, ToneGeneratorPlaysDualTonesWithCadenceAndLevels) {
  ToneGenerator tone;
  tone.createToneGenerator(16000, 1);
  tone.play({{440, 480, 100, 100, 0, 0}}, true);
  EXPECT_TRUE(tone.isBusy());
  auto got = record(tone, 1000);
  // Half of the 20 ms frames carry the tone, half are silent.
  std::vector<int16_t> loud;
  int loudFrames = 0, frames = 0, peak = 0;
  for (size_t off = 0; off + 320 <= got.size(); off += 320, ++frames) {
    std::vector<int16_t> f(got.begin() + off, got.begin() + off + 320);
    // A frame across an on/off edge may fall on either side of this limit; the 0.15 tolerance on
    // the share of loud frames allows for that.
    if (testing::meanAbs(f) > 1000) {
      ++loudFrames;
      loud.insert(loud.end(), f.begin(), f.end());
      for (int16_t v : f) peak = std::max(peak, std::abs(int(v)));
    }
  }
  EXPECT_NEAR(double(loudFrames) / frames, 0.5, 0.15);
  EXPECT_GT(goertzel(loud, 440, 16000), 0.005);
  EXPECT_GT(goertzel(loud, 480, 16000), 0.005);
  // 600 Hz is the counter-check: a frequency not played must stay ten times below the limit for
  // the two that are.
  EXPECT_LT(goertzel(loud, 600, 16000), 0.0005);
  EXPECT_NEAR(peak, 12288, 1300) << "volume 0 is the default amplitude";

  // The ring level: 0.0 is silence, not an error.
  tone.adjustRxLevel(0.0f);
  EXPECT_EQ(testing::meanAbs(record(tone, 300)), 0.0);
  // Back to full level, or the peak of 3000 expected next would not be reached.
  tone.adjustRxLevel(1.0f);

  // A tone without loop ends; stop() ends a looping one.
  tone.play({{1000, 0, 100, 0, 3000, 0}}, false);
  auto once = record(tone, 400);
  int onePeak = 0;
  for (int16_t v : once) onePeak = std::max(onePeak, std::abs(int(v)));
  EXPECT_NEAR(onePeak, 3000, 300);
  EXPECT_FALSE(tone.isBusy());
  tone.play({{1000, 0, 100, 0, 0, 0}}, true);
  sleepMs(100);
  tone.stop();
  // Leaves stop() three 20 ms frames to take effect.
  sleepMs(60);
  EXPECT_FALSE(tone.isBusy());
  EXPECT_THROW(tone.play({}, true), Error);
}

TEST_F(MediaFilesTest, RecorderKeepsItsHeaderValidWhileRecording) {
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.play({{700, 0, 1000, 0, 0, 0}}, true);
  const std::string path = file("live.wav");
  AudioMediaRecorder rec;
  rec.createRecorder(path);
  tone.startTransmit(rec);
  ASSERT_TRUE(testing::recordedAtLeast(path, 16000, 0.5));
  // Read while the recorder still runs: what a crash would leave behind.
  auto wav = media::readWav(path, "test");
  EXPECT_EQ(wav.rate, 16000u);
  EXPECT_EQ(wav.channels, 1u);
  // 4000 samples, half of the 0.5 s waited for, which also covers the 1600 taken from the end
  // below.
  EXPECT_GT(wav.samples.size(), 16000u / 4);
  // The header never claims more than the file holds (the recorder goes on
  // writing while we look).
  EXPECT_GE(std::filesystem::file_size(path), 44 + wav.samples.size() * 2);
  EXPECT_TRUE(dominantTone(std::vector<int16_t>(wav.samples.end() - 1600, wav.samples.end()), 700, 16000));

  AudioMediaRecorder bad;
  EXPECT_THROW(bad.createRecorder(file("nodir/x.wav")), Error);
  EXPECT_THROW(bad.createRecorder(file("x.wav"), 1), Error);
}

}  // namespace
}  // namespace sipstack
