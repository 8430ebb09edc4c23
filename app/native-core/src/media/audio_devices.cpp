/*
 * Chooses, opens and watches the sound devices that calls run on, and falls back to the stack's
 * null device when there is no usable hardware. Preferred devices are remembered by name and
 * turned into ids when applied; around a selection, call audio is unwired and rewired through the
 * hooks. A monitor thread compares the device list with the last known state and moves between
 * real and null device. Device state is guarded by audioDeviceMutex and the microphone gain by
 * gainMutex_; where both are needed, audioDeviceMutex is taken first.
 */
#include "media/audio_devices.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "sipstack/error.h"

namespace media {

namespace {

constexpr const char* kComponent = "SipManager";
// Shortest spacing of the monitor's passes. Two log texts below spell out "3s" and have to change
// with it.
constexpr auto kMonitorPeriod = std::chrono::seconds(3);

common::Logger& logger() { return common::Logger::getInstance(); }

// Writes six decimals, so 1.5 becomes "1.500000". Even the largest float needs fewer than 50
// characters, so the buffer cannot cut it short.
std::string formatFloat(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  return buf;
}

// Changes the letters A to Z alone and does not depend on the locale. Bytes of UTF-8 characters
// stay as they are, so names that differ in the case of an accented letter remain different.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Decimal device index with std::stoi's reading (leading blanks, sign, digits,
// the rest ignored); failures carry the reason texts the log lines use.
struct ParsedIndex {
  bool ok = false;
  int value = 0;
  std::string reason;
};

// Reads "12abc" as 12 and fails on "abc" or an empty text. The result is checked for the range of
// int but not for being a device that exists; that is left to the caller's getDevInfo.
ParsedIndex parseDeviceIndex(const std::string& text) {
  ParsedIndex r;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) {
    // No digits were consumed. The other failure is a number that does not fit: 3000000000 is fine
    // for long long but exceeds int.
    r.reason = "invalid stoi argument";
  } else if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    r.reason = "stoi argument out of range";
  } else {
    r.ok = true;
    r.value = static_cast<int>(v);
  }
  return r;
}

}  // namespace

// Tells low-level device names from those meant for choosing. Only the start of the name counts,
// and case matters: "hw:0,0" is hidden, "USB hw:1" is not.
bool hasHiddenDevicePrefix(const std::string& name) {
  for (const char* prefix : {"hw:", "plughw:", "dmix:", "hdmi:"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

namespace {

// Type and id are compared together, because a device with both directions appears twice under one
// id. If device 2 is the active microphone, its output entry is not active for that reason.
bool isActiveEntry(const AudioDeviceEntry& e, int captureId, int playbackId) {
  return (e.type == "input" && e.id == captureId) || (e.type == "output" && e.id == playbackId);
}

}  // namespace

// True when the prefix filter would leave no entry of this kind. One active or plainly named entry
// makes it false, and so does having no entry of the kind at all, since nothing would then be
// hidden.
bool wouldHideAllDevices(const std::vector<AudioDeviceEntry>& entries, int captureId, int playbackId,
                         const std::string& kind) {
  bool any = false;
  for (const AudioDeviceEntry& e : entries) {
    if (e.type != kind) continue;
    any = true;
    if (isActiveEntry(e, captureId, playbackId) || !hasHiddenDevicePrefix(e.name)) return false;
  }
  return any;
}

// Drops entries with a hidden prefix, but never the active ones and never the whole of a
// direction. With the inputs "hw:0" and "hw:1", neither active, both stay; add an input "default"
// and that one alone is left. The order is kept.
std::vector<AudioDeviceEntry> buildAudioDeviceList(const std::vector<AudioDeviceEntry>& entries, int captureId,
                                                   int playbackId) {
  const bool keepAllInput = wouldHideAllDevices(entries, captureId, playbackId, "input");
  const bool keepAllOutput = wouldHideAllDevices(entries, captureId, playbackId, "output");
  std::vector<AudioDeviceEntry> out;
  for (const AudioDeviceEntry& e : entries) {
    const bool keepAll = e.type == "input" ? keepAllInput : keepAllOutput;
    if (keepAll || isActiveEntry(e, captureId, playbackId) || !hasHiddenDevicePrefix(e.name)) out.push_back(e);
  }
  return out;
}

// Starts with the stack's backend, which looks for the endpoint when it is used, so the object may
// be built before the endpoint exists.
AudioDevices::AudioDevices(CallAudioHooks& hooks) : hooks_(hooks), backend_(makeStackAudioBackend()) {}

// The thread works on this object's members and must have ended before they go; destroying a
// std::thread that is still joinable would also terminate the process.
AudioDevices::~AudioDevices() { stopAudioDeviceMonitor(); }

// Takes over the configured devices, volume and gain as starting values without touching a device.
// A null backend keeps the present one.
void AudioDevices::attach(std::shared_ptr<AudioBackend> backend, const common::SipConfig& config) {
  if (backend) backend_ = std::move(backend);
  {
    common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
    microphoneDevice_ = config.microphoneDevice;
    speakerDevice_ = config.speakerDevice;
    speakerVolume_ = config.speakerVolume;
  }
  common::LockGuard<common::Mutex> lock(gainMutex_);
  gain_.override = config.microphoneTxLevelOverride;
  gain_.level = config.microphoneTxLevel;
}

std::shared_ptr<AudioBackend> AudioDevices::backend() { return backend_; }

// Returns a copy, so that override and level belong to the same change and the caller holds no
// lock while it uses them.
AudioDevices::Gain AudioDevices::gain() {
  common::LockGuard<common::Mutex> lock(gainMutex_);
  return gain_;
}

std::string AudioDevices::microphoneDevice() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  return microphoneDevice_;
}

std::string AudioDevices::speakerDevice() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  return speakerDevice_;
}

int AudioDevices::speakerVolume() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  return speakerVolume_;
}

// ---- Device list and selection ----

std::vector<AudioDeviceEntry> AudioDevices::getAudioDevices() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  std::vector<AudioDeviceEntry> result;
  try {
    AudioBackend& b = *backend();
    b.refreshDevs();
    const unsigned n = b.getDevCount();
    const int captureId = b.getCaptureDev();
    const int playbackId = b.getPlaybackDev();
    for (unsigned i = 0; i < n; ++i) {
      const sipstack::AudioDevInfo info = b.getDevInfo(static_cast<int>(i));
      // A device with both directions yields two entries with the same id.
      if (info.inputCount > 0) result.push_back({static_cast<int>(i), info.name, "input", info.driver});
      if (info.outputCount > 0) result.push_back({static_cast<int>(i), info.name, "output", info.driver});
    }
    // Filtered once the list is complete, because the filter has to see all entries of a
    // direction. After an error part-way, the entries read so far are returned unfiltered.
    result = buildAudioDeviceList(result, captureId, playbackId);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error enumerating audio devices: " + e.info());
  }
  return result;
}

ActiveAudioDevices AudioDevices::getActiveAudioDevices() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  ActiveAudioDevices a;
  // Volume and gain are filled in before the stack is asked, so they are valid in the result even
  // when the device query fails.
  a.speakerVolume = speakerVolume_;
  const Gain g = gain();
  a.microphoneTxLevelOverride = g.override;
  a.microphoneTxLevel = g.level;
  try {
    AudioBackend& b = *backend();
    // The null device is no selection of a device.
    a.captureId = b.getCaptureDev();
    a.playbackId = b.getPlaybackDev();
    if (a.captureId == sipstack::kNullDev) a.captureId = -1;
    if (a.playbackId == sipstack::kNullDev) a.playbackId = -1;
    // Negative ids name no entry in the list, so the name is left empty instead of being looked
    // up.
    if (a.captureId >= 0) a.captureName = b.getDevInfo(a.captureId).name;
    if (a.playbackId >= 0) a.playbackName = b.getDevInfo(a.playbackId).name;
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "getActiveAudioDevices failed: " + e.info());
  }
  return a;
}

AudioSubsystemStatus AudioDevices::getAudioSubsystemStatus() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  AudioSubsystemStatus s;
  const bool hardware = audioHardwarePresent_.load();
  // Healthy needs both hardware and a real device in use. Without hardware the message says so,
  // even though the null device is then usually active too.
  if (hardware && !usingNullSoundDevice_.load()) {
    s.healthy = true;
  } else {
    s.healthy = false;
    s.message = hardware ? "Sound device could not be opened — using fallback configuration"
                         : "No audio hardware detected — calls will work without audio";
  }
  return s;
}

// Switches one direction to a device index given as text; an empty text or "default" selects the
// system default. All checks come before any call is unwired, so a bad id leaves running calls
// undisturbed. A kind other than "input" is handled as output.
bool AudioDevices::setAudioDevice(const std::string& kind, const std::string& deviceId) {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  const bool capture = kind == "input";
  std::string deviceName;
  int selection = capture ? sipstack::kDefaultCaptureDev : sipstack::kDefaultPlaybackDev;
  AudioBackend& b = *backend();
  if (!deviceId.empty() && deviceId != "default") {
    const ParsedIndex parsed = parseDeviceIndex(deviceId);
    if (!parsed.ok) {
      logger().error(kComponent, "Error resolving " + kind + " device " + deviceId + ": " + parsed.reason);
      return false;
    }
    try {
      const sipstack::AudioDevInfo info = b.getDevInfo(parsed.value);
      if (capture && info.inputCount == 0) {
        logger().error(kComponent, "setAudioDevice: device " + deviceId + " has no capture channels");
        return false;
      }
      if (!capture && info.outputCount == 0) {
        logger().error(kComponent, "setAudioDevice: device " + deviceId + " has no playback channels");
        return false;
      }
      // The name is remembered and not the index, since indices may change when devices come and
      // go; applyPreferredDevices looks it up again. It stays empty for the system default.
      deviceName = info.name;
    } catch (const sipstack::Error& e) {
      logger().error(kComponent, "Error resolving " + kind + " device " + deviceId + ": " + e.info());
      return false;
    }
    selection = parsed.value;
  }

  // One snapshot serves both the unwiring and the rewiring, so the calls that are reconnected are
  // the ones that were disconnected.
  const std::vector<CallRef> calls = hooks_.snapshotChannels();
  hooks_.unwireCallAudio(calls);
  try {
    if (capture)
      b.setCaptureDev(selection);
    else
      b.setPlaybackDev(selection);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "PJSIP error switching " + kind + " device: " + e.info());
    // Calls must be rewired on failure as well, or they would stay silent. The remembered device
    // name is left unchanged.
    hooks_.rewireCallAudio(calls);
    return false;
  }
  // A selection that the stack accepted runs on a real device, also when the
  // null device was in use before.
  usingNullSoundDevice_ = false;
  hooks_.rewireCallAudio(calls);

  (capture ? microphoneDevice_ : speakerDevice_) = deviceName;
  logger().info(kComponent, "Switched " + kind + " device to: " + (deviceName.empty() ? "System Default" : deviceName));
  common::EventSystem::getInstance().emit(
      "audio-device-changed",
      common::JsonBuilder().set("type", kind).set("deviceId", deviceId).set("deviceName", deviceName));
  // The gain belongs to the capture device's signal and is set again after the switch. This has to
  // follow the clearing of usingNullSoundDevice_, because applyCaptureTxLevel does nothing while
  // that is set.
  applyCaptureTxLevel();
  return true;
}

// Finds the current id for a remembered name in two passes, so an exact match beats an earlier
// prefix match. For "USB Mic" with 0 "USB Mic Pro" and 1 "USB Mic" the answer is 1; without device
// 1 it is 0. An empty name, no match and a stack error all give -1.
int AudioDevices::resolveDeviceId(const std::string& name, const std::string& kind) {
  if (name.empty()) return -1;
  const bool capture = kind == "input";
  try {
    AudioBackend& b = *backend();
    b.refreshDevs();
    const unsigned n = b.getDevCount();
    auto hasDirection = [capture](const sipstack::AudioDevInfo& d) {
      return capture ? d.inputCount > 0 : d.outputCount > 0;
    };
    for (unsigned i = 0; i < n; ++i) {
      const sipstack::AudioDevInfo d = b.getDevInfo(static_cast<int>(i));
      if (hasDirection(d) && d.name == name) return static_cast<int>(i);
    }
    const std::string wanted = lowerAscii(name);
    for (unsigned i = 0; i < n; ++i) {
      const sipstack::AudioDevInfo d = b.getDevInfo(static_cast<int>(i));
      // The device name must begin with the remembered one, ignoring ASCII case. A remembered name
      // longer than the device's does not match.
      if (hasDirection(d) && lowerAscii(d.name).rfind(wanted, 0) == 0) return static_cast<int>(i);
    }
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "resolveDeviceId(" + kind + ", '" + name + "') failed: " + e.info());
  }
  return -1;
}

// Brings back the remembered microphone and speaker, each falling back to the system default by
// itself when its name is not found. Returns false when the stack refuses the selection, even if
// ensureSoundDevice then manages to open a device.
bool AudioDevices::applyPreferredDevices() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  int captureId = sipstack::kDefaultCaptureDev;
  if (!microphoneDevice_.empty()) {
    captureId = resolveDeviceId(microphoneDevice_, "input");
    if (captureId == -1) {
      logger().warn(kComponent, "Saved microphone '" + microphoneDevice_ + "' not found — using System Default");
      captureId = sipstack::kDefaultCaptureDev;
    }
  }
  int playbackId = sipstack::kDefaultPlaybackDev;
  if (!speakerDevice_.empty()) {
    playbackId = resolveDeviceId(speakerDevice_, "output");
    if (playbackId == -1) {
      logger().warn(kComponent, "Saved speaker '" + speakerDevice_ + "' not found — using System Default");
      playbackId = sipstack::kDefaultPlaybackDev;
    }
  }

  const std::vector<CallRef> calls = hooks_.snapshotChannels();
  hooks_.unwireCallAudio(calls);
  try {
    AudioBackend& b = *backend();
    b.setCaptureDev(captureId);
    b.setPlaybackDev(playbackId);
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "applyPreferredDevices failed (" + e.info() + ") — falling back to ensureSoundDevice");
    // Run while the calls are still unwired, so that rewiring connects them to whichever device
    // this ends up with, real or null.
    ensureSoundDevice();
    hooks_.rewireCallAudio(calls);
    return false;
  }
  usingNullSoundDevice_ = false;
  hooks_.rewireCallAudio(calls);
  // 100 is taken as the normal volume and needs no call. Other values go through setAudioVolume,
  // which also emits its event.
  if (speakerVolume_ != 100) setAudioVolume("output", speakerVolume_);
  applyCaptureTxLevel();
  return true;
}

// ---- Sound device life cycle ----

void AudioDevices::initAudioDevices() {
  // Takes stock of the hardware without opening a device. ensureSoundDevice acts on the flag set
  // here, and the monitor uses flag and count as its starting point.
  try {
    AudioBackend& b = *backend();
    b.refreshDevs();
    const unsigned n = b.getDevCount();
    logger().info(kComponent, "Audio devices available: " + std::to_string(n));
    bool input = false;
    bool output = false;
    for (unsigned i = 0; i < n; ++i) {
      const sipstack::AudioDevInfo d = b.getDevInfo(static_cast<int>(i));
      logger().debug(kComponent, "  Audio device [" + std::to_string(i) + "]: " + d.name + " (input=" +
                                     std::to_string(d.inputCount) + ", output=" + std::to_string(d.outputCount) + ")");
      input = input || d.inputCount > 0;
      output = output || d.outputCount > 0;
    }
    // Both directions are required. A machine with speakers but no microphone counts as having no
    // hardware, and ensureSoundDevice then takes the null device.
    audioHardwarePresent_ = input && output;
    if (!input) logger().warn(kComponent, "No capture (microphone) device found");
    if (!output) logger().warn(kComponent, "No playback (speaker) device found");
    lastAudioDeviceCount_ = static_cast<int>(n);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Audio device initialization failed: " + e.info());
    // With this false, a later monitor pass that finds both directions sees a difference and can
    // restore the devices.
    audioHardwarePresent_ = false;
  }
}

// Opens the currently selected devices by setting them again, and ends on the null device when
// hardware is absent or either direction fails.
void AudioDevices::ensureSoundDevice() {
  if (!audioHardwarePresent_.load()) {
    useNullSoundDevice();
    return;
  }
  try {
    AudioBackend& b = *backend();
    // On the null device the stack reports kNullDev for both directions;
    // the real device is then the system default.
    const int playback = b.getPlaybackDev();
    // Both ids are read before the first one is set, so they describe the state before this method
    // changed it.
    const int capture = b.getCaptureDev();
    b.setPlaybackDev(playback == sipstack::kNullDev ? sipstack::kDefaultPlaybackDev : playback);
    b.setCaptureDev(capture == sipstack::kNullDev ? sipstack::kDefaultCaptureDev : capture);
    usingNullSoundDevice_ = false;
    logger().info(kComponent, "Sound device opened OK (real audio active)");
    applyCaptureTxLevel();
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Real sound device open failed: " + e.info());
    useNullSoundDevice();
  }
}

void AudioDevices::useNullSoundDevice() {
  try {
    backend()->setNullDev();
    // Set after the stack has accepted the null device; if the call throws, the flag keeps its
    // previous value.
    usingNullSoundDevice_ = true;
    logger().info(kComponent, "Null sound device activated — calls will work without audio hardware");
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Failed to set null sound device: " + e.info());
  }
}

// ---- Device monitor ----

void AudioDevices::startAudioDeviceMonitor() {
  // Must be true before the thread starts, as its loop ends as soon as it reads false.
  audioMonitorRunning_.exchange(true);
  // Made before the thread, so that a stop can always wake it.
  std::shared_ptr<sipstack::AudDevWatch> watch;
  try {
    if (auto b = backend()) watch = b->watchDevices();
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Audio device changes cannot be watched, checking every 3s: " + e.info());
  }
  {
    std::lock_guard<std::mutex> wake(monitorWakeMutex_);
    monitorWatch_ = watch;
  }
  // The thread gets its own shared reference, so the watch lives as long as the thread uses it. A
  // null watch is allowed and means checking every period.
  audioMonitorThread_ = std::make_unique<std::thread>([this, watch] { audioDeviceMonitorThread(watch.get()); });
}

// Ends the monitor and waits for it; a second call finds nothing left to join. The caller must not
// hold audioDeviceMutex, because a pass in progress may need it and the join would then never
// return.
void AudioDevices::stopAudioDeviceMonitor() {
  {
    std::lock_guard<std::mutex> wake(monitorWakeMutex_);
    // Cleared under the mutex that the sleeping thread uses to test it. Otherwise the change could
    // fall between that test and the wait, and the notification would be missed.
    audioMonitorRunning_.exchange(false);
    if (monitorWatch_) monitorWatch_->wake();
  }
  monitorWake_.notify_all();
  // Joined with the mutex released, since monitorSleepUntil needs it to wake up.
  if (audioMonitorThread_ && audioMonitorThread_->joinable()) audioMonitorThread_->join();
  audioMonitorThread_.reset();
  std::lock_guard<std::mutex> wake(monitorWakeMutex_);
  monitorWatch_.reset();
}

// Returns true once the time is reached and false when the monitor is stopping. An early wake-up
// just goes round the loop and works out the remaining time again.
bool AudioDevices::monitorSleepUntil(std::chrono::steady_clock::time_point due, sipstack::AudDevWatch* watch) {
  while (audioMonitorRunning_.load()) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and end the sleep too early, while
    // this waits 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (watch) {
      (void)watch->wait(static_cast<int>(left.count()));  // a pass is due anyway
    } else {
      std::unique_lock<std::mutex> wake(monitorWakeMutex_);
      monitorWake_.wait_until(wake, due, [this] { return !audioMonitorRunning_.load(); });
    }
  }
  return false;
}

// Passes keep the 3 s rhythm: the first one 3 s after the start (it also
// sees what changed before the watch was set up), each later one 3 s after
// the previous. With a watch, a pass whose period saw no change of the sound
// devices or their configuration is left out, and the thread sleeps until
// the watch reports one: a change is still reported within one period, and
// changes that cancel out within one period are still not reported.
void AudioDevices::audioDeviceMonitorThread(sipstack::AudDevWatch* watch) {
  using Clock = std::chrono::steady_clock;
  pthread_setname_np(pthread_self(), "audio-monitor");  // seen in /proc and debuggers
  // Comes before the first pass, which calls into the stack from this new thread.
  hooks_.registerThread();
  logger().info(kComponent, "Audio device monitor started (polling every 3s)");
  Clock::time_point lastEnd = Clock::now();
  Clock::time_point due = lastEnd + kMonitorPeriod;
  bool passDue = true;
  while (audioMonitorRunning_.load()) {
    // Reached only with a watch, because passDue is always set to true below when there is none.
    // The wait has no time limit; stopAudioDeviceMonitor wakes it.
    if (!passDue) {
      if (!watch->wait(-1)) continue;  // woken: stopping
      // Finds the next multiple of the period after the last pass. For a change 7 s after it, 7 /
      // 3 gives 2, plus 1 makes 3, so the pass is due at 9 s. This also lets a burst of changes
      // settle into one pass.
      const auto periods = (Clock::now() - lastEnd) / kMonitorPeriod + 1;
      due = lastEnd + periods * kMonitorPeriod;
      passDue = true;
    }
    if (!monitorSleepUntil(due, watch)) break;
    bool failed = false;
    try {
      checkAudioDevices();
    } catch (...) {
      // Everything is caught, because an exception leaving the thread function would terminate the
      // process.
      failed = true;  // retried at the next period
    }
    lastEnd = Clock::now();
    due = lastEnd + kMonitorPeriod;
    // The next pass is due regardless of changes when there is no watch, when this one failed, or
    // when the engine was not initialised and the pass therefore looked at nothing.
    passDue = !watch || failed || !hooks_.engineInitialized();
  }
  logger().info(kComponent, "Audio device monitor stopped");
}

// One monitor pass: reads the list, compares it with the last known state and switches device if
// the hardware came or went. Errors from the refresh or the count go up to the thread, which tries
// again.
void AudioDevices::checkAudioDevices() {
  if (!hooks_.engineInitialized()) return;
  // Held for the whole pass, so that no selection comes in between the look and the switch.
  // applyPreferredDevices locks it again, which works because it is recursive.
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  AudioBackend& b = *backend();
  b.refreshDevs();
  const unsigned n = b.getDevCount();
  std::vector<std::pair<unsigned, sipstack::AudioDevInfo>> devices;
  bool input = false;
  bool output = false;
  for (unsigned i = 0; i < n; ++i) {
    try {
      sipstack::AudioDevInfo d = b.getDevInfo(static_cast<int>(i));
      input = input || d.inputCount > 0;
      output = output || d.outputCount > 0;
      devices.emplace_back(i, std::move(d));
    } catch (...) {
      // An unreadable device counts for nothing.
    }
  }
  const bool present = input && output;
  const int count = static_cast<int>(n);
  // Only the number of devices and the presence of both directions are compared, not names or ids.
  if (count == lastAudioDeviceCount_.load() && present == audioHardwarePresent_.load()) return;

  logger().info(kComponent, "Audio device change detected: count " + std::to_string(lastAudioDeviceCount_.load()) +
                                " -> " + std::to_string(n) + ", input=" + (input ? "yes" : "no") +
                                ", output=" + (output ? "yes" : "no"));
  for (const auto& [i, d] : devices)
    logger().info(kComponent, "  [" + std::to_string(i) + "] " + d.name + " (in=" + std::to_string(d.inputCount) +
                                  ", out=" + std::to_string(d.outputCount) + ")");
  // Stored before the switch, so the next pass compares with this state whatever the outcome
  // below.
  lastAudioDeviceCount_ = count;
  audioHardwarePresent_ = present;

  std::string event;
  // Hardware present while on the null device means restore, and hardware gone while on a real one
  // means lost. In the two other combinations the device in use stays and listeners learn of a
  // changed list. A failed restore leaves the event empty, so none is sent from here.
  const bool onNull = usingNullSoundDevice_.load();
  if (present && onNull) {
    logger().info(kComponent, "Audio hardware now available — restoring preferred devices (not OS defaults)");
    if (applyPreferredDevices()) {
      logger().info(kComponent, "Switched to real sound device successfully");
      event = "restored";
    } else {
      logger().warn(kComponent, "Could not restore preferred devices — staying on null device");
    }
  } else if (!present && !onNull) {
    logger().warn(kComponent, "Audio hardware lost — switching to null sound device");
    useNullSoundDevice();
    event = "lost";
  } else {
    event = "list-changed";
  }
  if (!event.empty()) {
    common::EventSystem::getInstance().emit("audio-device-changed", common::JsonBuilder()
                                                                        .set("event", event)
                                                                        .set("hasInput", input ? "true" : "false")
                                                                        .set("hasOutput", output ? "true" : "false"));
  }
}

// ---- Volume and microphone gain ----

bool AudioDevices::setAudioVolume(const std::string& kind, int level) {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  // Values outside 0 to 100 are pulled to the nearest limit and not refused: 130 becomes 100 and
  // -5 becomes 0. The event reports the clamped value.
  const int clamped = level < 0 ? 0 : (level > 100 ? 100 : level);
  const bool input = kind == "input";
  try {
    backend()->setVolume(input, static_cast<unsigned>(clamped));
  } catch (const sipstack::Error& e) {
    // The stack's status text, bounded like a fixed 80-byte buffer.
    std::string text = e.reason.empty() ? e.info() : e.reason;
    if (text.size() > 79) text.resize(79);
    logger().warn(kComponent, "setAudioVolume(" + kind + "," + std::to_string(clamped) +
                                  ") unsupported on this device: " + text);
    return false;
  }
  // The output volume alone is remembered, for applyPreferredDevices to set again.
  if (!input) speakerVolume_ = clamped;
  common::EventSystem::getInstance().emit("audio-volume-changed",
                                          common::JsonBuilder().set("type", kind).set("level", int32_t{clamped}));
  return true;
}

bool AudioDevices::setMicrophoneTxLevel(float level) {
  // Written as a negated range test so that NaN is refused too: its comparisons are false, which
  // makes the whole condition true.
  if (!(level >= 1.0f && level <= 4.0f)) return false;
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  {
    // The inner block frees gainMutex_ before applyCaptureTxLevel, which locks it again through
    // gain().
    common::LockGuard<common::Mutex> g(gainMutex_);
    gain_.override = true;
    gain_.level = level;
  }
  // On the null device, or if the stack refuses, the level is still stored and the method still
  // returns true; it is tried again at the next device switch.
  applyCaptureTxLevel();
  common::EventSystem::getInstance().emit(
      "audio-tx-level-changed", common::JsonBuilder().set("type", "input").setRaw("level", formatFloat(level)));
  return true;
}

bool AudioDevices::resetMicrophoneTxLevel() {
  common::LockGuard<common::RecursiveMutex> lock(audioDeviceMutex);
  {
    common::LockGuard<common::Mutex> g(gainMutex_);
    gain_.override = false;
    gain_.level = 1.0f;
  }
  if (!usingNullSoundDevice_.load()) {
    try {
      // Set directly, because applyCaptureTxLevel does nothing once the override is off and would
      // leave the old gain in place.
      backend()->setCaptureRxLevel(1.0f);
      logger().info(kComponent, "Capture TX level reset to PJSIP default");
    } catch (const sipstack::Error& e) {
      logger().warn(kComponent, "resetMicrophoneTxLevel failed: " + e.info());
    }
  }
  common::EventSystem::getInstance().emit(
      "audio-tx-level-changed",
      common::JsonBuilder().set("type", "input").setRaw("level", formatFloat(1.0f)).set("reset", true));
  return true;
}

// Sends the stored gain to the capture device. The range is tested again because attach stores the
// configured level unchecked. Stack errors are logged and not passed on, so a refused gain never
// fails a device switch.
void AudioDevices::applyCaptureTxLevel() {
  const Gain g = gain();
  if (usingNullSoundDevice_.load() || !g.override || g.level < 1.0f || g.level > 4.0f) return;
  try {
    backend()->setCaptureRxLevel(g.level);
    logger().info(kComponent, "Capture TX level set to " + formatFloat(g.level));
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "applyCaptureTxLevel failed — using PJSIP default: " + e.info());
  }
}

}  // namespace media
