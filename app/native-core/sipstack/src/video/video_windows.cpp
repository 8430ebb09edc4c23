// The window table.
#include "video/video_windows.h"

#include <map>
#include <mutex>

#include "video/video_devices.h"

namespace sipstack::video {

namespace {

struct Window;
std::shared_ptr<Window> takeWindow(const Window* w);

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
};

std::mutex gCreateMu;  // one window creation at a time (one preview per camera)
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

pj_status_t createVidWin(pjsua_vid_win_type type, const MediaFormatVideo& fmt, int rendId, int capId, bool show,
                         unsigned windowFlags, int& wid) {
  (void)windowFlags;
  std::lock_guard<std::mutex> creating(gCreateMu);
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
  if (!render) return PJMEDIA_EVID_INVDEV;
  w->render = std::move(render);
  if (type == PJSUA_WND_TYPE_PREVIEW) {
    MediaFormatVideo cf = fmt;
    if (cf.width == 0 || cf.height == 0) devs->captureFormat(capId, cf, false);
    w->size = MediaSize{cf.width, cf.height};
    const double fps = videoFps(cf.fpsNum, cf.fpsDenum, 0);
    w->capture = openCapturePort(capId, cf.width, cf.height, static_cast<unsigned>(fps + 0.5), w->render.get());
    if (!w->capture) {
      w->render->close();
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
