// The video device layer inside the stack: the drivers (V4L2 cameras, the
// colour-bar source, registered drivers), the global device list, the
// remembered capture formats, the capture streams that are stopping, and the
// open ports and windows that shutdown has to end.
//
// One VideoDevices object runs between startUp() and shutDown() (the
// Endpoint's libInit and libDestroy). Users hold it by shared_ptr, so an
// object reached just before shutDown() stays valid; after shutDown() it
// refuses new streams.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "sipstack/video.h"

namespace sipstack::video {

class V4l2Io;

// Something shutdown must end before the drivers go: an open port.
class ShutdownClient {
 public:
  virtual ~ShutdownClient() = default;
  virtual void forceClose() = 0;
};

using VideoLogFn = std::function<void(int level, const std::string& text)>;

class VideoDevices {
 public:
  // io: the V4L2 system calls (null: the real ones).
  static void startUp(std::unique_ptr<V4l2Io> io, VideoLogFn log);
  // Closes windows and ports, waits for every stopping camera, destroys the
  // drivers. Safe to call when not running.
  static void shutDown();
  static std::shared_ptr<VideoDevices> current();

  explicit VideoDevices(std::unique_ptr<V4l2Io> io, VideoLogFn log);
  ~VideoDevices();

  void log(int level, const std::string& text) const;

  // ---- the device list (any thread) ----
  void refresh() EXCLUDES(mu_);
  unsigned count() EXCLUDES(mu_);
  pj_status_t info(int devId, VideoDevInfo& out) EXCLUDES(mu_);
  VideoDevInfoVector2 all() EXCLUDES(mu_);
  // -1 / -2 → the first capture / render device; others checked. -3 when none.
  int resolve(int devId, pjmedia_dir dir) EXCLUDES(mu_);
  // A name that stays with a device across rescans (driver, name, occurrence).
  std::string deviceKey(int devId) EXCLUDES(mu_);

  void setFormat(int devId, const MediaFormatVideo& fmt, bool keep) EXCLUDES(mu_);
  // The format the next capture stream opens with: the one set with
  // setFormat (remembered true; a one-shot format is consumed when consume),
  // else the device's first format.
  pj_status_t captureFormat(int devId, MediaFormatVideo& out, bool consume, bool* remembered = nullptr)
      EXCLUDES(mu_);

  pj_status_t registerFactory(std::unique_ptr<VidDevFactory> f) EXCLUDES(mu_);
  pj_status_t unregisterFactory(VidDevFactory* f) EXCLUDES(mu_);

  // The driver's default stream parameters of a device, with global ids.
  pj_status_t defaultParam(int devId, VidDevParam& out) EXCLUDES(mu_);

  // Opens a stream on global device param.capId (capture) or param.rendId
  // (render); the ids are global here and translated for the driver.
  pj_status_t openStream(const VidDevParam& param, VidDevStreamCallback* cb,
                         std::unique_ptr<VidDevStream>& out) EXCLUDES(mu_);

  // Capture ports open per device key (isCaptureActive).
  void captureOpened(const std::string& key, int delta) EXCLUDES(mu_);
  bool captureActive(const std::string& key) EXCLUDES(mu_);

  // ---- capture streams that stop on threads of their own ----
  // Stops and destroys the stream on a new thread; `keepAlive` lives until
  // then (the stream's callback object).
  void stopAsync(const std::string& key, std::unique_ptr<VidDevStream> stream,
                 std::shared_ptr<void> keepAlive);
  // Returns when no stream of that device is stopping any more.
  void awaitStops(const std::string& key);
  bool stopping(const std::string& key);

  // ---- what shutdown ends ----
  // false once shutdown has begun (the client is not added).
  bool addClient(ShutdownClient* c);
  void removeClient(ShutdownClient* c);
  bool closing();

 private:
  struct Device {
    VidDevFactory* factory = nullptr;
    unsigned local = 0;
    VideoDevInfo info;
    std::string key;
  };
  struct StopJob {
    std::string key;
    std::thread thread;
    bool done = false;
  };
  struct Remembered {
    MediaFormatVideo fmt;
    bool keep = false;
  };

  void shutDownSelf();
  void rebuildLocked() REQUIRES(mu_);
  void reapLocked();

  VideoLogFn log_;
  common::Mutex mu_;
  std::vector<std::unique_ptr<VidDevFactory>> factories_ GUARDED_BY(mu_);
  std::vector<Device> devices_ GUARDED_BY(mu_);
  std::map<std::string, Remembered> formats_ GUARDED_BY(mu_);
  std::map<std::string, int> openCaptures_ GUARDED_BY(mu_);

  std::mutex stopMu_;  // plain: waited on with stopCv_
  std::condition_variable stopCv_;
  std::vector<std::unique_ptr<StopJob>> stops_;  // guarded by stopMu_

  // Recursive: shutdown holds it while a client closes, and a closing port
  // removes itself. A client removes itself before it takes its own lock.
  std::recursive_mutex clientMu_;
  std::vector<ShutdownClient*> clients_;  // guarded by clientMu_
  bool closing_ = false;                  // guarded by clientMu_
};

// The colour-bar test source, driver "Colorbar", one capture device
// "Colorbar generator"; paints at the stream's size and rate on its thread.
std::unique_ptr<VidDevFactory> createColourBarFactory();

// Case-insensitive helpers for driver and device names.
bool equalsNoCase(const std::string& a, const std::string& b);
bool containsNoCase(const std::string& text, const std::string& part);

}  // namespace sipstack::video
