// The sound device behind the bridge's device port, and the media clock.
//
// The clock thread runs for the controller's whole life: with a real device
// open, capture paces it (with a software deadline as a floor); otherwise a
// software clock ticks the bridge every frame while some port is connected,
// and the clock sleeps (no wake-ups) while nothing is. Device opens happen on the API
// thread that needs them, so their errors surface there; the open stream is
// then handed to the clock thread. A stream the clock retires for a switch
// is handed back and closed by the API thread that asked for the switch: a
// close may take a while, and calls' streams tick on meanwhile. When the
// clock does not let go within the switch's wait (a device read that hangs,
// as on a pulled headset), a closer thread started by the switch closes it
// as soon as the clock does, and ends (the next switch closes it when it
// comes first, or when the closer gave up after a minute; the destructor
// when neither did); the destructor joins the closers. The clock closes the streams of an auto close (no
// connection to the device) and its last one at shutdown.
//
// Lock order: listMutex_ (device probing) before devMutex_ (API) before
// cmdMutex_ (leaf). The clock thread only
// ever try-locks cmdMutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "media/alsa_device.h"
#include "media/conf_bridge.h"
#include "sipstack/audio_device.h"
#include "sipstack/media_config.h"

namespace sipstack::media {

class EchoCanceller;
struct PortRef;

class DeviceController {
 public:
  DeviceController(const MediaConfig& config, std::shared_ptr<ConfBridge> bridge);
  ~DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  // Starts the clock thread and adds the device port to the bridge; port_
  // must be bound afterwards by the owner (it needs the owning core).
  int devicePortSlot() const { return deviceSlot_; }
  AudioMedia& deviceMedia() { return deviceMedia_; }

  // Probes the devices again when the sound nodes or ALSA's configuration
  // changed since the last probe; otherwise keeps the list.
  void refreshDevs() EXCLUDES(listMutex_, devMutex_);
  std::vector<AudioDevInfo> devices() const EXCLUDES(devMutex_);
  int captureDev() const EXCLUDES(devMutex_);
  int playbackDev() const EXCLUDES(devMutex_);
  void setCaptureDev(int id) EXCLUDES(devMutex_);
  void setPlaybackDev(int id) EXCLUDES(devMutex_);
  void setNullDev() EXCLUDES(devMutex_);
  bool isNullDev() const EXCLUDES(devMutex_);
  bool isOpen() const;
  // Opens the selected device when it is closed (a connection to the device
  // port is about to be made). Throws Error 420006 / 450001.
  void ensureOpen() EXCLUDES(devMutex_);
  void setVolume(bool input, unsigned percent, bool keep) EXCLUDES(devMutex_);
  unsigned volume(bool input) const EXCLUDES(devMutex_);

  // For tests and benchmarks: frames the clock has ticked (none while it
  // sleeps).
  uint64_t ticks() const { return ticks_.load(); }

 private:
  class DevicePort;

  // A thread that closes what the clock lets go of for one switch.
  struct Closer {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void clockLoop();
  // Waits until the clock has taken switch `gen`, the controller shuts down,
  // or `deadline` passes; true when the clock took it.
  bool clockTook(uint64_t gen, std::chrono::steady_clock::time_point deadline);
  // Closer thread: closes the stream the clock lets go of at switch `gen`,
  // once it does (unless the next switch took it first), waiting a minute
  // at most.
  void closeWhenLetGo(uint64_t gen, Closer* self) EXCLUDES(cmdMutex_);
  // Starts a closer for switch `gen`, after joining those that ended.
  void startCloserLocked(uint64_t gen) REQUIRES(devMutex_);
  void openSelectedLocked() REQUIRES(devMutex_);
  void swapStream(std::unique_ptr<AlsaStream> next, std::unique_ptr<EchoCanceller> ec) REQUIRES(devMutex_);
  std::string deviceNameLocked(int id, bool capture) const REQUIRES(devMutex_);
  bool usableLocked(int id, bool capture) const REQUIRES(devMutex_);
  // Selects one direction and opens the devices; on failure the previous
  // selection is restored and the error passed on.
  void selectLocked(int id, bool capture) REQUIRES(devMutex_);
  void applyVolumesLocked() REQUIRES(devMutex_);

  const MediaConfig config_;
  const unsigned deviceRate_;
  std::shared_ptr<ConfBridge> bridge_;
  std::unique_ptr<DevicePort> port_;
  int deviceSlot_ = -1;
  AudioMedia deviceMedia_;

  common::Mutex listMutex_ ACQUIRED_BEFORE(devMutex_);
  AlsaDeviceList alsaDevices_ GUARDED_BY(listMutex_);

  mutable common::Mutex devMutex_ ACQUIRED_BEFORE(cmdMutex_);
  std::vector<AudioDevInfo> devices_ GUARDED_BY(devMutex_);
  int captureId_ GUARDED_BY(devMutex_) = kDefaultCaptureDev;
  int playbackId_ GUARDED_BY(devMutex_) = kDefaultPlaybackDev;
  bool nullDev_ GUARDED_BY(devMutex_) = false;
  int inputVolume_ GUARDED_BY(devMutex_) = -1;   // -1: never set
  int outputVolume_ GUARDED_BY(devMutex_) = -1;
  std::string openCapture_ GUARDED_BY(devMutex_), openPlayback_ GUARDED_BY(devMutex_);
  std::vector<std::unique_ptr<Closer>> closers_ GUARDED_BY(devMutex_);

  // Hand-over to the clock thread.
  common::Mutex cmdMutex_;
  std::unique_ptr<AlsaStream> pending_ GUARDED_BY(cmdMutex_);
  std::unique_ptr<EchoCanceller> pendingEc_ GUARDED_BY(cmdMutex_);
  // What the clock let go of at a switch, and the switch's number, for the
  // switch's thread (or its closer) to close.
  std::unique_ptr<AlsaStream> retired_ GUARDED_BY(cmdMutex_);
  std::unique_ptr<EchoCanceller> retiredEc_ GUARDED_BY(cmdMutex_);
  uint64_t retiredGen_ GUARDED_BY(cmdMutex_) = 0;
  bool swapRequested_ GUARDED_BY(cmdMutex_) = false;
  uint64_t swapGen_ GUARDED_BY(cmdMutex_) = 0;
  std::atomic<uint64_t> swapDone_{0};
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> idleTicks_{0};
  std::mutex ackMutex_;
  std::condition_variable ackCv_;

  std::atomic<bool> running_{true};
  std::atomic<uint64_t> ticks_{0};
  std::thread clock_;
};

}  // namespace sipstack::media
