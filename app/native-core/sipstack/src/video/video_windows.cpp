// The window table.
#include "video/video_windows.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "video/video_devices.h"

namespace sipstack::video {

namespace {

struct Window;
std::shared_ptr<Window> takeWindow(const Window* w);

// A preview window's pictures: to its render port and to the calls that
// send from the camera.
class Fanout : public FrameSink {
 public:
  explicit Fanout(std::shared_ptr<RenderPort> render) : render_(std::move(render)) {}
  void onFrame(const I420Frame& frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (render_) render_->onFrame(frame);
    for (FrameSink* s : sinks_) s->onFrame(frame);
  }
  void add(FrameSink* s) {
    std::lock_guard<std::mutex> lock(mu_);
    sinks_.push_back(s);
  }
  // Waits for a picture on its way: after it returns s gets none.
  void remove(FrameSink* s) {
    std::lock_guard<std::mutex> lock(mu_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), s), sinks_.end());
  }

 private:
  std::mutex mu_;  // held while a picture goes out
  const std::shared_ptr<RenderPort> render_;
  std::vector<FrameSink*> sinks_;
};

// Shutdown of the device layer closes the window's ports and drops it.
struct Window : ShutdownClient {
  void forceClose() override {
    std::shared_ptr<Window> self = takeWindow(this);
    if (capture) capture->close();
    if (render) render->close();
  }

  pjsua_vid_win_type type = PJSUA_WND_TYPE_STREAM;
  int rendId = PJMEDIA_VID_INVALID_DEV;
  int capId = PJMEDIA_VID_INVALID_DEV;
  bool show = false;
  MediaSize size;
  std::weak_ptr<VideoDevices> devs;  // the device layer the window belongs to
  std::shared_ptr<RenderPort> render;
  std::unique_ptr<CapturePort> capture;
  std::shared_ptr<Fanout> fanout;  // preview windows
  // Preview windows, under gCreateMu: calls sending from the camera, and
  // whether a preview was started on it.
  int callUsers = 0;
  bool previewStarted = false;
};

// One window creation at a time (one preview per camera); also guards the
// calls' use of preview windows.
std::mutex gCreateMu;
std::mutex gWinMu;     // the table; never held while a port opens or closes
std::map<int, std::shared_ptr<Window>> gWindows;

// Drops windows of a device layer that has gone.
void pruneLocked() {
  for (auto it = gWindows.begin(); it != gWindows.end();)
    it = it->second->devs.expired() ? gWindows.erase(it) : std::next(it);
}

std::shared_ptr<Window> takeWindow(const Window* w) {
  std::lock_guard<std::mutex> lock(gWinMu);
  for (auto it = gWindows.begin(); it != gWindows.end(); ++it)
    if (it->second.get() == w) {
      std::shared_ptr<Window> found = std::move(it->second);
      gWindows.erase(it);
      return found;
    }
  return nullptr;
}

int freeIdLocked() {
  int id = 0;
  while (gWindows.count(id)) ++id;
  return id;
}

// The in-page preview device, or -3.
int inPagePreviewDevice(VideoDevices& devs) {
  const VideoDevInfoVector2 all = devs.all();
  for (const auto& d : all)
    if (equalsNoCase(d.driver, "ValtoUI") && containsNoCase(d.name, "preview")) return d.id;
  return PJMEDIA_VID_INVALID_DEV;
}

}  // namespace

namespace {

// gCreateMu held. forPreview: a preview started on the camera (not a call).
pj_status_t createVidWinLocked(pjsua_vid_win_type type, const MediaFormatVideo& fmt, int rendId, int capId, bool show,
                               int& wid, bool forPreview) {
  wid = PJSUA_INVALID_ID;
  auto devs = VideoDevices::current();
  if (!devs) return PJMEDIA_EVID_INIT;
  if (type == PJSUA_WND_TYPE_PREVIEW && devs->count() > 0) {
    const int found = inPagePreviewDevice(*devs);
    if (found >= 0 && found != rendId) {
      devs->log(4, "ValtoUI preview: remapping rend_id " + std::to_string(rendId) + " -> " + std::to_string(found));
      rendId = found;
    }
  }
  if (type == PJSUA_WND_TYPE_PREVIEW) {
    capId = devs->resolve(capId, PJMEDIA_DIR_CAPTURE);
    if (capId < 0) return PJMEDIA_EVID_INVDEV;
    const int existing = previewWindowOf(capId);
    if (existing >= 0) {
      wid = existing;
      if (forPreview) {
        std::lock_guard<std::mutex> lock(gWinMu);
        auto it = gWindows.find(existing);
        if (it != gWindows.end()) it->second->previewStarted = true;
      }
      return 0;
    }
  }
  devs->log(4, std::string("Creating video window: type=") + (type == PJSUA_WND_TYPE_PREVIEW ? "preview" : "stream") +
                   ", cap_id=" + std::to_string(capId) + ", rend_id=" + std::to_string(rendId));
  auto w = std::make_shared<Window>();
  w->type = type;
  w->rendId = devs->resolve(rendId, PJMEDIA_DIR_RENDER);
  w->capId = type == PJSUA_WND_TYPE_PREVIEW ? capId : PJMEDIA_VID_INVALID_DEV;
  w->show = show;
  w->devs = devs;
  std::unique_ptr<RenderPort> render = openRenderPortWith(rendId, nullptr, !show);
  // A call's camera works without a self-view to show it on.
  if (!render && (forPreview || type != PJSUA_WND_TYPE_PREVIEW)) return PJMEDIA_EVID_INVDEV;
  w->render = std::move(render);
  if (type == PJSUA_WND_TYPE_PREVIEW) {
    MediaFormatVideo cf = fmt;
    if (cf.width == 0 || cf.height == 0) devs->captureFormat(capId, cf, false);
    w->size = MediaSize{cf.width, cf.height};
    const double fps = videoFps(cf.fpsNum, cf.fpsDenum, 0);
    w->fanout = std::make_shared<Fanout>(w->render);
    w->previewStarted = forPreview;
    w->capture = openCapturePort(capId, cf.width, cf.height, static_cast<unsigned>(fps + 0.5), w->fanout.get());
    if (!w->capture) {
      if (w->render) w->render->close();
      return PJMEDIA_EVID_INVDEV;
    }
  }
  // Before the table lock: shutdown takes the two the other way round.
  if (!devs->addClient(w.get())) {
    w->forceClose();  // shutting down meanwhile
    return PJMEDIA_EVID_INIT;
  }
  std::lock_guard<std::mutex> lock(gWinMu);
  pruneLocked();
  wid = freeIdLocked();
  gWindows[wid] = std::move(w);
  return 0;
}

std::shared_ptr<Window> windowOf(int wid) {
  std::lock_guard<std::mutex> lock(gWinMu);
  auto it = gWindows.find(wid);
  return it == gWindows.end() ? nullptr : it->second;
}

int idOf(const Window* w) {
  std::lock_guard<std::mutex> lock(gWinMu);
  for (const auto& [id, win] : gWindows)
    if (win.get() == w) return id;
  return PJSUA_INVALID_ID;
}

// A call's hold on a preview window.
class CallCapture : public CapturePort {
 public:
  CallCapture(std::weak_ptr<Window> win, std::shared_ptr<Fanout> fanout, FrameSink* sink)
      : win_(std::move(win)), fanout_(std::move(fanout)), sink_(sink) {}
  ~CallCapture() override { close(); }
  void close() override {
    if (!sink_) return;
    fanout_->remove(sink_);
    sink_ = nullptr;
    int toFree = PJSUA_INVALID_ID;
    {
      std::lock_guard<std::mutex> creating(gCreateMu);
      std::shared_ptr<Window> w = win_.lock();
      if (!w) return;
      if (--w->callUsers == 0 && !w->previewStarted) toFree = idOf(w.get());
    }
    // The window left the table already when it was freed meanwhile.
    if (toFree >= 0) freeVidWin(toFree);
  }

 private:
  std::weak_ptr<Window> win_;
  std::shared_ptr<Fanout> fanout_;
  FrameSink* sink_;
};

}  // namespace

pj_status_t createVidWin(pjsua_vid_win_type type, const MediaFormatVideo& fmt, int rendId, int capId, bool show,
                         unsigned windowFlags, int& wid) {
  (void)windowFlags;
  std::lock_guard<std::mutex> creating(gCreateMu);
  return createVidWinLocked(type, fmt, rendId, capId, show, wid, type == PJSUA_WND_TYPE_PREVIEW);
}

std::unique_ptr<CapturePort> openCallCapture(int capId, int rendId, uint32_t width, uint32_t height, unsigned fps,
                                             FrameSink* sink) {
  if (!sink) return nullptr;
  std::lock_guard<std::mutex> creating(gCreateMu);
  MediaFormatVideo fmt;
  fmt.id = PJMEDIA_FORMAT_I420;
  fmt.width = width;
  fmt.height = height;
  fmt.fpsNum = static_cast<int>(fps);
  fmt.fpsDenum = 1;
  int wid = PJSUA_INVALID_ID;
  if (createVidWinLocked(PJSUA_WND_TYPE_PREVIEW, fmt, rendId, capId, false, wid, false) != 0) return nullptr;
  std::shared_ptr<Window> w = windowOf(wid);
  if (!w || !w->fanout) return nullptr;
  ++w->callUsers;
  w->fanout->add(sink);
  return std::make_unique<CallCapture>(w, w->fanout, sink);
}

void freeVidWin(int wid) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> lock(gWinMu);
    auto it = gWindows.find(wid);
    if (it == gWindows.end()) return;
    w = std::move(it->second);
    gWindows.erase(it);  // the id is free again at once
  }
  if (auto devs = w->devs.lock()) {
    devs->removeClient(w.get());
    devs->log(4, "Window " + std::to_string(wid) + ": destroying..");
  }
  // The camera first: after close() it sends nothing more, and it stops on a
  // thread of its own.
  if (w->capture) w->capture->close();
  if (w->render) w->render->close();
}

int previewWindowOf(int capId) {
  std::lock_guard<std::mutex> lock(gWinMu);
  pruneLocked();
  for (const auto& [id, w] : gWindows)
    if (w->type == PJSUA_WND_TYPE_PREVIEW && w->capId == capId) return id;
  return PJSUA_INVALID_ID;
}

pj_status_t vidWinInfo(int wid, VideoWindowInfo& info) {
  std::lock_guard<std::mutex> lock(gWinMu);
  pruneLocked();
  auto it = gWindows.find(wid);
  if (it == gWindows.end()) return kEInval;
  const Window& w = *it->second;
  info = VideoWindowInfo{};
  info.renderDeviceId = w.rendId;
  info.captureDeviceId = w.capId;
  info.show = w.show;
  info.size = w.size;
  info.type = w.type;
  return 0;
}

pj_status_t vidWinShow(int wid, bool show) {
  std::shared_ptr<RenderPort> render;
  {
    std::lock_guard<std::mutex> lock(gWinMu);
    auto it = gWindows.find(wid);
    if (it == gWindows.end()) return kEInval;
    it->second->show = show;
    render = it->second->render;
  }
  // A device without the capability keeps showing what it shows.
  if (render) renderPortSetHide(*render, !show);
  return 0;
}

std::shared_ptr<RenderPort> vidWinRenderPort(int wid) {
  std::lock_guard<std::mutex> lock(gWinMu);
  auto it = gWindows.find(wid);
  if (it == gWindows.end() || it->second->type != PJSUA_WND_TYPE_STREAM) return nullptr;
  return it->second->render;
}

}  // namespace sipstack::video
