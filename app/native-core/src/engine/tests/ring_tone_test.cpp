// The ring tone on a running media engine (null sound device), recorded
// through a recorder port and checked by content: 440+480 Hz with a 2 s on /
// 4 s off cadence, a custom WAV, the silent fallback, start/stop idempotence.
#include "media/ring_tone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/audio_device.h"
#include "sipstack/endpoint.h"
#include "sipstack/media.h"

namespace {

namespace fs = std::filesystem;

// Each test starts a real endpoint, lets the ring play into a WAV recorder and polls the growing
// file until it holds enough audio. The samples are then judged by their power at chosen
// frequencies, so loudness and cadence are checked without listening. The fixture builds endpoint,
// recorder and ring in that order and takes them down in reverse. Every window length and sample
// count below assumes this rate.
constexpr double kRate = 16000.0;  // the bridge rate of the default media settings

// Runs a two-state resonator tuned to freq over the samples and divides its energy by n squared,
// so windows of different length compare directly. A sine of amplitude A gives about A*A/4: 0.1 of
// full scale gives 0.0025. n must not be zero.
double goertzel(const int16_t* s, size_t n, double freq) {
  const double k = 2.0 * std::cos(2.0 * M_PI * freq / kRate);
  double q1 = 0.0, q2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double q0 = k * q1 - q2 + s[i] / 32768.0;
    q2 = q1;
    q1 = q0;
  }
  return (q1 * q1 + q2 * q2 - k * q1 * q2) / (static_cast<double>(n) * n);
}

// The samples of a 16-bit mono WAV file ("data" chunk found by walking).
std::vector<int16_t> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first chunk follows the 12 bytes of "RIFF", size and "WAVE".
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::string(bytes.data() + pos, 4) == "data") {
      // The file is read while the recorder still writes it, so the declared size is capped by the
      // bytes present.
      const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<int16_t> out(n);
      if (n > 0) std::memcpy(out.data(), bytes.data() + pos + 8, n * 2);
      return out;
    }
    // Chunks start on even offsets: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  return {};
}

void writeSineWav(const std::string& path, double freq, double seconds) {
  const uint32_t n = static_cast<uint32_t>(8000 * seconds);
  std::string data;
  for (uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(std::lrint(12000.0 * std::sin(2.0 * M_PI * freq * i / 8000.0)));
    data.append({static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)});
  }
  auto le32 = [](uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
  };
  // The explicit length of 4 is needed because these fields contain zero bytes, at which a plain C
  // string would end.
  std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) + std::string("\x02\x00\x10\x00", 4);
  // 36 counts "WAVE" (4), the fmt chunk (8 + 16) and the data header (8). The temporary stream
  // closes at the end of this statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << "RIFF" << le32(uint32_t(36 + data.size())) << "WAVEfmt " << le32(16) << fmt
                                        << "data" << le32(uint32_t(data.size())) << data;
}

class RingToneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ring_tone_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    endpoint.libCreate();
    sipstack::EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    endpoint.libInit(cfg);
    endpoint.audDevManager().setNullDev();
    recorder = std::make_unique<sipstack::AudioMediaRecorder>();
    recordPath = (dir / "rec.wav").string();
    recorder->createRecorder(recordPath);
    // The lambda dereferences recorder when it is called, so recorder has to outlive ring.
    ring = std::make_unique<media::RingTone>([this]() -> sipstack::AudioMedia& { return *recorder; });
  }
  void TearDown() override {
    // Ring and recorder go before libDestroy because both use the running library, and the folder
    // goes last, once the recording is closed.
    ring.reset();
    recorder.reset();
    endpoint.libDestroy();
    fs::remove_all(dir);
  }

  // Waits (bounded) until the recording holds `seconds` of audio.
  std::vector<int16_t> recordFor(double seconds) {
    // On a timeout the shorter recording is returned, so callers check its size before indexing
    // into it.
    const size_t want = static_cast<size_t>(seconds * kRate);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<int16_t> s;
    while ((s = readWav(recordPath)).size() < want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return s;
  }

  fs::path dir;
  sipstack::Endpoint endpoint;
  std::unique_ptr<sipstack::AudioMediaRecorder> recorder;
  std::string recordPath;
  std::unique_ptr<media::RingTone> ring;
  common::SipConfig config;
};

TEST_F(RingToneTest, BuiltinToneIs440And480HzTwoSecondsOnFourOff) {
  ring->startRingTone(config);
  ASSERT_TRUE(ring->ringActive());
  ring->startRingTone(config);  // already ringing: nothing changes
  // 6.8 s covers one whole 6 s cycle and the start of the next tone.
  const std::vector<int16_t> s = recordFor(6.8);
  ASSERT_GE(s.size(), static_cast<size_t>(6.8 * kRate));

  // 20 ms windows: on when both tone frequencies are present.
  const size_t win = 320;
  std::vector<bool> on;
  for (size_t i = 0; i + win <= s.size(); i += win) {
    const double p440 = goertzel(s.data() + i, win, 440), p480 = goertzel(s.data() + i, win, 480);
    // By the A*A/4 rule, 1e-4 is a sine of about 0.02 of full scale.
    on.push_back(p440 > 1e-4 && p480 > 1e-4);
  }
  size_t first = 0;
  while (first < on.size() && !on[first]) ++first;
  ASSERT_LT(first, 10u) << "the tone starts at once";
  auto runLength = [&](size_t from, bool value) {
    size_t n = 0;
    while (from + n < on.size() && on[from + n] == value) ++n;
    return n;
  };
  const size_t onRun = runLength(first, true);
  const size_t offRun = runLength(first + onRun, false);
  // 2 s / 20 ms = 100 windows; the tolerance of 2 allows for windows that straddle an edge.
  EXPECT_NEAR(static_cast<double>(onRun), 100.0, 2.0);   // 2 s
  EXPECT_NEAR(static_cast<double>(offRun), 200.0, 2.0);  // 4 s
  EXPECT_GT(runLength(first + onRun + offRun, true), 5u);  // and again

  // Nothing else in the tone: a 1 kHz probe stays far below.
  const size_t mid = (first + 50) * win;
  EXPECT_LT(goertzel(s.data() + mid, 1600, 1000) * 100, goertzel(s.data() + mid, 1600, 440));

  ring->stopRingTone();
  EXPECT_FALSE(ring->ringActive());
  ring->stopRingTone();  // nothing playing: no effect
  EXPECT_FALSE(ring->ringActive());
}

TEST_F(RingToneTest, CustomWavPlaysAndABadOneFallsBack) {
  writeSineWav((dir / "ring.wav").string(), 1000, 3.0);
  config.incomingRingSource = "custom";
  config.incomingRingCustomFilePath = (dir / "ring.wav").string();
  ring->startRingTone(config);
  ASSERT_TRUE(ring->ringActive());
  std::vector<int16_t> s = recordFor(1.0);
  ASSERT_GE(s.size(), 16000u);
  // The last 250 ms are probed, past any silence at the start; the size check above keeps this
  // pointer in range.
  const int16_t* tail = s.data() + s.size() - 4000;
  EXPECT_GT(goertzel(tail, 4000, 1000), 100 * goertzel(tail, 4000, 440));
  ring->stopRingTone();

  struct Case {
    const char* fallback;
    bool rings;
  };
  for (const Case c : {Case{"silent", false}, Case{"builtin", true}}) {
    SCOPED_TRACE(c.fallback);
    // The source is still "custom", so with the file missing the fallback alone decides.
    config.incomingRingCustomFilePath = (dir / "missing.wav").string();
    config.incomingRingFallback = c.fallback;
    ring->startRingTone(config);
    EXPECT_EQ(ring->ringActive(), c.rings);
    ring->stopRingTone();
  }

  // The fallback is still "builtin" from the last pass, so silence here shows that the switch
  // overrides it.
  config.incomingRingEnabled = false;
  ring->startRingTone(config);
  EXPECT_FALSE(ring->ringActive());
}

}  // namespace
