// Test doubles for the sound-device handling: a device manager whose list
// the test changes between monitor passes, call hooks that record the
// unwire/rewire steps, and an event sink that keeps every envelope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/event_system.h"
#include "media/audio_backend.h"
#include "media/audio_devices.h"
#include "sipstack/error.h"

namespace enginetest {

// Replaces the sound devices and the call side of audio handling with objects whose state a test
// sets and reads directly. Records built here go into FakeBackend's list, where the position is
// the device id. The backend and the hooks append what they are asked to do to string lists, so a
// test can compare the order of steps. Only the event sink locks; the other two have plain fields.
inline sipstack::AudioDevInfo dev(const std::string& name, unsigned in, unsigned out) {
  sipstack::AudioDevInfo d;
  d.name = name;
  d.driver = "ALSA";
  d.inputCount = in;
  d.outputCount = out;
  return d;
}

class FakeBackend : public media::AudioBackend {
 public:
  std::vector<sipstack::AudioDevInfo> devices;
  // Holds the stack's default id until a device is selected.
  int capture = sipstack::kDefaultCaptureDev;
  int playback = sipstack::kDefaultPlaybackDev;
  bool nullDev = false;
  bool failSelect = false;     // setCaptureDev/setPlaybackDev throw
  bool failRefresh = false;
  bool failVolume = false;
  std::vector<std::string> calls;  // "capture:N", "playback:N", "null", "volume:in:N", "rx:L"
  float rxLevel = 1.0f;

  void refreshDevs() override {
    // On success the list stays as the test left it; a refresh discovers nothing by itself.
    if (failRefresh) throw sipstack::Error(sipstack::kEUnknown, "AudDevManager::refreshDevs()", "EUNKNOWN: gone");
  }
  unsigned getDevCount() override { return static_cast<unsigned>(devices.size()); }
  sipstack::AudioDevInfo getDevInfo(int id) override {
    // With two devices, ids 0 and 1 pass, while -1 and 2 throw.
    if (id < 0 || id >= static_cast<int>(devices.size()))
      throw sipstack::Error(sipstack::kEInval, "AudDevManager::getDevInfo()", "EINVAL: no device " + std::to_string(id));
    return devices[id];
  }
  // The null device only masks the stored ids; they show again once nullDev is cleared.
  int getCaptureDev() override { return nullDev ? sipstack::kNullDev : capture; }
  int getPlaybackDev() override { return nullDev ? sipstack::kNullDev : playback; }
  void setCaptureDev(int id) override {
    // Throws before anything changes, so a failed selection leaves the ids, nullDev and calls
    // untouched.
    if (failSelect) throw sipstack::Error(450001, "AudDevManager::setCaptureDev()", "E450001: open failed");
    capture = id;
    // Selecting either direction ends the null device for both; the other direction then reports
    // its earlier id.
    nullDev = false;
    calls.push_back("capture:" + std::to_string(id));
  }
  void setPlaybackDev(int id) override {
    if (failSelect) throw sipstack::Error(450001, "AudDevManager::setPlaybackDev()", "E450001: open failed");
    playback = id;
    nullDev = false;
    calls.push_back("playback:" + std::to_string(id));
  }
  void setNullDev() override {
    nullDev = true;
    calls.push_back("null");
  }
  void setVolume(bool input, unsigned percent) override {
    if (failVolume) throw sipstack::Error(sipstack::kENotSup, "AudDevManager::setOutputVolume()", "ENOTSUP: no mixer");
    // setVolume(false, 40) is recorded as "volume:out:40".
    calls.push_back(std::string("volume:") + (input ? "in:" : "out:") + std::to_string(percent));
  }
  void setCaptureRxLevel(float level) override {
    rxLevel = level;
    // std::to_string writes six decimals, so a level of 1 reads "rx:1.000000".
    calls.push_back("rx:" + std::to_string(level));
  }
  void stopCaptureTransmit(const sipstack::AudioMedia&) override {}
};

class FakeHooks : public media::CallAudioHooks {
 public:
  bool initialized = true;
  std::vector<std::string> steps;
  // One entry with a null second field keeps the snapshot non-empty without a real call; the hooks
  // below record the step and ignore the refs.
  std::vector<media::CallRef> snapshotChannels() override { return {{0, nullptr}}; }
  void unwireCallAudio(const std::vector<media::CallRef>&) override { steps.push_back("unwire"); }
  void rewireCallAudio(const std::vector<media::CallRef>&) override { steps.push_back("rewire"); }
  bool engineInitialized() override { return initialized; }
  void registerThread() override {}
};

class CaptureSink : public common::EventSink {
 public:
  void post(std::string envelope) override {
    // The lock lets envelopes arrive from another thread while the test takes them.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Swapping empties the store under the lock, so each envelope is handed out once and a second
    // take() returns only newer ones.
    out.swap(events_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace enginetest
