// Video devices of the endpoint: cameras (V4L2), the colour-bar test source,
// render devices of registered drivers, and the video windows that connect a
// camera or a call's decoded video to a render device.
//
// Device ids: 0.. an index into the list of the last refreshDevs() (every
// driver's devices in registration order: V4L2 cameras, then the colour-bar
// source, then the devices of drivers registered with registerFactory);
// -1 the default capture device, -2 the default render device, -3 none.
//
// Threads: any API thread. Driver operations (VidDevFactory, VidDevStream)
// are called by the stack on its own threads: a stream's putFrame on the
// thread that produces the picture (a camera's thread, a call's decoder).
// Errors of the manager throw Error; driver operations return a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/error.h"
#include "sipstack/types.h"

namespace sipstack {

// ---- numbers -------------------------------------------------------------

// Directions of a video device (the media directions seen from the device).
constexpr pjmedia_dir PJMEDIA_DIR_CAPTURE = PJMEDIA_DIR_ENCODING;
constexpr pjmedia_dir PJMEDIA_DIR_RENDER = PJMEDIA_DIR_DECODING;
constexpr pjmedia_dir PJMEDIA_DIR_CAPTURE_RENDER = PJMEDIA_DIR_ENCODING_DECODING;

constexpr int PJMEDIA_VID_DEFAULT_CAPTURE_DEV = -1;
constexpr int PJMEDIA_VID_DEFAULT_RENDER_DEV = -2;
constexpr int PJMEDIA_VID_INVALID_DEV = -3;
constexpr int PJSUA_INVALID_ID = -1;

// Status codes of the video device layer.
enum VidStatus : int {
  PJ_ENOMEM = 70007,
  PJMEDIA_EVID_INIT = 520003,       // the video device layer is not running
  PJMEDIA_EVID_INVDEV = 520004,     // no such device
  PJMEDIA_EVID_INVCAP = 520008,     // capability not supported
  PJMEDIA_EVID_BADFORMAT = 520010,  // format not supported
  PJMEDIA_EVID_SYSERR = 520011,     // the device's system call failed
};

constexpr uint32_t pjmediaFourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Picture formats (four-character codes, as V4L2 writes them).
enum pjmedia_format_id : uint32_t {
  PJMEDIA_FORMAT_I420 = pjmediaFourcc('I', '4', '2', '0'),
  PJMEDIA_FORMAT_NV12 = pjmediaFourcc('N', 'V', '1', '2'),
  PJMEDIA_FORMAT_YUY2 = pjmediaFourcc('Y', 'U', 'Y', 'V'),
  PJMEDIA_FORMAT_MJPEG = pjmediaFourcc('M', 'J', 'P', 'G'),
  PJMEDIA_FORMAT_RGB24 = pjmediaFourcc('R', 'G', 'B', '3'),
};

// Device capabilities (bits of VideoDevInfo::caps and VidDevParam::flags).
enum pjmedia_vid_dev_cap : unsigned {
  PJMEDIA_VID_DEV_CAP_FORMAT = 1,
  PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE = 8,
  PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE = 32,
  PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW_FLAGS = 512,
};

enum pjmedia_frame_type { PJMEDIA_FRAME_TYPE_NONE = 0, PJMEDIA_FRAME_TYPE_AUDIO = 1, PJMEDIA_FRAME_TYPE_VIDEO = 3 };

// ---- records -------------------------------------------------------------

struct MediaFormatVideo {
  uint32_t id = 0;  // pjmedia_format_id
  pjmedia_type type = PJMEDIA_TYPE_VIDEO;
  unsigned width = 0;
  unsigned height = 0;
  int fpsNum = 0;
  int fpsDenum = 1;
  uint32_t avgBps = 0;
  uint32_t maxBps = 0;
};
using MediaFormatVideoVector = std::vector<MediaFormatVideo>;

// Frames per second of a format: num/den, or `fallback` when either is not
// positive (a rate of x/0 never divides by zero).
inline double videoFps(int num, int den, double fallback = 30.0) {
  return num > 0 && den > 0 ? static_cast<double>(num) / den : fallback;
}

struct VideoDevInfo {
  int id = PJMEDIA_VID_INVALID_DEV;
  std::string name;
  std::string driver;
  pjmedia_dir dir = PJMEDIA_DIR_NONE;
  unsigned caps = 0;
  MediaFormatVideoVector fmt;  // supported formats (sizes and rates)
};
using VideoDevInfoVector2 = std::vector<VideoDevInfo>;

struct MediaSize {
  unsigned w = 0;
  unsigned h = 0;
};

// Parameters of a device stream. capId / rendId are the driver's own device
// index when the stack hands them to a factory.
struct VidDevParam {
  pjmedia_dir dir = PJMEDIA_DIR_NONE;
  int capId = PJMEDIA_VID_INVALID_DEV;
  int rendId = PJMEDIA_VID_INVALID_DEV;
  unsigned clockRate = 90000;
  unsigned flags = 0;  // which of the optional fields below are set
  MediaFormatVideo fmt;
  MediaSize dispSize;
  bool windowHide = false;
  unsigned windowFlags = 0;
};

// The value of one capability (get/set): the member named by the capability.
struct VidDevCapValue {
  MediaFormatVideo fmt;    // PJMEDIA_VID_DEV_CAP_FORMAT
  MediaSize size;          // PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE
  bool hide = false;       // PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE
  unsigned windowFlags = 0;  // PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW_FLAGS
};

// One picture in the stream's current format, rows without gaps (I420: the
// chroma planes are (w+1)/2 x (h+1)/2).
struct VidDevFrame {
  pjmedia_frame_type type = PJMEDIA_FRAME_TYPE_VIDEO;
  const uint8_t* buf = nullptr;
  size_t size = 0;
  uint64_t timestampUs = 0;
};

// What a device error event carries (PJMEDIA_EVENT_VID_DEV_ERROR).
struct VidDevErrorEvent {
  int devId = PJMEDIA_VID_INVALID_DEV;
  pjmedia_dir dir = PJMEDIA_DIR_NONE;
  pj_status_t status = 0;
};

// ---- the device-driver interface -----------------------------------------

class VidDevStream;

// What a capture stream delivers to: called on the driver's own thread.
class VidDevStreamCallback {
 public:
  virtual ~VidDevStreamCallback() = default;
  virtual void onCapture(VidDevStream& stream, const VidDevFrame& frame) = 0;
  // The device failed while running (it stops delivering).
  virtual void onDeviceError(VidDevStream& stream, pj_status_t status) {
    (void)stream;
    (void)status;
  }
};

class VidDevStream {
 public:
  virtual ~VidDevStream() = default;
  virtual pj_status_t getParam(VidDevParam& param) = 0;
  virtual pj_status_t getCap(pjmedia_vid_dev_cap cap, VidDevCapValue& value) = 0;
  virtual pj_status_t setCap(pjmedia_vid_dev_cap cap, const VidDevCapValue& value) = 0;
  virtual pj_status_t start() = 0;
  // Render devices take pictures; a capture-only device returns ENOTSUP.
  virtual pj_status_t putFrame(const VidDevFrame& frame) = 0;
  virtual pj_status_t stop() = 0;
  // Ends the stream; the stack deletes the object afterwards.
  virtual pj_status_t destroy() = 0;
};

class VidDevFactory {
 public:
  virtual ~VidDevFactory() = default;
  virtual pj_status_t init() = 0;
  // Called once when the factory leaves the stack (unregistered, failed
  // registration, shutdown); the stack deletes the object afterwards.
  virtual pj_status_t destroy() = 0;
  virtual unsigned getDevCount() = 0;
  virtual pj_status_t getDevInfo(unsigned index, VideoDevInfo& info) = 0;
  virtual pj_status_t defaultParam(unsigned index, VidDevParam& param) = 0;
  // param.capId / rendId: the factory's own index. cb is null for render.
  virtual pj_status_t createStream(const VidDevParam& param, VidDevStreamCallback* cb,
                                   std::unique_ptr<VidDevStream>& stream) = 0;
  // Rescans the factory's devices.
  virtual pj_status_t refresh() = 0;
};

// ---- the manager ---------------------------------------------------------

class VidDevManager {
 public:
  // Rescans every driver; device ids may change.
  void refreshDevs();
  unsigned getDevCount();
  // Throws Error PJMEDIA_EVID_INVDEV for an id the list does not have.
  VideoDevInfo getDevInfo(int devId);
  VideoDevInfoVector2 enumDev2();
  // The id of the device with that driver and name; throws PJMEDIA_EVID_INVDEV.
  int lookupDev(const std::string& driverName, const std::string& devName);
  bool isCaptureActive(int devId);

  // The capture format for later streams of a camera. With keep it is
  // remembered for the device (by driver and name, so it survives a rescan)
  // until it is set again; without keep only for its next stream.
  void setFormat(int devId, const MediaFormatVideo& format, bool keep);
  // The format a stream of the device opens with: the remembered one, else
  // the device's first format.
  MediaFormatVideo getFormat(int devId);

  // Adds a driver; its devices follow those of the drivers before it. The
  // stack calls init(); on failure it calls destroy(), deletes the factory
  // and returns the status. 0 on success; PJMEDIA_EVID_INIT (the factory
  // destroyed) while the device layer is not running. libDestroy() ends
  // every stream and then destroys every registered factory.
  // The factory's operations run under the manager's lock: they must not
  // call the manager.
  pj_status_t registerFactory(std::unique_ptr<VidDevFactory> factory);
  // Removes a registered driver whose streams are closed: destroy(), then
  // it is deleted.
  pj_status_t unregisterFactory(VidDevFactory* factory);
};

// ---- windows and previews ------------------------------------------------

enum pjsua_vid_win_type { PJSUA_WND_TYPE_PREVIEW = 1, PJSUA_WND_TYPE_STREAM = 2 };

struct VideoWindowInfo {
  bool isNative = false;
  int renderDeviceId = PJMEDIA_VID_INVALID_DEV;
  int captureDeviceId = PJMEDIA_VID_INVALID_DEV;  // preview windows
  bool show = false;
  MediaSize size;
  pjsua_vid_win_type type = PJSUA_WND_TYPE_STREAM;
};

class VideoWindow {
 public:
  explicit VideoWindow(int winId) : winId_(winId) {}
  int getId() const { return winId_; }
  // Both throw Error EINVAL when the window is gone. Show(false) sets the
  // hide capability of the window's render stream (pictures keep flowing).
  VideoWindowInfo getInfo() const;
  void Show(bool show);

 private:
  int winId_;
};

struct VideoPreviewOpParam {
  int rendId = PJMEDIA_VID_DEFAULT_RENDER_DEV;
  bool show = true;
  unsigned windowFlags = 0;
  MediaFormatVideo format;  // size and rate; zero: the camera's capture format
};

// The self-view of one camera. A preview window renders on the in-page
// preview device (driver "ValtoUI", a name with "preview") when one is
// registered, whatever render device is asked for.
class VideoPreview {
 public:
  explicit VideoPreview(int devId) : devId_(devId) {}
  bool hasNative() { return false; }  // no camera draws its own preview
  // Opens the camera's preview window, or keeps the one that is open.
  // Throws Error when the camera or the render device cannot be opened.
  void start(const VideoPreviewOpParam& param);
  // Closes the preview; the camera stops on a thread of its own.
  void stop();
  // The preview's window; id PJSUA_INVALID_ID when none is open.
  VideoWindow getVideoWindow();

 private:
  int devId_;
};

}  // namespace sipstack
