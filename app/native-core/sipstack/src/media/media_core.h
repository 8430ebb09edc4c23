// The media side of an endpoint: bridge, sound device, codecs, settings.
// One instance per MediaEngine; AudioMedia handles reach it through PortRef.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "media/arrival_stamps.h"
#include "media/conf_bridge.h"
#include "media/device_controller.h"
#include "sipstack/media.h"
#include "sipstack/media_config.h"

namespace sipstack::media {

class MediaCore;

// What an AudioMedia holds: its bridge slot, valid until the owner removes it.
struct PortRef {
  std::weak_ptr<MediaCore> core;
  int slot = -1;
  std::atomic<bool> valid{true};
};

struct AudioMediaAccess {
  static void bind(AudioMedia& m, std::shared_ptr<PortRef> ref) { m.port_ = std::move(ref); }
  static std::shared_ptr<PortRef> ref(const AudioMedia& m) { return m.port_; }
};

class MediaCore : public std::enable_shared_from_this<MediaCore> {
 public:
  static std::shared_ptr<MediaCore> create(const MediaConfig& config);
  // The core of the running engine, for players, recorders and tones made
  // outside it; nullptr when there is none. Any thread.
  static std::shared_ptr<MediaCore> current();
  ~MediaCore();

  const MediaConfig& config() const { return config_; }
  ConfBridge& bridge() { return *bridge_; }
  DeviceController& devices() { return *devices_; }
  std::shared_ptr<DeviceController> devicesShared() { return devices_; }

  // Adds a port and binds media to it.
  void addPort(AudioMedia& media, BridgePort* port, PortFormat format, const std::string& name);
  // Takes the port out of the bridge; media's operations fail afterwards.
  void removePort(AudioMedia& media);
  // The same without waiting for the media clock: the bridge keeps `port`
  // (the one media was added with) until the clock has let go of it.
  void releasePort(AudioMedia& media, std::shared_ptr<BridgePort> port);
  // source -> sink; opens the sound device when one of them is its port.
  void connect(int source, int sink);

 private:
  explicit MediaCore(const MediaConfig& config);
  MediaConfig config_;
  ArrivalStamps arrivalStamps_;  // for the call streams' RTP, from the start
  std::shared_ptr<ConfBridge> bridge_;
  std::shared_ptr<DeviceController> devices_;
};

}  // namespace sipstack::media
