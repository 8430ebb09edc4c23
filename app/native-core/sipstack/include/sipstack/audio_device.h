// Sound devices of the endpoint (ALSA), and the null device.
//
// Device ids: -1 the default capture device, -2 the default playback device,
// 0.. an index into the list of the last refreshDevs(). The selected devices
// open when a connection to or from their bridge port is made (or when they
// are selected while a connection exists) and close after
// MediaConfig::sndAutoCloseTime seconds without connections.
//
// Threads: any API thread; never the media clock thread. Errors throw Error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sipstack/media.h"

namespace sipstack {

namespace media {
class DeviceController;
class SoundWatch;
}

struct AudioDevInfo {
  std::string name;    // ALSA PCM name, e.g. "default", "hw:CARD=PCH,DEV=0"
  std::string driver;  // "ALSA"
  // Channels of each direction; 0 when the PCM does not open that way.
  unsigned inputCount = 0;
  unsigned outputCount = 0;
  unsigned defaultSamplesPerSec = 0;
};
using AudioDevInfoVector2 = std::vector<AudioDevInfo>;

constexpr int kDefaultCaptureDev = -1;
constexpr int kDefaultPlaybackDev = -2;
constexpr int kNullDev = -99;  // what getCaptureDev/getPlaybackDev report on the null device

class AudDevManager {
 public:
  explicit AudDevManager(std::shared_ptr<media::DeviceController> controller);
  ~AudDevManager();
  AudDevManager(const AudDevManager&) = delete;
  AudDevManager& operator=(const AudDevManager&) = delete;

  // Re-reads the device list from ALSA when the sound device nodes or ALSA's
  // configuration files changed since the last read; otherwise keeps it.
  void refreshDevs();
  unsigned getDevCount() const;
  // Throws Error EINVAL for an index the list does not have.
  AudioDevInfo getDevInfo(int id) const;
  AudioDevInfoVector2 enumDev2() const;

  int getCaptureDev() const;
  int getPlaybackDev() const;
  // Select one direction and keep the other. The device (re)opens at once
  // when connections exist, and the error of a failed open is thrown.
  void setCaptureDev(int captureDev);
  void setPlaybackDev(int playbackDev);
  // Use the null device: the bridge runs on a software clock, no audio I/O.
  void setNullDev();
  bool isNullDev() const;
  // True while a real device is open.
  bool sndIsActive() const;

  // The sound device's bridge port: capture is what it transmits, playback
  // what it receives. Both are the same port.
  AudioMedia& getCaptureDevMedia();
  AudioMedia& getPlaybackDevMedia();

  // Volume in percent 0-100, applied at once to an open device and again
  // whenever a device opens. Throws Error ENOTSUP (the reason says why) when
  // the open device has no such control.
  void setInputVolume(unsigned volume, bool keep = true);
  void setOutputVolume(unsigned volume, bool keep = true);
  unsigned getInputVolume() const;
  unsigned getOutputVolume() const;

 private:
  std::shared_ptr<media::DeviceController> controller_;
};

// Tells, without polling, when the device list may have changed: it watches
// what refreshDevs() looks at (the sound device nodes, ALSA's configuration
// files, a sound server's sockets) with inotify. A change it reports may
// leave the list as it was; refreshDevs() tells.
//
// Threads: wait() on one thread at a time; wake() from any thread.
class AudDevWatch {
 public:
  // Throws Error ENOTSUP when the system cannot watch (too many watchers).
  AudDevWatch();
  ~AudDevWatch();
  AudDevWatch(const AudDevWatch&) = delete;
  AudDevWatch& operator=(const AudDevWatch&) = delete;

  // Waits up to timeoutMs (negative: without limit) for a change or for
  // wake(); true when something changed.
  bool wait(int timeoutMs);
  // Ends a wait() under way, or the next one, at once.
  void wake();

 private:
  std::unique_ptr<media::SoundWatch> impl_;
};

}  // namespace sipstack
