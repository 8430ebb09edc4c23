// The public video device API: argument checks and one call into the
// device layer each.
#include <cmath>

#include "sipstack/video.h"
#include "video/video_devices.h"
#include "video/video_windows.h"

namespace sipstack {

namespace {
// The shared pointer keeps the device layer object alive for as long as the caller holds it, even
// if another thread shuts the layer down meanwhile.
std::shared_ptr<video::VideoDevices> devicesOrThrow(const char* op) {
  auto d = video::VideoDevices::current();
  if (!d) throw Error(PJMEDIA_EVID_INIT, op, statusName(PJMEDIA_EVID_INIT) + ": the video device layer is not running");
  return d;
}

// Being noreturn lets lookupDev() end in this call without a return value after it.
[[noreturn]] void throwStatus(pj_status_t st, const char* op, const std::string& what) {
  throw Error(st, op, statusName(st) + ": " + what);
}
}  // namespace

void VidDevManager::refreshDevs() { devicesOrThrow("VidDevManager::refreshDevs()")->refresh(); }

unsigned VidDevManager::getDevCount() { return devicesOrThrow("VidDevManager::getDevCount()")->count(); }

VideoDevInfo VidDevManager::getDevInfo(int devId) {
  auto d = devicesOrThrow("VidDevManager::getDevInfo()");
  VideoDevInfo info;
  const pj_status_t st = d->info(devId, info);
  if (st != 0) throwStatus(st, "VidDevManager::getDevInfo()", "no video device " + std::to_string(devId));
  return info;
}

VideoDevInfoVector2 VidDevManager::enumDev2() { return devicesOrThrow("VidDevManager::enumDev2()")->all(); }

int VidDevManager::lookupDev(const std::string& driverName, const std::string& devName) {
  // The match is exact on both strings, and the first one in list order wins if two devices share
  // driver and name.
  for (const auto& d : devicesOrThrow("VidDevManager::lookupDev()")->all())
    if (d.driver == driverName && d.name == devName) return d.id;
  throwStatus(PJMEDIA_EVID_INVDEV, "VidDevManager::lookupDev()", "no video device " + driverName + "/" + devName);
}

bool VidDevManager::isCaptureActive(int devId) {
  auto d = devicesOrThrow("VidDevManager::isCaptureActive()");
  // resolve() turns a request such as -1, the default camera, into a list id, and gives a negative
  // value when no capture device fits. The test on id must come first so that deviceKey() is not
  // asked about a negative one; an unknown device is simply not active.
  const int id = d->resolve(devId, PJMEDIA_DIR_CAPTURE);
  return id >= 0 && d->captureActive(d->deviceKey(id));
}

void VidDevManager::setFormat(int devId, const MediaFormatVideo& format, bool keep) {
  auto d = devicesOrThrow("VidDevManager::setFormat()");
  const int id = d->resolve(devId, PJMEDIA_DIR_CAPTURE);
  if (id < 0) throwStatus(PJMEDIA_EVID_INVDEV, "VidDevManager::setFormat()", "no capture device " + std::to_string(devId));
  // Only the media type and the size are checked: 640x480 passes and 0x480 is refused, while the
  // picture format id and the frame rate go to the device layer as they are.
  if (format.type != PJMEDIA_TYPE_VIDEO || format.width == 0 || format.height == 0)
    throwStatus(PJMEDIA_EVID_BADFORMAT, "VidDevManager::setFormat()", "not a video format");
  d->setFormat(id, format, keep);
}

MediaFormatVideo VidDevManager::getFormat(int devId) {
  auto d = devicesOrThrow("VidDevManager::getFormat()");
  MediaFormatVideo f;
  // The resolved id is passed on unchecked, so captureFormat() has to answer a negative one with a
  // non-zero status, which becomes the error below.
  const pj_status_t st = d->captureFormat(d->resolve(devId, PJMEDIA_DIR_CAPTURE), f, false);
  if (st != 0) throwStatus(st, "VidDevManager::getFormat()", "no capture device " + std::to_string(devId));
  return f;
}

pj_status_t VidDevManager::registerFactory(std::unique_ptr<VidDevFactory> factory) {
  auto d = video::VideoDevices::current();
  if (!d) {
    // Ownership has already passed to this function, so the factory still gets its destroy() call
    // here and is deleted on return. A null pointer is tolerated on this path.
    if (factory) factory->destroy();
    return PJMEDIA_EVID_INIT;
  }
  return d->registerFactory(std::move(factory));
}

pj_status_t VidDevManager::unregisterFactory(VidDevFactory* factory) {
  auto d = video::VideoDevices::current();
  // Like registerFactory(), this reports a stopped device layer as a status and does not throw.
  // The raw pointer only names the driver; ownership went to the device layer at registration.
  return d ? d->unregisterFactory(factory) : PJMEDIA_EVID_INIT;
}

VideoWindowInfo VideoWindow::getInfo() const {
  VideoWindowInfo info;
  const pj_status_t st = video::vidWinInfo(winId_, info);
  if (st != 0) throwStatus(st, "VideoWindow::getInfo()", "no video window " + std::to_string(winId_));
  return info;
}

void VideoWindow::Show(bool show) {
  const pj_status_t st = video::vidWinShow(winId_, show);
  if (st != 0) throwStatus(st, "VideoWindow::Show()", "no video window " + std::to_string(winId_));
}

void VideoPreview::start(const VideoPreviewOpParam& param) {
  // The result is not needed: the call is there to throw when the device layer is not running,
  // before a window is attempted.
  devicesOrThrow("VideoPreview::start()");
  int wid = PJSUA_INVALID_ID;
  // wid is not kept. stop() and getVideoWindow() find the window again through the camera, so two
  // VideoPreview objects for the same device act on the same window.
  const pj_status_t st = video::createVidWin(PJSUA_WND_TYPE_PREVIEW, param.format, param.rendId, devId_, param.show,
                                             param.windowFlags, wid);
  if (st != 0) throwStatus(st, "VideoPreview::start()", "cannot open the preview of device " + std::to_string(devId_));
}

void VideoPreview::stop() {
  auto d = video::VideoDevices::current();
  // Stopping without a device layer, or without an open preview, is a quiet no-op, so stop() can
  // be called at any time.
  if (!d) return;
  // devId_ is resolved anew on each call, so a preview made for -1 refers to whichever camera is
  // the default at that moment.
  const int wid = video::previewWindowOf(d->resolve(devId_, PJMEDIA_DIR_CAPTURE));
  if (wid >= 0) video::freeVidWin(wid);
}

VideoWindow VideoPreview::getVideoWindow() {
  auto d = video::VideoDevices::current();
  if (!d) return VideoWindow(PJSUA_INVALID_ID);
  // previewWindowOf() gives a negative id when no preview is open; it is wrapped unchanged, so
  // callers have to test getId() before using the window.
  return VideoWindow(video::previewWindowOf(d->resolve(devId_, PJMEDIA_DIR_CAPTURE)));
}

}  // namespace sipstack
