// Sound devices through the ALSA backend under the test's own ALSA
// configuration (file and null PCMs), and the null device.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "core/media_port.h"
#include "media/alsa_device.h"
#include "media/echo_canceller.h"
#include "media/media_core.h"
#include "media/wav_file.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"
#include "sipstack/media.h"

// The threads that closed sound devices, with their names, and the PCMs
// they closed: every snd_pcm_close() of the media code comes here first, and
// then goes on to ALSA's.
namespace {
struct Close {
  std::thread::id thread;
  std::string name;
  std::string pcm;
};
std::mutex gClosesMutex;
std::vector<Close> gCloseThreads;

std::vector<Close> closeThreads() {
  std::lock_guard<std::mutex> lock(gClosesMutex);
  return gCloseThreads;
}
void forgetCloses() {
  std::lock_guard<std::mutex> lock(gClosesMutex);
  gCloseThreads.clear();
}
}  // namespace

extern "C" int snd_pcm_close(snd_pcm_t* pcm) {
  static const auto alsaClose = reinterpret_cast<int (*)(snd_pcm_t*)>(dlsym(RTLD_NEXT, "snd_pcm_close"));
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  {
    std::lock_guard<std::mutex> lock(gClosesMutex);
    gCloseThreads.push_back({std::this_thread::get_id(), name, snd_pcm_name(pcm)});
  }
  return alsaClose(pcm);
}

namespace sipstack {
namespace {

using testing::AlsaTestConfig;
using testing::dominantTone;
using testing::sine;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int indexOf(AudDevManager& adm, const std::string& name) {
  for (unsigned i = 0; i < adm.getDevCount(); ++i)
    if (adm.getDevInfo(static_cast<int>(i)).name == name) return static_cast<int>(i);
  return -1;
}

class DeviceTest : public ::testing::Test {
 protected:
  explicit DeviceTest(bool withDevices = true) : alsa_(sine(600, 16000, 16000 * 4), withDevices) {}
  void SetUp() override {
    MediaConfig cfg;
    cfg.sndAutoCloseTime = 1;
    engine_ = core::createMediaEngine(cfg);
  }
  void TearDown() override { engine_.reset(); }
  AudDevManager& adm() { return engine_->audDevManager(); }
  std::string tempFile(const std::string& name) { return alsa_.dir() + "/" + name; }

  AlsaTestConfig alsa_;
  std::unique_ptr<core::MediaEngine> engine_;
};

TEST_F(DeviceTest, ListsThePcmsWithoutRoutingAliases) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < adm().getDevCount(); ++i) names.push_back(adm().getDevInfo(static_cast<int>(i)).name);
  for (const char* want : {"default", "speaker", "mic", "brokenmic", "headset"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  for (const char* hidden : {"null", "surround40", "micfile"})
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  const AudioDevInfo mic = adm().getDevInfo(indexOf(adm(), "mic"));
  EXPECT_EQ(mic.driver, "ALSA");
  EXPECT_GT(mic.inputCount, 0u);

  // Re-reading keeps names and order, also while a device is open.
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.startTransmit(adm().getPlaybackDevMedia());
  for (int i = 0; i < 3; ++i) {
    adm().refreshDevs();
    std::vector<std::string> again;
    for (const auto& d : adm().enumDev2()) again.push_back(d.name);
    EXPECT_EQ(again, names);
  }
  EXPECT_THROW(adm().getDevInfo(static_cast<int>(names.size())), Error);
  EXPECT_THROW(adm().getDevInfo(-1), Error);
}

TEST_F(DeviceTest, EachDeviceHasTheDirectionsItOpensIn) {
  struct Case {
    const char* name;
    bool input, output;
  };
  const Case cases[] = {
      {"default", true, true}, {"headset", true, true}, {"mic", true, false}, {"speaker", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = indexOf(adm(), c.name);
    ASSERT_GE(id, 0);
    const AudioDevInfo d = adm().getDevInfo(id);
    EXPECT_EQ(d.inputCount > 0, c.input);
    EXPECT_EQ(d.outputCount > 0, c.output);
    EXPECT_LE(std::max(d.inputCount, d.outputCount), 32u);
    // A direction the device lacks cannot be selected; the selection stays.
    if (!c.input) {
      EXPECT_THROW(adm().setCaptureDev(id), Error);
    }
    if (!c.output) {
      EXPECT_THROW(adm().setPlaybackDev(id), Error);
    }
    EXPECT_EQ(adm().getCaptureDev(), kDefaultCaptureDev);
    EXPECT_EQ(adm().getPlaybackDev(), kDefaultPlaybackDev);
  }
  adm().setCaptureDev(indexOf(adm(), "mic"));
  adm().setPlaybackDev(indexOf(adm(), "speaker"));
  EXPECT_TRUE(adm().sndIsActive());
}

TEST_F(DeviceTest, DevicesAreProbedAgainOnlyWhenSomethingChanged) {
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : adm().enumDev2()) out.push_back(d.name);
    return out;
  };
  const std::vector<std::string> all = names();
  const uint64_t probes = media::alsaProbeCount();
  for (int i = 0; i < 3; ++i) adm().refreshDevs();
  EXPECT_EQ(media::alsaProbeCount(), probes) << "nothing changed: no probe";

  struct Step {
    const char* what;
    std::vector<std::string> without;
  };
  const Step steps[] = {
      {"capture devices unplugged", {"default", "mic", "brokenmic", "headset"}},
      {"plugged back in", {}},
      {"same configuration, new time stamp", {}},
  };
  uint64_t expected = probes;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    alsa_.rewrite(s.without);
    adm().refreshDevs();
    EXPECT_EQ(media::alsaProbeCount(), ++expected);
    std::vector<std::string> want;
    for (const std::string& n : all)
      if (std::find(s.without.begin(), s.without.end(), n) == s.without.end()) want.push_back(n);
    EXPECT_EQ(names(), want);
    adm().refreshDevs();
    EXPECT_EQ(media::alsaProbeCount(), expected);
  }
  bool input = false;
  alsa_.rewrite({"default", "mic", "brokenmic", "headset"});
  adm().refreshDevs();
  for (const auto& d : adm().enumDev2()) input = input || d.inputCount > 0;
  EXPECT_FALSE(input) << "the playback-only devices left have no capture channels";
}

TEST_F(DeviceTest, OpensOnDemandPlaysAndClosesWhenIdle) {
  EXPECT_FALSE(adm().sndIsActive());
  EXPECT_EQ(adm().getCaptureDev(), kDefaultCaptureDev);
  EXPECT_EQ(adm().getPlaybackDev(), kDefaultPlaybackDev);
  ToneGenerator tone;
  tone.createToneGenerator(16000, 1);
  tone.play({{1000, 0, 1000, 0, 0, 0}}, true);
  tone.startTransmit(adm().getPlaybackDevMedia());
  EXPECT_TRUE(adm().sndIsActive());
  sleepMs(600);
  tone.stopTransmit(adm().getPlaybackDevMedia());
  sleepMs(1600);  // one second without connections, plus slack
  EXPECT_FALSE(adm().sndIsActive());
  auto played = alsa_.playedSamples();
  ASSERT_GT(played.size(), 16000u * 3 / 10);
  std::vector<int16_t> mid(played.begin() + 3200, played.begin() + 3200 + 4800);
  EXPECT_TRUE(dominantTone(mid, 1000, 16000));
}

// What an open sound device keeps open is close-on-exec, so that a program
// started meanwhile holds none of it: here the files of the test's file
// PCMs (alsa-lib's own device nodes are opened so already; its plugins'
// files and sockets are not).
TEST_F(DeviceTest, WhatAnOpenDeviceKeepsOpenIsCloseOnExec) {
  // The process's descriptors and what they name, but the listing's own.
  auto descriptors = [] {
    std::vector<std::pair<int, std::string>> out;
    const std::string listing = "/proc/" + std::to_string(getpid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target != listing) out.emplace_back(std::stoi(entry.path().filename().string()), target.string());
    }
    return out;
  };
  const auto before = descriptors();
  ToneGenerator tone;
  tone.createToneGenerator(16000, 1);
  tone.play({{1000, 0, 1000, 0, 0, 0}}, true);
  tone.startTransmit(adm().getPlaybackDevMedia());
  ASSERT_TRUE(adm().sndIsActive());
  adm().getCaptureDevMedia().startTransmit(adm().getPlaybackDevMedia());
  std::vector<std::string> opened;
  bool played = false;
  for (const auto& [fd, target] : descriptors()) {
    if (std::find(before.begin(), before.end(), std::make_pair(fd, target)) != before.end()) continue;
    opened.push_back(target);
    played = played || target == alsa_.played();
    const int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "fd " << fd << " (" << target << ") is inherited";
  }
  EXPECT_TRUE(played) << "the speaker's file is not among the descriptors opened: " << ::testing::PrintToString(opened);
  adm().getCaptureDevMedia().stopTransmit(adm().getPlaybackDevMedia());
  tone.stopTransmit(adm().getPlaybackDevMedia());
}

TEST_F(DeviceTest, CaptureReachesTheBridgeWithTheMicrophoneGain) {
  const std::string path = tempFile("mic.wav");
  {
    AudioMediaRecorder rec;
    rec.createRecorder(path);
    AudioMedia& mic = adm().getCaptureDevMedia();
    mic.adjustRxLevel(2.0f);
    mic.startTransmit(rec);
    EXPECT_TRUE(adm().sndIsActive());
    sleepMs(700);
  }
  auto wav = media::readWav(path, "test");
  ASSERT_GT(wav.samples.size(), 16000u / 2);
  std::vector<int16_t> tail(wav.samples.end() - 4800, wav.samples.end());
  EXPECT_TRUE(dominantTone(tail, 600, 16000));
  // The microphone's 10000 peak comes in doubled (mean of |sine| is 0.64 of the peak).
  EXPECT_NEAR(testing::meanAbs(tail), 20000 * 0.637, 1500);
}

TEST_F(DeviceTest, ACaptureDeviceThatFailsToOpenGives450001) {
  const int broken = indexOf(adm(), "brokenmic");
  ASSERT_GE(broken, 0);
  ASSERT_GT(adm().getDevInfo(broken).inputCount, 0u);
  std::filesystem::remove_all(tempFile("card"));  // unplugged after the list was read
  try {
    adm().setCaptureDev(broken);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kEAudRecOpenFailed);
    EXPECT_NE(e.reason.find("brokenmic"), std::string::npos);
  }
  EXPECT_EQ(adm().getCaptureDev(), kDefaultCaptureDev) << "a failed selection changes nothing";
  EXPECT_THROW(adm().setPlaybackDev(99), Error);
}

// The call goes on through every switch; the device a switch lets go of is
// closed by the switching thread, not by the media clock's, which keeps
// ticking the call (a close may take a while).
TEST_F(DeviceTest, SwitchingBetweenRealAndNullKeepsTheCallGoing) {
  forgetCloses();
  // A "call" (two ports connected to each other and to the device).
  ToneGenerator remote;
  remote.createToneGenerator();
  remote.play({{1000, 0, 1000, 0, 0, 0}}, true);
  const std::string path = tempFile("call.wav");
  auto rec = std::make_unique<AudioMediaRecorder>();
  rec->createRecorder(path);
  remote.startTransmit(*rec);
  remote.startTransmit(adm().getPlaybackDevMedia());
  adm().getCaptureDevMedia().startTransmit(*rec);
  EXPECT_TRUE(adm().sndIsActive());
  const auto start = std::chrono::steady_clock::now();
  sleepMs(300);

  adm().setNullDev();
  EXPECT_TRUE(adm().isNullDev());
  EXPECT_FALSE(adm().sndIsActive());
  EXPECT_EQ(adm().getPlaybackDev(), kNullDev);
  const size_t playedBefore = alsa_.playedSamples().size();
  sleepMs(300);
  EXPECT_EQ(alsa_.playedSamples().size(), playedBefore) << "the null device plays nothing";

  adm().setPlaybackDev(indexOf(adm(), "speaker"));  // back to a real device, capture stays default
  EXPECT_FALSE(adm().isNullDev());
  EXPECT_TRUE(adm().sndIsActive());
  EXPECT_EQ(adm().getCaptureDev(), kDefaultCaptureDev);
  sleepMs(300);
  adm().setCaptureDev(indexOf(adm(), "mic"));  // real to real
  // Two devices let go of (to null, real to real), each closed here.
  const auto closes = closeThreads();
  EXPECT_GE(std::count_if(closes.begin(), closes.end(),
                          [](const Close& c) { return c.thread == std::this_thread::get_id(); }),
            2);
  EXPECT_EQ(std::count_if(closes.begin(), closes.end(), [](const Close& c) { return c.name == "media-clock"; }), 0)
      << "closed by the clock";
  sleepMs(300);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The connections survived every switch.
  const auto listeners = remote.getPortInfo().listeners;
  EXPECT_EQ(listeners.size(), 2u);
  rec.reset();
  // The speaker's file starts again at each open; it plays the call again.
  const auto played = alsa_.playedSamples();
  ASSERT_GT(played.size(), 16000u / 10);
  EXPECT_TRUE(dominantTone(std::vector<int16_t>(played.end() - 1600, played.end()), 1000, 16000));
  auto wav = media::readWav(path, "test");
  // The bridge never stopped: the recording is as long as the run.
  EXPECT_NEAR(wav.samples.size() / 16000.0, elapsed, 0.25);
  std::vector<int16_t> tail(wav.samples.end() - 3200, wav.samples.end());
  EXPECT_TRUE(dominantTone(tail, 1000, 16000));
  EXPECT_GT(testing::goertzel(tail, 600, 16000), 0.001) << "the microphone is mixed in again";
}

// A switch away from a device whose read hangs (a pulled headset): the
// switch stops waiting for the clock after two seconds, and the device is
// closed as soon as the clock lets go of it, by another thread than the
// clock's, with no further switch; the clock runs on with the new device.
// A shutdown while the closer still waits ends it and leaves nothing open.
TEST_F(DeviceTest, ADeviceLetGoOfAfterAHungReadIsClosedSoon) {
  testing::FifoMic hung(alsa_, "hungmic");
  adm().refreshDevs();
  const int hungId = indexOf(adm(), "hungmic"), micId = indexOf(adm(), "mic");
  ASSERT_GE(hungId, 0);
  auto core = media::MediaCore::current();
  ASSERT_NE(core, nullptr);
  const std::string path = tempFile("after.wav");
  AudioMediaRecorder rec;
  rec.createRecorder(path);
  adm().getCaptureDevMedia().startTransmit(rec);
  adm().setCaptureDev(hungId);  // the clock takes it, and its first read hangs
  ASSERT_EQ(hung.readers(), 1);
  const uint64_t hungAt = core->devices().ticks();
  adm().setCaptureDev(micId);
  ASSERT_EQ(core->devices().ticks(), hungAt) << "the read did not hang: the switch was handed over in time";
  ASSERT_EQ(hung.readers(), 1);
  forgetCloses();
  // The read returns after more than two seconds, with one frame: the
  // FIFO is empty again.
  hung.feed(std::vector<int16_t>(16000 * core->config().audioFramePtime / 1000, 0));
  const size_t recordedAtEnd = testing::recordedSamples(path);
  EXPECT_TRUE(testing::eventually([&] { return hung.readers() == 0; }, 10000)) << "still open";
  const auto closes = closeThreads();
  const auto hungClose =
      std::find_if(closes.begin(), closes.end(), [](const Close& c) { return c.pcm == "hungmic"; });
  ASSERT_NE(hungClose, closes.end());
  EXPECT_NE(hungClose->name, "media-clock") << "closed by the clock";
  // Media time: half a second recorded from the new microphone.
  ASSERT_TRUE(testing::recordedAtLeast(path, 16000, 0.5, recordedAtEnd));
  EXPECT_TRUE(dominantTone(testing::recordedTail(path, 4800), 600, 16000));

  adm().setCaptureDev(hungId);
  adm().setCaptureDev(micId);  // given up on again
  ASSERT_EQ(hung.readers(), 1);
  std::thread unplug([&] {
    sleepMs(300);
    hung.end();  // the hung read returns (end of file)
  });
  core.reset();
  engine_.reset();
  unplug.join();
  EXPECT_EQ(hung.readers(), 0);
}

TEST_F(DeviceTest, VolumeNeedsAControlAndIsRememberedForLaterOpens) {
  adm().setOutputVolume(40);  // no device open: only remembered
  EXPECT_EQ(adm().getOutputVolume(), 40u);
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.startTransmit(adm().getPlaybackDevMedia());  // opens; the stored volume fails quietly
  ASSERT_TRUE(adm().sndIsActive());
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "input" : "output");
    try {
      input ? adm().setInputVolume(70) : adm().setOutputVolume(70);
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, kENotSup);
      EXPECT_FALSE(e.reason.empty());
    }
  }
  EXPECT_EQ(adm().getOutputVolume(), 40u) << "a refused volume is not remembered";
}

TEST_F(DeviceTest, TheDeviceRunsAtTheSoundClockRate) {
  engine_.reset();
  MediaConfig cfg;
  cfg.sndClockRate = 48000;  // the bridge stays at 16 kHz
  engine_ = core::createMediaEngine(cfg);
  ToneGenerator tone;
  tone.createToneGenerator(8000, 1);
  tone.play({{1000, 0, 1000, 0, 0, 0}}, true);
  auto core = media::MediaCore::current();
  ASSERT_NE(core, nullptr);
  const auto started = std::chrono::steady_clock::now();
  tone.startTransmit(adm().getPlaybackDevMedia());  // returns with the device in the clock
  ASSERT_TRUE(adm().sndIsActive());
  // A second of media time: the clock's frames while the device is open.
  const uint64_t openedAt = core->devices().ticks();
  const uint64_t frameMs = core->config().audioFramePtime;
  ASSERT_TRUE(testing::eventually([&] { return core->devices().ticks() >= openedAt + 1000 / frameMs; }));
  const double mediaSeconds = static_cast<double>(core->devices().ticks() - openedAt) * frameMs / 1000.0;
  adm().setNullDev();  // closes the device, and its file
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto played = alsa_.playedSamples();
  // At 48 kHz: a frame's worth of samples for each frame of the clock (less
  // what the device's buffer and one frame in progress may still hold when
  // it closes), never more samples than that rate gives for the time that
  // passed, and the tone reads as 1000 Hz at it (at 16 kHz it would read as a
  // third of that).
  const double heldSeconds = (core->config().sndPlayLatency + frameMs) / 1000.0;
  EXPECT_GE(static_cast<double>(played.size()), 48000 * (mediaSeconds - heldSeconds))
      << played.size() << " samples over " << mediaSeconds << " s of media time";
  EXPECT_LE(static_cast<double>(played.size()), 48000 * (seconds + 0.25));
  ASSERT_GT(played.size(), 9600u);
  EXPECT_TRUE(dominantTone(std::vector<int16_t>(played.end() - 9600, played.end()), 1000, 48000));
}

class NoDeviceTest : public DeviceTest {
 protected:
  NoDeviceTest() : DeviceTest(false) {}
};

TEST_F(NoDeviceTest, NoDefaultDeviceGives420006AndTheNullDeviceStillRuns) {
  EXPECT_EQ(adm().getDevCount(), 0u);
  ToneGenerator tone;
  tone.createToneGenerator();
  const std::function<void()> actions[] = {
      [&] { tone.startTransmit(adm().getPlaybackDevMedia()); },
      [&] { adm().getCaptureDevMedia().startTransmit(tone); },
      [&] { adm().setPlaybackDev(kDefaultPlaybackDev); },
      [&] { adm().setCaptureDev(kDefaultCaptureDev); },
  };
  for (size_t i = 0; i < std::size(actions); ++i) {
    SCOPED_TRACE(i);
    try {
      actions[i]();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, kEAudNoDefaultDev);
    }
  }
  // What the engine does then: the null device, and wiring works.
  adm().setNullDev();
  tone.startTransmit(adm().getPlaybackDevMedia());
  adm().getCaptureDevMedia().startTransmit(tone);
  EXPECT_FALSE(adm().sndIsActive());
}

TEST(EchoCanceller, ProbeSaysWhatCanBeCreated) {
  struct Case {
    unsigned algo, rate, channels, spf, tail;
    bool expected;
  };
  const Case cases[] = {
      {kEchoDefault, 16000, 1, 320, 200, true}, {kEchoSpeex, 8000, 1, 160, 200, true},
      {kEchoSimple, 16000, 1, 320, 200, true},  {kEchoWebRtc, 16000, 1, 320, 200, true},
      {kEchoWebRtc, 48000, 2, 1920, 200, true}, {kEchoWebRtc, 44100, 1, 882, 200, false},
      {kEchoWebRtcAec3, 16000, 1, 320, 200, false}, {kEchoSpeex, 16000, 1, 0, 200, false},
      {99, 16000, 1, 320, 200, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "algo " << k.algo << " " << k.rate << "/" << k.channels << " spf " << k.spf);
    EXPECT_EQ(echoCancellerProbe(k.algo, k.rate, k.channels, k.spf, k.tail), k.expected);
  }
}

TEST(EchoCanceller, RemovesTheEchoOfWhatWasPlayed) {
  // The microphone hears the speaker (half as loud, 5 ms later) and nothing
  // else; after the canceller has learnt, little of it is left.
  for (unsigned algo : {kEchoSpeex, kEchoSimple, kEchoWebRtc}) {
    SCOPED_TRACE(algo);
    auto ec = media::createEchoCanceller(algo, 16000, 1, 320, 100);
    ASSERT_NE(ec, nullptr);
    uint32_t rng = 1;
    std::vector<int16_t> far(16000 * 4), mic(320);
    for (auto& v : far) {
      rng = rng * 1103515245u + 12345u;
      v = static_cast<int16_t>(static_cast<int>((rng >> 16) % 16000) - 8000);  // speech-like noise
    }
    double in = 0, out = 0;
    for (size_t f = 0; f + 320 <= far.size(); f += 320) {
      ec->playback(&far[f]);
      for (size_t i = 0; i < 320; ++i) mic[i] = (f + i >= 80) ? static_cast<int16_t>(far[f + i - 80] / 2) : 0;
      const double before = testing::meanAbs(mic);
      ec->capture(mic.data());
      if (f >= far.size() / 2) {  // the second half, after learning
        in += before;
        out += testing::meanAbs(mic);
      }
    }
    EXPECT_LT(out, in * 0.3) << "echo left: " << out / in;
  }
}

}  // namespace
}  // namespace sipstack
