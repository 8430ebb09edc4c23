// The engine's sound devices: the device list and its name filter, device
// selection by index and by remembered name (moving live calls' audio along),
// the real/null sound device, the device monitor (3 s passes, left out
// while a watch of the sound devices sees no change), volumes and the
// microphone gain.
//
// Locks: audioDeviceMutex (recursive) guards the device settings and
// serialises list, switch, volume, gain, status and monitor passes. It is
// taken before the engine's call-channel lock (through CallAudioHooks), never
// after it. initAudioDevices, ensureSoundDevice and useNullSoundDevice take no
// lock: engine start-up runs them under the call-channel lock and call wiring
// runs ensureSoundDevice from stack threads, so the state they write
// (hardware present, null device in use, device count) is atomic, and the
// microphone gain has its own leaf lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sip_config.h"
#include "common/thread_annotations.h"
#include "media/audio_backend.h"

namespace engine {
class ActiveCall;
}

namespace media {

struct AudioDeviceEntry {
  int id = 0;
  std::string name;
  std::string type;  // "input" or "output"
  std::string driver;
};

struct ActiveAudioDevices {
  int captureId = -1;
  int playbackId = -1;
  std::string captureName;
  std::string playbackName;
  int speakerVolume = 100;
  bool microphoneTxLevelOverride = false;
  float microphoneTxLevel = 1.0f;
};

struct AudioSubsystemStatus {
  std::string backend = "alsa";
  std::string routing = "n/a";
  bool healthy = false;
  std::string message;
};

// A live call whose audio follows a device switch.
struct CallRef {
  int index = -1;
  engine::ActiveCall* call = nullptr;
};

// What the device handling needs of the engine. The call-wiring steps take the
// call-channel lock themselves.
class CallAudioHooks {
 public:
  virtual ~CallAudioHooks() = default;
  virtual std::vector<CallRef> snapshotChannels() = 0;
  virtual void unwireCallAudio(const std::vector<CallRef>& calls) = 0;
  // Wires the calls again and re-applies their mute.
  virtual void rewireCallAudio(const std::vector<CallRef>& calls) = 0;
  virtual bool engineInitialized() = 0;
  // Registers the calling thread with the stack.
  virtual void registerThread() = 0;
};

// Hidden device-name prefixes ("hw:", "plughw:", "dmix:", "hdmi:"), case-sensitive.
bool hasHiddenDevicePrefix(const std::string& name);
bool wouldHideAllDevices(const std::vector<AudioDeviceEntry>& entries, int captureId, int playbackId,
                         const std::string& kind);
std::vector<AudioDeviceEntry> buildAudioDeviceList(const std::vector<AudioDeviceEntry>& entries, int captureId,
                                                   int playbackId);

class AudioDevices {
 public:
  explicit AudioDevices(CallAudioHooks& hooks);
  ~AudioDevices();
  AudioDevices(const AudioDevices&) = delete;
  AudioDevices& operator=(const AudioDevices&) = delete;

  // Engine start (call-channel lock held, monitor not running): the backend
  // and the device settings of the configuration.
  void attach(std::shared_ptr<AudioBackend> backend, const common::SipConfig& config);

  // Device list, selection and switching. JavaScript thread.
  std::vector<AudioDeviceEntry> getAudioDevices();
  ActiveAudioDevices getActiveAudioDevices();
  AudioSubsystemStatus getAudioSubsystemStatus();
  bool setAudioDevice(const std::string& kind, const std::string& deviceId);
  // Selects the remembered devices by name; also the monitor's restore.
  bool applyPreferredDevices();
  int resolveDeviceId(const std::string& name, const std::string& kind);

  // Sound device life cycle (no lock of their own, see above).
  void initAudioDevices();
  void ensureSoundDevice();
  void useNullSoundDevice();

  // Device monitor. start/stop: JavaScript thread (engine start and stop).
  void startAudioDeviceMonitor();
  void stopAudioDeviceMonitor();
  // One pass; stack errors of the refresh reach the caller.
  void checkAudioDevices();

  // Volume and microphone gain. JavaScript thread (and the restore).
  bool setAudioVolume(const std::string& kind, int level);
  bool setMicrophoneTxLevel(float level);
  bool resetMicrophoneTxLevel();
  void applyCaptureTxLevel();

  bool usingNullSoundDevice() const { return usingNullSoundDevice_.load(); }
  bool audioHardwarePresent() const { return audioHardwarePresent_.load(); }
  int lastAudioDeviceCount() const { return lastAudioDeviceCount_.load(); }
  std::string microphoneDevice();
  std::string speakerDevice();
  int speakerVolume();

  common::RecursiveMutex audioDeviceMutex;

 private:
  struct Gain {
    bool override = false;
    float level = 1.0f;
  };
  Gain gain();
  void audioDeviceMonitorThread(sipstack::AudDevWatch* watch);
  // Sleeps until due (watch: while it looks for changes); false once stopped.
  bool monitorSleepUntil(std::chrono::steady_clock::time_point due, sipstack::AudDevWatch* watch);
  std::shared_ptr<AudioBackend> backend();

  CallAudioHooks& hooks_;
  std::shared_ptr<AudioBackend> backend_;  // set at attach, before any other thread uses it

  std::atomic<bool> audioHardwarePresent_{false};
  std::atomic<bool> usingNullSoundDevice_{false};
  std::atomic<int> lastAudioDeviceCount_{0};

  std::string microphoneDevice_ GUARDED_BY(audioDeviceMutex);
  std::string speakerDevice_ GUARDED_BY(audioDeviceMutex);
  int speakerVolume_ GUARDED_BY(audioDeviceMutex) = 100;

  common::Mutex gainMutex_;  // leaf
  Gain gain_ GUARDED_BY(gainMutex_);

  std::atomic<bool> audioMonitorRunning_{false};
  std::unique_ptr<std::thread> audioMonitorThread_;  // JavaScript thread only
  // The monitor sleeps on its watch of the sound devices, or without one on
  // monitorWake_; a stop wakes it at once.
  std::mutex monitorWakeMutex_;  // leaf
  std::condition_variable monitorWake_;
  std::shared_ptr<sipstack::AudDevWatch> monitorWatch_;  // under monitorWakeMutex_
};

}  // namespace media
