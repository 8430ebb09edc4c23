#include "media/device_controller.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "media/alsa_device.h"
#include "media/echo_canceller.h"
#include "sipstack/error.h"

namespace sipstack::media {

namespace {
constexpr const char* kLog = "sipstack.audiodev";
// Longest wait of an API thread for the clock to take a new stream.
constexpr int kSwapWaitMs = 2000;
// Longest wait of a closer for the clock to let go of a stream; past it the
// stream waits for the next switch or the controller's end.
constexpr int kCloserWaitMs = 60000;
}

// The device's bridge port: what was captured goes in, what the bridge mixes
// for the speaker comes out. Touched on the clock thread only.
class DeviceController::DevicePort : public BridgePort {
 public:
  explicit DevicePort(size_t samples) : capture(samples, 0), playback(samples, 0) {}
  bool getFrame(int16_t* out, size_t samples) override {
    if (!hasCapture) return false;
    const size_t n = std::min(samples, capture.size());
    std::memcpy(out, capture.data(), n * sizeof(int16_t));
    if (n < samples) std::memset(out + n, 0, (samples - n) * sizeof(int16_t));
    return true;
  }
  void putFrame(const int16_t* in, size_t samples) override {
    const size_t n = std::min(samples, playback.size());
    std::memcpy(playback.data(), in, n * sizeof(int16_t));
    if (n < playback.size()) std::memset(playback.data() + n, 0, (playback.size() - n) * sizeof(int16_t));
  }
  std::vector<int16_t> capture, playback;
  bool hasCapture = false;
};

DeviceController::DeviceController(const MediaConfig& config, std::shared_ptr<ConfBridge> bridge)
    : config_(config),
      deviceRate_(config.sndClockRate ? config.sndClockRate : config.clockRate),
      bridge_(std::move(bridge)),
      alsaDevices_(deviceRate_) {
  port_ = std::make_unique<DevicePort>(static_cast<size_t>(deviceRate_) * config.audioFramePtime / 1000 * config.channelCount);
  deviceSlot_ = bridge_->addPort(port_.get(), {deviceRate_, config.channelCount}, "sound device");
  try {
    refreshDevs();
    bridge_->setClockAttached(true);
    clock_ = std::thread([this] { clockLoop(); });
  } catch (...) {
    // No destructor runs for a controller that failed here: the bridge must
    // not keep a port that is about to be freed.
    bridge_->setClockAttached(false);
    bridge_->removePort(deviceSlot_);
    throw;
  }
}

DeviceController::~DeviceController() {
  running_ = false;
  bridge_->wakeClock();
  ackCv_.notify_all();
  if (clock_.joinable()) clock_.join();
  // A closer still waiting leaves now; what it waited for is closed with
  // the members.
  for (auto& closer : closers_) closer->thread.join();
  bridge_->setClockAttached(false);
  bridge_->removePort(deviceSlot_);
}

void DeviceController::refreshDevs() {
  common::LockGuard<common::Mutex> listLock(listMutex_);
  if (!alsaDevices_.refresh()) return;
  common::LockGuard<common::Mutex> lock(devMutex_);
  devices_ = alsaDevices_.devices();
}

std::vector<AudioDevInfo> DeviceController::devices() const {
  common::LockGuard<common::Mutex> lock(devMutex_);
  return devices_;
}

int DeviceController::captureDev() const {
  common::LockGuard<common::Mutex> lock(devMutex_);
  return nullDev_ ? kNullDev : captureId_;
}

int DeviceController::playbackDev() const {
  common::LockGuard<common::Mutex> lock(devMutex_);
  return nullDev_ ? kNullDev : playbackId_;
}

bool DeviceController::isNullDev() const {
  common::LockGuard<common::Mutex> lock(devMutex_);
  return nullDev_;
}

bool DeviceController::isOpen() const { return open_.load(); }

std::string DeviceController::deviceNameLocked(int id, bool capture) const {
  const char* op = capture ? "AudDevManager::setCaptureDev()" : "AudDevManager::setPlaybackDev()";
  auto usable = [&](const AudioDevInfo& d) { return capture ? d.inputCount > 0 : d.outputCount > 0; };
  if (id == kDefaultCaptureDev || id == kDefaultPlaybackDev) {
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const AudioDevInfo& d) { return d.name == "default" && usable(d); });
    if (it == devices_.end()) it = std::find_if(devices_.begin(), devices_.end(), usable);
    if (it == devices_.end())
      throw Error(kEAudNoDefaultDev, op,
                  statusName(kEAudNoDefaultDev) + std::string(": no default ") + (capture ? "capture" : "playback") +
                      " device");
    return it->name;
  }
  if (id < 0 || id >= static_cast<int>(devices_.size()))
    throw Error(kEInval, op, "EINVAL: invalid audio device id " + std::to_string(id));
  if (!usable(devices_[id]))
    throw Error(kEInval, op, "EINVAL: device " + std::to_string(id) + " has no " + (capture ? "input" : "output"));
  return devices_[id].name;
}

void DeviceController::openSelectedLocked() {
  AlsaOpenParams p;
  p.captureName = deviceNameLocked(captureId_, true);
  p.playbackName = deviceNameLocked(playbackId_, false);
  p.rate = deviceRate_;
  p.channels = config_.channelCount;
  p.ptimeMs = config_.audioFramePtime;
  p.recLatencyMs = config_.sndRecLatency;
  p.playLatencyMs = config_.sndPlayLatency;
  auto stream = std::make_unique<AlsaStream>(p);
  std::unique_ptr<EchoCanceller> ec;
  if (config_.ecTailLen > 0) {
    ec = createEchoCanceller(config_.ecOptions, deviceRate_, config_.channelCount,
                             static_cast<unsigned>(stream->frameSamples()), config_.ecTailLen);
    if (!ec)
      core::stackLog(core::kLogWarn, kLog, "echo canceller " + std::to_string(config_.ecOptions) +
                                                   " not available; running without");
  }
  openCapture_ = p.captureName;
  openPlayback_ = p.playbackName;
  core::stackLog(core::kLogInfo, kLog, "sound device opened: capture '" + p.captureName + "', playback '" +
                                               p.playbackName + "' at " + std::to_string(p.rate) + " Hz");
  swapStream(std::move(stream), std::move(ec));
  applyVolumesLocked();
}

void DeviceController::swapStream(std::unique_ptr<AlsaStream> next, std::unique_ptr<EchoCanceller> ec) {
  uint64_t gen;
  // Closed here, after cmdMutex_ is let go: what an earlier switch left
  // (its caller stopped waiting, and its closer has not come to it or could
  // not start), a stream the clock never took, and the one this switch
  // retires.
  std::unique_ptr<AlsaStream> old, unused, retired;
  std::unique_ptr<EchoCanceller> oldEc, unusedEc, retiredEc;
  {
    common::LockGuard<common::Mutex> lock(cmdMutex_);
    old = std::move(retired_);
    oldEc = std::move(retiredEc_);
    unused = std::move(pending_);
    unusedEc = std::move(pendingEc_);
    pending_ = std::move(next);
    pendingEc_ = std::move(ec);
    swapRequested_ = true;
    gen = ++swapGen_;
    idleTicks_ = 0;
  }
  bridge_->wakeClock();
  // The clock takes the stream between two frames; a device read in progress
  // is the longest it can make us wait, and even that is bounded here.
  if (!clockTook(gen, std::chrono::steady_clock::now() + std::chrono::milliseconds(kSwapWaitMs))) {
    core::stackLog(core::kLogWarn, kLog,
                   "the media clock did not let go of the sound device within " + std::to_string(kSwapWaitMs) +
                       " ms (a device read hangs); it is closed once it does");
    startCloserLocked(gen);
    return;
  }
  {
    common::LockGuard<common::Mutex> lock(cmdMutex_);
    retired = std::move(retired_);
    retiredEc = std::move(retiredEc_);
  }
  if (retired) {
    retired.reset();
    core::stackLog(core::kLogDebug, kLog, "sound device closed");
  }
}

bool DeviceController::clockTook(uint64_t gen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(ackMutex_);
  while (swapDone_.load() < gen && running_.load() && std::chrono::steady_clock::now() < deadline)
    ackCv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return swapDone_.load() >= gen; });
  return swapDone_.load() >= gen;
}

void DeviceController::startCloserLocked(uint64_t gen) {
  for (auto it = closers_.begin(); it != closers_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = closers_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    closers_.reserve(closers_.size() + 1);
    auto closer = std::make_unique<Closer>();
    closer->thread = std::thread([this, gen, self = closer.get()] { closeWhenLetGo(gen, self); });
    closers_.push_back(std::move(closer));
  } catch (const std::exception& e) {
    // The device is then closed at the next switch or at shutdown.
    core::stackLog(core::kLogWarn, kLog, std::string("no thread to close the sound device: ") + e.what());
  }
}

void DeviceController::closeWhenLetGo(uint64_t gen, Closer* self) {
  pthread_setname_np(pthread_self(), "sound-closer");
  std::unique_ptr<AlsaStream> retired;
  std::unique_ptr<EchoCanceller> retiredEc;
  if (clockTook(gen, std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloserWaitMs))) {
    common::LockGuard<common::Mutex> lock(cmdMutex_);
    if (retiredGen_ == gen) {  // not taken by the next switch
      retired = std::move(retired_);
      retiredEc = std::move(retiredEc_);
    }
  }
  if (retired) {
    retired.reset();
    core::stackLog(core::kLogDebug, kLog, "sound device closed after the clock let go of it");
  }
  retiredEc.reset();
  self->done = true;
}

void DeviceController::ensureOpen() {
  common::LockGuard<common::Mutex> lock(devMutex_);
  if (nullDev_) return;
  idleTicks_ = 0;
  if (open_.load()) return;
  openSelectedLocked();
}

bool DeviceController::usableLocked(int id, bool capture) const {
  if (id == kDefaultCaptureDev || id == kDefaultPlaybackDev) return true;
  if (id < 0 || id >= static_cast<int>(devices_.size())) return false;
  return capture ? devices_[id].inputCount > 0 : devices_[id].outputCount > 0;
}

void DeviceController::setCaptureDev(int id) {
  common::LockGuard<common::Mutex> lock(devMutex_);
  selectLocked(id, true);
}

void DeviceController::setPlaybackDev(int id) {
  common::LockGuard<common::Mutex> lock(devMutex_);
  selectLocked(id, false);
}

void DeviceController::selectLocked(int id, bool capture) {
  const int oldCapture = captureId_, oldPlayback = playbackId_;
  const bool oldNull = nullDev_;
  // The other direction stays, unless it is the null device or no longer
  // valid: then it becomes the default.
  if (capture) {
    if (nullDev_ || !usableLocked(playbackId_, false)) playbackId_ = kDefaultPlaybackDev;
    captureId_ = id;
  } else {
    if (nullDev_ || !usableLocked(captureId_, true)) captureId_ = kDefaultCaptureDev;
    playbackId_ = id;
  }
  nullDev_ = false;
  try {
    openSelectedLocked();
  } catch (...) {
    captureId_ = oldCapture;
    playbackId_ = oldPlayback;
    nullDev_ = oldNull;
    throw;
  }
}

void DeviceController::setNullDev() {
  common::LockGuard<common::Mutex> lock(devMutex_);
  nullDev_ = true;
  openCapture_.clear();
  openPlayback_.clear();
  swapStream(nullptr, nullptr);
}

void DeviceController::applyVolumesLocked() {
  for (bool input : {true, false}) {
    const int v = input ? inputVolume_ : outputVolume_;
    if (v < 0) continue;
    try {
      setAlsaVolume(input ? openCapture_ : openPlayback_, input, static_cast<unsigned>(v));
    } catch (const Error& e) {
      core::stackLog(core::kLogWarn, kLog, "stored volume not applied: " + e.reason);
    }
  }
}

void DeviceController::setVolume(bool input, unsigned percent, bool keep) {
  percent = std::min(percent, 100u);
  common::LockGuard<common::Mutex> lock(devMutex_);
  if (open_.load() && !nullDev_) {
    try {
      setAlsaVolume(input ? openCapture_ : openPlayback_, input, percent);
    } catch (Error& e) {
      e.title = input ? "AudDevManager::setInputVolume()" : "AudDevManager::setOutputVolume()";
      throw;
    }
  }
  if (keep) (input ? inputVolume_ : outputVolume_) = static_cast<int>(percent);
}

unsigned DeviceController::volume(bool input) const {
  common::LockGuard<common::Mutex> lock(devMutex_);
  const int v = input ? inputVolume_ : outputVolume_;
  return v < 0 ? 100u : static_cast<unsigned>(v);
}

void DeviceController::clockLoop() {
  pthread_setname_np(pthread_self(), "media-clock");  // seen in /proc and debuggers
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(config_.audioFramePtime);
  const uint64_t idleLimit =
      config_.sndAutoCloseTime < 0
          ? 0
          : std::max<uint64_t>(1, static_cast<uint64_t>(config_.sndAutoCloseTime) * 1000 / config_.audioFramePtime);
  std::unique_ptr<AlsaStream> stream;
  std::unique_ptr<EchoCanceller> ec;
  auto next = Clock::now() + period;
  while (running_.load()) {
    std::unique_ptr<AlsaStream> retired;
    std::unique_ptr<EchoCanceller> retiredEc;
    uint64_t ack = 0;
    if (cmdMutex_.try_lock()) {
      if (swapRequested_) {
        // Back to the switch that asked (its thread, or its closer when the
        // thread stopped waiting), which closes it. The slot is empty:
        // every request takes out what the one before left.
        retired_ = std::move(stream);
        retiredEc_ = std::move(ec);
        retiredGen_ = swapGen_;
        stream = std::move(pending_);
        ec = std::move(pendingEc_);
        swapRequested_ = false;
        open_ = stream != nullptr;
        ack = swapGen_;
      } else if (stream && idleLimit > 0 && bridge_->connectionCount(deviceSlot_) == 0) {
        if (++idleTicks_ >= idleLimit) {
          retired = std::move(stream);
          retiredEc = std::move(ec);
          open_ = false;
        }
      } else if (stream) {
        idleTicks_ = 0;
      }
      cmdMutex_.unlock();
    }
    if (retired) {
      retired.reset();
      core::stackLog(core::kLogDebug, kLog, "sound device closed");
    }
    if (ack) {
      // The switch closes the old device before it returns.
      swapDone_ = ack;
      ackCv_.notify_all();
    }

    // Nothing connected and no device open: sleep until a connection (or a
    // device) needs the clock. An open device keeps pacing it until it
    // closes.
    if (!stream && bridge_->sleepWhileIdle()) {
      next = Clock::now() + period;
      continue;
    }

    port_->hasCapture = false;
    if (stream) {
      port_->hasCapture = stream->readFrame(port_->capture.data());
      if (ec && port_->hasCapture) ec->capture(port_->capture.data());
    }
    // Woken before the frame is due (a new stream, the end, a change an API
    // thread waits for): the queued changes now, then to the top at once,
    // unless a captured frame waits for its tick. A frame already due is made
    // at once, so that API threads waking the clock again and again never
    // hold the frames back.
    if (!bridge_->waitFrame(next)) {
      bridge_->applyQueued();
      if (!stream) {
        if (Clock::now() < next) continue;
      } else {
        std::this_thread::sleep_until(next);
      }
    }
    next += period;
    if (Clock::now() > next + 5 * period) next = Clock::now() + period;
    bridge_->tick();
    ticks_.fetch_add(1);
    if (stream) {
      stream->writeFrame(port_->playback.data());
      if (ec) ec->playback(port_->playback.data());
    }
  }
  open_ = false;
}

}  // namespace sipstack::media
