/*
 * Joins the audio bridge and the sound device controller, and gives media objects their place on
 * the bridge. Each bound object shares a PortRef holding a slot number and a weak pointer back to
 * the core. Removal clears that ref's valid flag before the bridge is told.
 */
#include "media/media_core.h"

#include <mutex>

#include "sipstack/error.h"

namespace sipstack::media {

namespace {
std::mutex gCurrentMutex;
// Weak, so this global never keeps a core alive: once the last owner lets go, current() returns
// nullptr.
std::weak_ptr<MediaCore> gCurrent;
}  // namespace

MediaCore::MediaCore(const MediaConfig& config) : config_(config) {
  BridgeConfig bc;
  bc.clockRate = config.clockRate;
  bc.channels = config.channelCount;
  bc.ptimeMs = config.audioFramePtime;
  bc.maxPorts = config.maxMediaPorts;
  bc.quality = config.quality;
  bridge_ = std::make_shared<ConfBridge>(bc);
}

std::shared_ptr<MediaCore> MediaCore::create(const MediaConfig& config) {
  // The constructor is private, which rules out make_shared; a shared_ptr must own the core before
  // the ref below can point back weakly.
  std::shared_ptr<MediaCore> core(new MediaCore(config));
  core->devices_ = std::make_shared<DeviceController>(config, core->bridge_);
  auto ref = std::make_shared<PortRef>();
  ref->core = core;
  ref->slot = core->devices_->devicePortSlot();
  AudioMediaAccess::bind(core->devices_->deviceMedia(), ref);
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  // Published last, so current() cannot hand out a core whose devices_ is still unset. A later
  // create() replaces the entry.
  gCurrent = core;
  return core;
}

std::shared_ptr<MediaCore> MediaCore::current() {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  return gCurrent.lock();
}

MediaCore::~MediaCore() {
  if (!devices_) return;  // create() failed before the sound device existed
  if (auto ref = AudioMediaAccess::ref(devices_->deviceMedia())) ref->valid = false;
  devices_.reset();  // stops the clock
}

void MediaCore::addPort(AudioMedia& media, BridgePort* port, PortFormat format, const std::string& name) {
  auto ref = std::make_shared<PortRef>();
  ref->core = shared_from_this();
  ref->slot = bridge_->addPort(port, format, name);
  AudioMediaAccess::bind(media, ref);
}

void MediaCore::removePort(AudioMedia& media) {
  auto ref = AudioMediaAccess::ref(media);
  // The exchange lets just one caller through, so a second removal, or one racing with
  // releasePort(), returns without touching the slot again.
  if (!ref || !ref->valid.exchange(false)) return;
  bridge_->removePort(ref->slot);
}

void MediaCore::releasePort(AudioMedia& media, std::shared_ptr<BridgePort> port) {
  auto ref = AudioMediaAccess::ref(media);
  if (!ref || !ref->valid.exchange(false)) return;
  bridge_->releasePort(ref->slot, std::move(port));
}

void MediaCore::connect(int source, int sink) {
  if (!bridge_->hasPort(source) || !bridge_->hasPort(sink))
    throw Error(kEInval, "AudioMedia::startTransmit()", "EINVAL: no such bridge port");
  const int dev = devices_->devicePortSlot();
  // Done before connecting: if opening throws, no connection has been made.
  if (source == dev || sink == dev) devices_->ensureOpen();
  bridge_->connect(source, sink);
}

}  // namespace sipstack::media
