// The engine's video devices: the in-page render device's registration, the
// scan and choice of camera, render and self-view devices at start-up, the
// video preflight, the camera list, the idle camera release and the video
// start and end of calls.
#include <cctype>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "media/video_sink.h"
#include "sipstack/error.h"
#include "sipstack/video.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
// Driver name that marks a render device as belonging to the page. selectDefaultVideoDevices
// compares it exactly, case included, and passes over renderers of other drivers.
constexpr const char* kInPageDriver = "ValtoUI";

common::Logger& logger() { return common::Logger::getInstance(); }

// dir is a bit mask, so the flag is tested with & rather than ==: a device that both captures and
// renders passes this test and hasRender.
bool hasCapture(const sipstack::VideoDevInfo& d) { return (d.dir & sipstack::PJMEDIA_DIR_CAPTURE) != 0; }
bool hasRender(const sipstack::VideoDevInfo& d) { return (d.dir & sipstack::PJMEDIA_DIR_RENDER) != 0; }

}  // namespace

// Recognises the synthetic colour-bar source, which would otherwise be taken for a camera. The
// driver must match one of two spellings exactly, while the name is searched without regard to
// case, so "My ColorBar 1" matches under any driver.
bool SipManager::isColorbarDevice(const std::string& name, const std::string& driver) {
  if (driver == "Colorbar" || driver == "colorbar") return true;
  std::string lower = name;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of a non-ASCII name can have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("colorbar") != std::string::npos;
}

// Registers the page's renderer first, so that the refresh that follows can list it, then logs the
// devices and picks the defaults. Errors end here as log lines. runVideoPreflight must run
// afterwards, since it judges captureProbeOk and the device ids set here.
void SipManager::enumerateVideoDevices() {
  // Cleared before anything can throw, so a failed scan leaves no ids from an earlier one.
  captureDeviceId = renderDeviceId = previewDeviceId = sipstack::PJMEDIA_VID_INVALID_DEV;
  if (media::VideoSink::registerSink() != 0)
    logger().warn(kComponent, "Could not register the in-page video renderer — remote video cannot be shown");
  try {
    sipstack::VidDevManager& mgr = endpoint.vidDevManager();
    mgr.refreshDevs();
    const unsigned count = mgr.getDevCount();
    // Refresh and count have succeeded, which is enough even for an empty list. An exception that
    // escapes the selection below turns it back to false.
    captureProbeOk = true;
    logger().info(kComponent, "Video devices available: " + std::to_string(count));
    for (unsigned i = 0; i < count; ++i) {
      const std::string head = "  Video device [" + std::to_string(i) + "]: ";
      // Caught per device, so that one unreadable entry costs a log line and not the rest of the
      // scan.
      try {
        const sipstack::VideoDevInfo d = mgr.getDevInfo(static_cast<int>(i));
        logger().debug(kComponent, head + d.name + " driver=" + d.driver + " dir=" + std::to_string(int(d.dir)));
      } catch (...) {
        logger().debug(kComponent, head + "<error reading info>");
      }
    }
    selectDefaultVideoDevices();
  } catch (const sipstack::Error& e) {
    captureProbeOk = false;
    logger().warn(kComponent, "Video device enumeration failed: " + e.info());
  } catch (...) {
    captureProbeOk = false;
    logger().warn(kComponent, "Video devices not available");
  }
}

// Picks camera, renderer and self-view in one pass over the list, then asks the camera for the
// configured picture size and rate. It does not refresh the list itself, so the caller must have
// done so. Errors from getDevCount go up to the caller.
void SipManager::selectDefaultVideoDevices() {
  captureDeviceId = renderDeviceId = previewDeviceId = sipstack::PJMEDIA_VID_INVALID_DEV;
  cameraCount = 0;
  sipstack::VidDevManager& mgr = endpoint.vidDevManager();
  const unsigned count = mgr.getDevCount();
  // Device ids start at 0, so -1 means none found yet. With 0 a colour bar, 1 a camera on another
  // driver and 2 a camera on "dshow", fallback becomes 1, preferred 2 and cameraCount 2, and
  // device 2 is chosen.
  int fallback = -1, preferred = -1;
  for (unsigned i = 0; i < count; ++i) {
    sipstack::VideoDevInfo d;
    try {
      d = mgr.getDevInfo(static_cast<int>(i));
    } catch (...) {
      // Skipping does not shift the others: the loop index itself is the device id.
      continue;
    }
    const int id = static_cast<int>(i);
    if (hasCapture(d) && !isColorbarDevice(d.name, d.driver)) {
      ++cameraCount;
      if (fallback < 0) fallback = id;
      if (preferred < 0 && (d.driver == "dshow" || d.driver == "DShow")) preferred = id;
    }
    if (hasRender(d) && d.driver == kInPageDriver) {
      // The renderers share one driver name, so the device name alone tells the self-view from the
      // remote picture.
      const bool preview = d.name.find("preview") != std::string::npos || d.name.find("Preview") != std::string::npos;
      // The first match of each kind wins. The test relies on the invalid id set above being
      // negative.
      if (preview && previewDeviceId < 0) previewDeviceId = id;
      if (!preview && renderDeviceId < 0) renderDeviceId = id;
    }
  }
  captureDeviceId = preferred >= 0 ? preferred : (fallback >= 0 ? fallback : sipstack::PJMEDIA_VID_INVALID_DEV);

  const std::string geometry =
      std::to_string(config.videoWidth) + "x" + std::to_string(config.videoHeight) + "@" + std::to_string(config.videoFps);
  if (captureDeviceId >= 0) {
    try {
      const sipstack::VideoDevInfo d = mgr.getDevInfo(captureDeviceId);
      sipstack::MediaFormatVideo fmt;
      // The pixel format and bit rates come from the first format the camera lists, while size and
      // rate below always come from the configuration, whatever size the camera listed.
      if (!d.fmt.empty()) {
        fmt = sipstack::MediaFormatVideo{};
        fmt.id = d.fmt.front().id;
        fmt.type = d.fmt.front().type;
        fmt.avgBps = d.fmt.front().avgBps;
        fmt.maxBps = d.fmt.front().maxBps;
      } else {
        fmt.id = 0;
        fmt.type = sipstack::PJMEDIA_TYPE_NONE;
      }
      fmt.width = static_cast<unsigned>(config.videoWidth);
      fmt.height = static_cast<unsigned>(config.videoHeight);
      fmt.fpsNum = config.videoFps;
      // The rate is a fraction: a configured 30 becomes 30/1 frames per second.
      fmt.fpsDenum = 1;
      mgr.setFormat(captureDeviceId, fmt, true);
      logger().info(kComponent, "Default video capture: [" + std::to_string(captureDeviceId) + "] " + d.name + " (" +
                                    d.driver + ") " + geometry);
    } catch (const sipstack::Error& e) {
      // The camera stays selected when its format is refused. Only the failure is logged, and
      // start-up goes on.
      logger().warn(kComponent,
                    "Failed to configure capture device " + std::to_string(captureDeviceId) + ": " + e.info());
    }
  } else {
    logger().warn(kComponent, "No real system camera found (Colorbar-only or empty list)");
  }

  if (renderDeviceId >= 0) {
    // The lookup serves the log line alone, so its failure must not undo the choice of renderer.
    try {
      const sipstack::VideoDevInfo d = mgr.getDevInfo(renderDeviceId);
      logger().info(kComponent,
                    "Default video render: [" + std::to_string(renderDeviceId) + "] " + d.name + " (" + d.driver + ")");
    } catch (...) {
      logger().info(kComponent, "Default video render: [" + std::to_string(renderDeviceId) + "]");
    }
  } else {
    logger().warn(kComponent,
                  "No in-page video renderer found — remote video cannot be shown. The Valto UI sink failed to "
                  "register with pjmedia.");
  }
  if (previewDeviceId >= 0)
    logger().info(kComponent, "Self-view render: [" + std::to_string(previewDeviceId) + "]");
  else
    logger().warn(kComponent,
                  "No in-page self-view renderer found — the local preview will be unavailable, but the call itself "
                  "is unaffected");
}

// Decides whether calls may use video and records why not. The checks run in a fixed order and the
// first failure gives the reason, so with neither a codec nor a renderer the reason is
// "no-video-codec". Codec activation and enumerateVideoDevices must have run before.
void SipManager::runVideoPreflight() {
  videoEnabledConfig = config.videoEnabled;
  videoAvailable = false;
  if (!config.videoEnabled) {
    videoUnavailableReason = "disabled-by-config";
  } else if (activeVideoCodecCount <= 0) {
    videoUnavailableReason = "no-video-codec";
    logger().warn(kComponent,
                  "Video enabled but no video codec could be activated (OpenH264 missing or unsupported) — calls "
                  "stay audio-only");
  } else if (!captureProbeOk) {
    videoUnavailableReason = "capture-probe-failed";
    logger().warn(kComponent, "Video enabled but capture-device enumeration failed — calls stay audio-only");
  } else if (renderDeviceId < 0) {
    videoUnavailableReason = "no-render-device";
    logger().warn(kComponent, "Video enabled but the in-page renderer did not register — calls stay audio-only");
  } else {
    videoAvailable = true;
    // A missing camera does not block video, because the remote picture can still be shown. A
    // non-empty reason therefore does not mean that video is off; videoAvailable has to be read
    // for that.
    videoUnavailableReason = captureDeviceId < 0 ? "no-capture-device-receive-only" : "";
    std::string line = "Video preflight OK: codec=" + activeVideoCodec +
                       " codecs=" + std::to_string(activeVideoCodecCount) + " cameras=" + std::to_string(cameraCount) +
                       " captureDev=" + std::to_string(captureDeviceId) + " renderDev=" +
                       std::to_string(renderDeviceId) + " previewDev=" + std::to_string(previewDeviceId) +
                       " geometry=" + std::to_string(config.videoWidth) + "x" + std::to_string(config.videoHeight) +
                       "@" + std::to_string(config.videoFps);
    if (!videoUnavailableReason.empty()) line += " (" + videoUnavailableReason + ")";
    logger().info(kComponent, line);
  }
}

// Lists the cameras as of the last refresh, since it does not refresh. The result is empty when
// video is disabled or the scan failed, and holds the entries gathered so far when the stack fails
// part-way.
std::vector<VideoDeviceEntry> SipManager::getVideoDevices() {
  std::vector<VideoDeviceEntry> list;
  if (!videoEnabledConfig || !captureProbeOk) return list;
  // The audio side's mutex, so the listing waits while a sound-device operation holds it. It is
  // recursive, so a thread that already owns it may call in.
  common::LockGuard<common::RecursiveMutex> lock(audio_.audioDeviceMutex);
  try {
    sipstack::VidDevManager& mgr = endpoint.vidDevManager();
    const unsigned count = mgr.getDevCount();
    for (unsigned i = 0; i < count; ++i) {
      sipstack::VideoDevInfo d;
      try {
        d = mgr.getDevInfo(static_cast<int>(i));
      } catch (...) {
        continue;
      }
      // The same filter as in selectDefaultVideoDevices, so that the list and cameraCount agree on
      // what a camera is. The id is the position in the full device list, not in this one.
      if (hasCapture(d) && !isColorbarDevice(d.name, d.driver))
        list.push_back(VideoDeviceEntry{static_cast<int32_t>(i), d.name, d.driver});
    }
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Video device listing failed: " + e.info());
  } catch (...) {
    logger().warn(kComponent, "Video device listing failed (unknown error)");
  }
  return list;
}

// Stops a preview session that holds the selected camera when no live video call needs it. Finding
// nothing to release is a normal outcome.
void SipManager::releaseIdleVideoCapture() {
  if (!config.videoEnabled || captureDeviceId < 0) return;
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    const CallChannel& ch = channels[i];
    // A call counts while its channel is active, it has not terminated and isVideoCall is set, the
    // flag that handleVideoMediaState keeps. One such call is enough to leave the camera alone.
    if (ch.active && ch.call && ch.call->terminated.load() == 0 && ch.info.isVideoCall) {
      logger().debug(kComponent,
                     "releaseIdleVideoCapture: skipped, channel " + std::to_string(i) + " still owns video");
      return;
    }
  }
  // Done before the session check, so the self-view role is reset even when no preview session is
  // open.
  media::VideoSink::resetRole(media::VideoSink::kRolePreview);
  const std::string dev = std::to_string(captureDeviceId);
  sipstack::VideoPreview preview(captureDeviceId);
  // A negative window id is taken to mean that no preview session exists for this device, so there
  // is nothing to stop.
  const int wid = preview.getVideoWindow().getId();
  if (wid < 0) {
    logger().debug(kComponent,
                   "releaseIdleVideoCapture: ran, nothing to release (dev=" + dev + ", no pjsua_vid_preview session open)");
    return;
  }
  try {
    preview.stop();
    logger().info(kComponent, "Released idle video capture/preview (dev=" + dev + " wid=" + std::to_string(wid) + ")");
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Idle video preview stop failed for dev=" + dev + " status=" + std::to_string(e.status));
  }
}

// Records on the channel whether its call has video and tells listeners. The channel lock is held
// until the event has been emitted, so the details sent belong to the call that changed.
void SipManager::handleVideoMediaState(int index, bool started, int windowId) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  // The range test must come first, because it guards the array access. A late report for a
  // channel that is no longer active is dropped.
  if (index < 0 || index >= MAX_CHANNELS || !channels[index].active) return;
  CallChannelInfo& info = channels[index].info;
  common::JsonBuilder b;
  if (started) {
    info.isVideoCall = true;
    b.set("CallId", info.callId)
        .set("SessionUuid", info.sessionUuid)
        .set("Number", info.remoteNumber)
        .set("Name", info.remoteName)
        .set("videoWindowId", windowId)
        .set("rendered", true)
        .set("Direction", info.direction == kDirectionIn ? "IN" : "OUT");
    appendVipFields(b, info);
    common::EventSystem::getInstance().emit("video-started", b);
    logger().info(kComponent, "Video started for call [" + std::to_string(index) + "] callId=" + info.callId +
                                  " windowId=" + std::to_string(windowId));
  } else {
    // Cleared so that this call no longer keeps releaseIdleVideoCapture from freeing the camera.
    info.isVideoCall = false;
    b.set("CallId", info.callId).set("SessionUuid", info.sessionUuid);
    appendVipFields(b, info);
    common::EventSystem::getInstance().emit("video-stopped", b);
    logger().info(kComponent, "Video stopped for call [" + std::to_string(index) + "] callId=" + info.callId);
  }
}

}  // namespace engine
