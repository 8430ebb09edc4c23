// The video device layer: drivers, the global device list, capture stops.
#include "video/video_devices.h"

#include <algorithm>
#include <cctype>

#include "video/v4l2_device.h"

namespace sipstack::video {

namespace {
// Guards the pointer alone and is held briefly; the object's own work is done under its own locks.
std::mutex gMu;
// Shared, so a caller that obtained it from current() keeps the object alive past shutDown().
std::shared_ptr<VideoDevices> gDevices;  // guarded by gMu
}  // namespace

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Works on lower-case copies of both strings. An empty part is found in any text.
bool containsNoCase(const std::string& text, const std::string& part) {
  std::string t = text, p = part;
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.find(p) != std::string::npos;
}

void VideoDevices::startUp(std::unique_ptr<V4l2Io> io, VideoLogFn log) {
  // Built before the lock is taken, because the constructor enumerates devices. If an instance
  // already exists, the new one is discarded; it was declared before the lock, so its destructor
  // runs after gMu is released.
  auto d = std::make_shared<VideoDevices>(std::move(io), std::move(log));
  std::lock_guard<std::mutex> lock(gMu);
  if (gDevices) return;  // already running
  gDevices = std::move(d);
}

// Takes the instance out under the lock and closes it outside. Code that calls current() during
// the shutdown therefore gets null instead of waiting on gMu.
void VideoDevices::shutDown() {
  std::shared_ptr<VideoDevices> d;
  {
    std::lock_guard<std::mutex> lock(gMu);
    d = std::move(gDevices);
    gDevices.reset();
  }
  // Called explicitly because other holders of the pointer may delay the destructor.
  if (d) d->shutDownSelf();
}

std::shared_ptr<VideoDevices> VideoDevices::current() {
  std::lock_guard<std::mutex> lock(gMu);
  return gDevices;
}

VideoDevices::VideoDevices(std::unique_ptr<V4l2Io> io, VideoLogFn log) : log_(std::move(log)) {
  std::vector<std::unique_ptr<VidDevFactory>> builtIn;
  // Cameras are registered first and so get the lowest ids, which also makes them the first
  // candidates when resolve() looks for a default.
  builtIn.push_back(createV4l2Factory(io ? std::move(io) : systemV4l2Io(), log_));
  builtIn.push_back(createColourBarFactory());
  common::LockGuard<common::Mutex> lock(mu_);
  for (auto& f : builtIn) {
    if (f->init() != 0) {
      // A driver that fails to start is left out, and the others still work.
      f->destroy();
      continue;
    }
    factories_.push_back(std::move(f));
  }
  rebuildLocked();
}

VideoDevices::~VideoDevices() { shutDownSelf(); }

void VideoDevices::log(int level, const std::string& text) const {
  if (log_) log_(level, text);
}

// The order is fixed: clients give up their streams, the stop threads finish with them, and then
// the drivers go. A second run, such as from the destructor after shutDown(), finds the lists
// empty.
void VideoDevices::shutDownSelf() {
  {
    // Windows and ports first: their capture streams go to stop threads.
    // Held throughout, so that no client is deleted under forceClose().
    std::lock_guard<std::recursive_mutex> lock(clientMu_);
    // Set before the first client is closed, so that addClient() refuses newcomers and the loop
    // below comes to an end.
    closing_ = true;
    while (!clients_.empty()) {
      // The client is removed from the list before the call and the loop looks at the list afresh
      // each time, so forceClose() may itself call removeClient(). The mutex is recursive for such
      // calls on this thread.
      ShutdownClient* c = clients_.back();
      clients_.pop_back();
      c->forceClose();
    }
  }
  // Every stop thread is joined before a driver goes.
  std::vector<std::unique_ptr<StopJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    // The jobs are moved out so that the joins happen without stopMu_; a stop thread needs that
    // mutex to mark itself done, and joining under it would deadlock.
    jobs.swap(stops_);
  }
  for (auto& j : jobs)
    if (j->thread.joinable()) j->thread.join();
  std::vector<std::unique_ptr<VidDevFactory>> factories;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    factories.swap(factories_);
    // Devices hold raw pointers to their factories, so they are cleared in the same locked step
    // that takes the factories away.
    devices_.clear();
  }
  for (auto& f : factories) f->destroy();
}

// The caller holds mu_. A device's id is its position in devices_, so ids can shift on a rebuild.
// The key is made from driver, name and a running number, and stays the same as long as equally
// named devices keep their order.
void VideoDevices::rebuildLocked() {
  devices_.clear();
  std::map<std::string, int> seen;
  for (auto& f : factories_) {
    const unsigned n = f->getDevCount();
    for (unsigned i = 0; i < n; ++i) {
      Device d;
      d.factory = f.get();
      // The driver's own index is kept separately from the id: with three cameras ahead of it,
      // another driver's device 0 has id 3. openStream() and defaultParam() translate between
      // them.
      d.local = i;
      if (f->getDevInfo(i, d.info) != 0) continue;
      d.info.id = static_cast<int>(devices_.size());
      const std::string base = d.info.driver + "/" + d.info.name;
      // Two cameras called Cam get the keys v4l2/Cam#0 and v4l2/Cam#1, since a new map entry
      // starts at 0.
      d.key = base + "#" + std::to_string(seen[base]++);
      devices_.push_back(std::move(d));
    }
  }
}

// Ids obtained earlier may refer to other devices afterwards; deviceKey() gives a name that does
// not depend on the position.
void VideoDevices::refresh() {
  common::LockGuard<common::Mutex> lock(mu_);
  for (auto& f : factories_) f->refresh();
  rebuildLocked();
}

unsigned VideoDevices::count() {
  common::LockGuard<common::Mutex> lock(mu_);
  return static_cast<unsigned>(devices_.size());
}

pj_status_t VideoDevices::info(int devId, VideoDevInfo& out) {
  common::LockGuard<common::Mutex> lock(mu_);
  if (devId < 0 || static_cast<size_t>(devId) >= devices_.size()) return PJMEDIA_EVID_INVDEV;
  out = devices_[static_cast<size_t>(devId)].info;
  return 0;
}

VideoDevInfoVector2 VideoDevices::all() {
  common::LockGuard<common::Mutex> lock(mu_);
  VideoDevInfoVector2 v;
  for (const auto& d : devices_) v.push_back(d.info);
  return v;
}

int VideoDevices::resolve(int devId, pjmedia_dir dir) {
  common::LockGuard<common::Mutex> lock(mu_);
  // The two default constants are handled before the range check, as they are not real ids. Both
  // are treated alike: the first device that supports the wanted direction is taken, so dir
  // decides.
  if (devId == PJMEDIA_VID_DEFAULT_CAPTURE_DEV || devId == PJMEDIA_VID_DEFAULT_RENDER_DEV) {
    for (const auto& d : devices_)
      if (d.info.dir & dir) return d.info.id;
    return PJMEDIA_VID_INVALID_DEV;
  }
  if (devId < 0 || static_cast<size_t>(devId) >= devices_.size()) return PJMEDIA_VID_INVALID_DEV;
  if (!(devices_[static_cast<size_t>(devId)].info.dir & dir)) return PJMEDIA_VID_INVALID_DEV;
  return devId;
}

std::string VideoDevices::deviceKey(int devId) {
  common::LockGuard<common::Mutex> lock(mu_);
  if (devId < 0 || static_cast<size_t>(devId) >= devices_.size()) return {};
  return devices_[static_cast<size_t>(devId)].key;
}

void VideoDevices::setFormat(int devId, const MediaFormatVideo& fmt, bool keep) {
  common::LockGuard<common::Mutex> lock(mu_);
  if (devId < 0 || static_cast<size_t>(devId) >= devices_.size()) return;
  // Stored by key instead of id, so that the setting follows the device when a rebuild renumbers
  // the list. An earlier setting for the same device is replaced.
  formats_[devices_[static_cast<size_t>(devId)].key] = Remembered{fmt, keep};
}

// Tries the remembered format, then the device's first listed one, then a fixed 640x480 I420. The
// remembered flag is true just in the first case, so a caller can tell a chosen format from a
// default.
pj_status_t VideoDevices::captureFormat(int devId, MediaFormatVideo& out, bool consume, bool* remembered) {
  if (remembered) *remembered = false;
  common::LockGuard<common::Mutex> lock(mu_);
  if (devId < 0 || static_cast<size_t>(devId) >= devices_.size()) return PJMEDIA_EVID_INVDEV;
  const Device& d = devices_[static_cast<size_t>(devId)];
  auto it = formats_.find(d.key);
  if (it != formats_.end()) {
    out = it->second.fmt;
    if (remembered) *remembered = true;
    // A format set without keep serves a single consuming call. A query with consume false leaves
    // it in place.
    if (consume && !it->second.keep) formats_.erase(it);
    return 0;
  }
  if (!d.info.fmt.empty()) {
    out = d.info.fmt.front();
    return 0;
  }
  out = MediaFormatVideo{};
  out.id = PJMEDIA_FORMAT_I420;
  out.width = 640;
  out.height = 480;
  out.fpsNum = 25;
  return 0;
}

// Takes ownership even when it fails. The driver is initialised before the lock is taken, so a
// slow start does not block other users of the list.
pj_status_t VideoDevices::registerFactory(std::unique_ptr<VidDevFactory> f) {
  if (!f) return PJMEDIA_EVID_INIT;
  const pj_status_t st = f->init();
  if (st != 0) {
    f->destroy();
    return st;
  }
  common::LockGuard<common::Mutex> lock(mu_);
  factories_.push_back(std::move(f));
  rebuildLocked();
  return 0;
}

// The pointer serves to find the entry. The list is rebuilt under the lock, so no device refers to
// the driver any more when destroy() runs outside it. Devices that came later move to lower ids.
pj_status_t VideoDevices::unregisterFactory(VidDevFactory* f) {
  std::unique_ptr<VidDevFactory> gone;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    auto it = std::find_if(factories_.begin(), factories_.end(), [f](const auto& p) { return p.get() == f; });
    if (it == factories_.end()) return PJMEDIA_EVID_INVDEV;
    gone = std::move(*it);
    factories_.erase(it);
    rebuildLocked();
  }
  gone->destroy();
  return 0;
}

pj_status_t VideoDevices::defaultParam(int devId, VidDevParam& out) {
  common::LockGuard<common::Mutex> lock(mu_);
  if (devId < 0 || static_cast<size_t>(devId) >= devices_.size()) return PJMEDIA_EVID_INVDEV;
  const Device& d = devices_[static_cast<size_t>(devId)];
  out = VidDevParam{};
  const pj_status_t st = d.factory->defaultParam(d.local, out);
  if (st != 0) return st;
  // The driver filled in its own index, which means nothing to callers, so it is replaced by the
  // global id. A negative value marks an unused direction and stays.
  if (out.capId >= 0) out.capId = devId;
  if (out.rendId >= 0) out.rendId = devId;
  return 0;
}

// The reverse translation of defaultParam(): the global id becomes the driver's index in a copy of
// the parameters. A request that includes capture is routed by capId. The lock is held while the
// stream is created, so the driver cannot be unregistered in the middle.
pj_status_t VideoDevices::openStream(const VidDevParam& param, VidDevStreamCallback* cb,
                                     std::unique_ptr<VidDevStream>& out) {
  common::LockGuard<common::Mutex> lock(mu_);
  const bool capture = param.dir & PJMEDIA_DIR_CAPTURE;
  const int id = capture ? param.capId : param.rendId;
  if (id < 0 || static_cast<size_t>(id) >= devices_.size()) return PJMEDIA_EVID_INVDEV;
  const Device& d = devices_[static_cast<size_t>(id)];
  VidDevParam local = param;
  if (capture)
    local.capId = static_cast<int>(d.local);
  else
    local.rendId = static_cast<int>(d.local);
  return d.factory->createStream(local, cb, out);
}

void VideoDevices::captureOpened(const std::string& key, int delta) {
  common::LockGuard<common::Mutex> lock(mu_);
  // Entries at zero or below are erased, so captureActive() can test for mere presence. A delta of
  // 1 followed by -1 leaves nothing behind.
  if ((openCaptures_[key] += delta) <= 0) openCaptures_.erase(key);
}

bool VideoDevices::captureActive(const std::string& key) {
  common::LockGuard<common::Mutex> lock(mu_);
  return openCaptures_.count(key) > 0;
}

// ---- capture stops ----

void VideoDevices::reapLocked() {
  for (auto it = stops_.begin(); it != stops_.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = stops_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes over the stream and closes it on a thread of its own, because stop() may have to wait for
// a capture thread. awaitStops() and stopping() follow the progress by key.
void VideoDevices::stopAsync(const std::string& key, std::unique_ptr<VidDevStream> stream,
                             std::shared_ptr<void> keepAlive) {
  if (!stream) return;
  std::lock_guard<std::mutex> lock(stopMu_);
  reapLocked();
  auto job = std::make_unique<StopJob>();
  job->key = key;
  StopJob* raw = job.get();
  // Raw pointers are used so that ownership survives a failed thread creation: had the stream been
  // moved into the lambda, it would be lost with it and the fallback would have nothing to stop.
  VidDevStream* s = stream.release();
  void* keep = new std::shared_ptr<void>(std::move(keepAlive));
  try {
    raw->thread = std::thread([this, raw, s, keep] {
      s->stop();
      s->destroy();
      delete s;
      // Released after the stream is deleted, so that whatever keepAlive holds outlives the last
      // use by the stream.
      delete static_cast<std::shared_ptr<void>*>(keep);
      std::lock_guard<std::mutex> l(stopMu_);
      // Set last and under the lock, so a waiter that sees it knows the stream is gone. The thread
      // cannot get here before the job is listed, because stopAsync() holds stopMu_ until it
      // returns.
      raw->done = true;
      stopCv_.notify_all();
    });
  } catch (...) {
    // No thread: stop on the caller's thread instead.
    s->stop();
    s->destroy();
    delete s;
    delete static_cast<std::shared_ptr<void>*>(keep);
    return;
  }
  stops_.push_back(std::move(job));
}

// Blocks until no stop for this device is pending, and returns at once if there is none. The wait
// gives up stopMu_ meanwhile, which the stop threads need to report.
void VideoDevices::awaitStops(const std::string& key) {
  std::unique_lock<std::mutex> lock(stopMu_);
  stopCv_.wait(lock, [&] {
    for (const auto& j : stops_)
      if (j->key == key && !j->done) return false;
    return true;
  });
  reapLocked();
}

bool VideoDevices::stopping(const std::string& key) {
  std::lock_guard<std::mutex> lock(stopMu_);
  for (const auto& j : stops_)
    if (j->key == key && !j->done) return true;
  return false;
}

// Returns false once shutdown has begun; the client is then not listed and will get no
// forceClose(). The list does not own its clients, so they must call removeClient() before they
// are destroyed.
bool VideoDevices::addClient(ShutdownClient* c) {
  std::lock_guard<std::recursive_mutex> lock(clientMu_);
  if (closing_) return false;
  clients_.push_back(c);
  return true;
}

// Waits while another thread is closing clients, so a client that calls this before its
// destruction is not deleted under forceClose(). A pointer that is not listed is ignored.
void VideoDevices::removeClient(ShutdownClient* c) {
  std::lock_guard<std::recursive_mutex> lock(clientMu_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

bool VideoDevices::closing() {
  std::lock_guard<std::recursive_mutex> lock(clientMu_);
  return closing_;
}

}  // namespace sipstack::video
