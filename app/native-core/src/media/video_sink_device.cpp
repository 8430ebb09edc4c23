// The in-page video device: the "ValtoUI" driver with its two render devices,
// "Valto UI video" (role 0, remote) and "Valto UI preview" (role 1, preview).
// The stack renders into them as into a window; every picture goes to its
// role's frame slot and on to the page.
#include <atomic>
#include <memory>
#include <string>

#include "common/logger.h"
#include "media/video_sink.h"
#include "media/video_sink_device.h"
#include "sipstack/video.h"

namespace media {

namespace {

using common::LockGuard;
using common::Mutex;
using namespace sipstack;

constexpr const char* kComponent = "VideoSink";
constexpr const char* kDriver = "ValtoUI";
constexpr unsigned kCaps = PJMEDIA_VID_DEV_CAP_FORMAT | PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE |
                           PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE | PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW_FLAGS;  // 553
// The limit is on the product of the sides, so 1088x1920 passes as well, while 1920x1089 = 2090880
// is refused.
constexpr uint64_t kPixelLimit = 2088960;  // 1920 x 1088
constexpr int kFpsCap = 30;
constexpr pj_status_t kEInval = 70004;

common::Logger& log() { return common::Logger::getInstance(); }
const char* roleWord(int role) { return role == VideoSink::kRolePreview ? "preview" : "remote"; }

class VideoSinkFactory;
// Non-owning. Set by registerSink() before ownership moves to the stack, and cleared by the
// factory's destroy() or by the failure branches of the register and unregister calls.
std::atomic<VideoSinkFactory*> gFactory{nullptr};  // the registered driver

// The zero test comes first because the next test divides. The division drops the fraction, so
// 30000/1001 gives 29 and is kept as it is, 61/2 gives 30 and is also kept, and 60/1 becomes 30/1.
// A zero denominator also becomes 30/1.
void capFrameRate(MediaFormatVideo& f) {
  if (f.fpsDenum == 0 || f.fpsNum / f.fpsDenum > kFpsCap) {
    f.fpsNum = kFpsCap;
    f.fpsDenum = 1;
  }
}

// One open render stream. Its role picks the shared frame slot and can differ from param_.rendId,
// because createStream() may remap an open to the preview role. Streams of the same role share one
// slot, so slot fields are touched only under the slot's mutex.
class VideoSinkStream : public VidDevStream {
 public:
  VideoSinkStream(const VidDevParam& param, int role, int hidden) : param_(param), role_(role), hidden_(hidden) {}

  pj_status_t getParam(VidDevParam& out) override {
    out = param_;
    return 0;
  }

  // Answers from the stream's own copies, without touching the slot. A capability outside the four
  // cases falls through to PJMEDIA_EVID_INVCAP.
  pj_status_t getCap(pjmedia_vid_dev_cap cap, VidDevCapValue& value) override {
    switch (cap) {
      case PJMEDIA_VID_DEV_CAP_FORMAT: value.fmt = param_.fmt; return 0;
      case PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE: value.size = param_.dispSize; return 0;
      case PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE: value.hide = hidden_ != 0; return 0;
      case PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW_FLAGS: value.windowFlags = param_.windowFlags; return 0;
    }
    return PJMEDIA_EVID_INVCAP;
  }

  pj_status_t setCap(pjmedia_vid_dev_cap cap, const VidDevCapValue& value) override {
    switch (cap) {
      // Only recorded: putFrame() takes the picture size from param_.fmt, so a new display size
      // does not change how frames are read.
      case PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE: param_.dispSize = value.size; return 0;
      case PJMEDIA_VID_DEV_CAP_FORMAT: return setFormat(value.fmt);
      case PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE: {
        hidden_ = value.hide ? 1 : 0;
        VideoSinkSlot& s = VideoSink::slot(role_);
        LockGuard<Mutex> lock(s.mutex);
        s.hideRequested = true;  // hiding does not stop the pictures
        return 0;
      }
      case PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW_FLAGS: param_.windowFlags = value.windowFlags; return 0;
    }
    return PJMEDIA_EVID_INVCAP;
  }

  pj_status_t start() override {
    running_ = 1;
    bool republished = false;
    if (role_ == VideoSink::kRolePreview) {
      VideoSinkSlot& s = VideoSink::slot(role_);
      LockGuard<Mutex> lock(s.mutex);
      // Worked out before the republish call, which works on the same slot. A slot that already
      // holds a fresh picture needs no extra notification.
      republished = s.savedValid && !s.fresh;
      VideoSink::republishSavedPreview(s);
    }
    // Called after the slot's lock has gone out of scope, so the frame callback never runs from
    // here with that mutex held.
    if (republished) VideoSink::notifyFrameCallback();
    log().info(kComponent, std::string("Started ") + roleWord(role_) + " sink");
    return 0;
  }

  pj_status_t putFrame(const VidDevFrame& frame) override {
    // Frames that cannot be used are dropped with status 0, so the stack sees no error. This
    // covers a stopped stream, an empty buffer and a stream whose opening format was not accepted.
    if (!running_ || !frame.buf || frame.size == 0 || !formatAccepted_) return 0;
    if (frame.type != PJMEDIA_FRAME_TYPE_VIDEO && frame.type != PJMEDIA_FRAME_TYPE_NONE) return 0;
    // The buffer carries no size of its own here: the width and height of param_.fmt decide how
    // the bytes are split into planes, so param_.fmt must describe what the stack delivers.
    VideoSink::storeFrame(role_, VideoFrameI420::packed(frame.buf, frame.size, param_.fmt.width, param_.fmt.height));
    VideoSink::notifyFrameCallback();  // also when the frame was dropped
    return 0;
  }

  pj_status_t stop() override {
    // Cleared before the slot is touched, so a putFrame() that starts later drops its picture.
    // Unlike start(), this sends no frame notification.
    running_ = 0;
    if (role_ == VideoSink::kRolePreview) {
      VideoSinkSlot& s = VideoSink::slot(role_);
      LockGuard<Mutex> lock(s.mutex);
      VideoSink::republishSavedPreview(s);
    }
    log().info(kComponent, std::string("Stopped ") + roleWord(role_) + " sink");
    return 0;
  }

  pj_status_t destroy() override {
    // Runs first so that no new picture is accepted while the slot is being closed. It takes and
    // releases the slot's mutex itself, which is why the lock below is taken only afterwards.
    stop();
    {
      VideoSinkSlot& s = VideoSink::slot(role_);
      LockGuard<Mutex> lock(s.mutex);
      // Another stream of this role may still be open: it keeps the slot
      // open and its pictures shown.
      if (s.openStreams > 0) --s.openStreams;
      // Only the last stream of the role closes the slot. With two open the count goes from 2 to 1
      // and the slot stays open; the next destroy brings it to 0 and ends here.
      if (s.openStreams == 0) {
        s.open = false;
        s.hideRequested = false;
        if (role_ == VideoSink::kRolePreview)
          VideoSink::republishSavedPreview(s);
        else
          s.fresh = false;  // the last remote picture is not shown after the stream
      }
    }
    log().info(kComponent, std::string("Closed ") + roleWord(role_) + " sink");
    return 0;
  }

  // Checks and takes the opening format.
  pj_status_t acceptOpenFormat() {
    MediaFormatVideo stored;
    const int st = VideoSink::validateI420Format(param_.fmt, stored);
    if (st != 0) return st;
    // Keeps the checked copy with its capped frame rate, not the format that was asked for;
    // createStream() reads it back through getParam().
    param_.fmt = stored;
    // The only place this is set. Until then putFrame() drops what it gets, and a later refused
    // format change leaves it true because the old format stays in force.
    formatAccepted_ = true;
    return 0;
  }

  int role() const { return role_; }

 private:
  pj_status_t setFormat(const MediaFormatVideo& fmt) {
    // Same size and pixel format: the dimensions were checked when the current format was taken,
    // so only the frame rate is capped. The slot is left alone and a waiting picture stays
    // deliverable.
    if (fmt.width == param_.fmt.width && fmt.height == param_.fmt.height && fmt.id == param_.fmt.id) {
      param_.fmt = fmt;
      capFrameRate(param_.fmt);
      return 0;
    }
    MediaFormatVideo stored;
    const int st = VideoSink::validateI420Format(fmt, stored);
    // A refusal returns before param_ or the slot changes, so the stream goes on with its old
    // format.
    if (st != 0) {
      log().warn(kComponent, std::string("Refused format change on ") + roleWord(role_) + " sink: unsupported format");
      return st;
    }
    param_.fmt = stored;
    {
      VideoSinkSlot& s = VideoSink::slot(role_);
      LockGuard<Mutex> lock(s.mutex);
      s.width = stored.width;
      s.height = stored.height;
      s.fresh = false;  // a picture of the old size is not delivered
    }
    log().info(kComponent, std::string("Reformatted ") + roleWord(role_) + " sink to " + std::to_string(stored.width) +
                               "x" + std::to_string(stored.height) + " (live, sink kept running)");
    return 0;
  }

  VidDevParam param_;
  const int role_;
  int hidden_;
  // Written by start/stop and read by putFrame, which the stack may call on
  // another thread.
  std::atomic<int> running_{0};
  std::atomic<bool> formatAccepted_{false};
};

// The driver object handed to the stack. It offers a fixed table of two devices whose index equals
// the role number, and makes the streams that feed the slots.
class VideoSinkFactory : public VidDevFactory {
 public:
  pj_status_t init() override {
    for (int i = 0; i < VideoSink::ROLE_COUNT; ++i) {
      VideoDevInfo& d = devices_[i];
      d = VideoDevInfo{};
      d.id = 0;
      d.name = i == 0 ? "Valto UI video" : "Valto UI preview";
      d.driver = kDriver;
      d.dir = PJMEDIA_DIR_RENDER;
      d.caps = kCaps;
      MediaFormatVideo f;
      f.id = PJMEDIA_FORMAT_I420;
      f.width = 640;
      f.height = 480;
      f.fpsNum = 25;
      f.fpsDenum = 1;
      // Exactly one format per device. defaultParam() takes the first entry without checking, so
      // init() must have run before it.
      d.fmt.assign(1, f);
    }
    log().info(kComponent, "Valto UI video sink factory initialised (2 render devices, I420)");
    return 0;
  }

  pj_status_t destroy() override {
    // A copy is needed because a failed compare-exchange overwrites its first argument. The
    // exchange succeeds only for the registered factory, so destroying another one, such as one
    // made by createVideoSinkFactory(), leaves the registration in place.
    VideoSinkFactory* self = this;
    if (gFactory.compare_exchange_strong(self, nullptr)) VideoSink::setRegistered(false);
    log().info(kComponent, "Valto UI video sink factory destroyed");
    return 0;
  }

  unsigned getDevCount() override { return VideoSink::ROLE_COUNT; }

  pj_status_t getDevInfo(unsigned index, VideoDevInfo& info) override {
    if (index >= static_cast<unsigned>(VideoSink::ROLE_COUNT)) return PJMEDIA_EVID_INVDEV;
    info = devices_[index];
    return 0;
  }

  // Describes an open with the device's own format, 640x480 at 25 frames per second, and a display
  // of the same size. Only the format flag is set, so createStream() treats such an open as
  // visible.
  pj_status_t defaultParam(unsigned index, VidDevParam& param) override {
    if (index >= static_cast<unsigned>(VideoSink::ROLE_COUNT)) return PJMEDIA_EVID_INVDEV;
    param.dir = PJMEDIA_DIR_RENDER;
    param.capId = PJMEDIA_VID_INVALID_DEV;
    param.rendId = static_cast<int>(index);
    param.clockRate = 90000;
    param.flags = PJMEDIA_VID_DEV_CAP_FORMAT;
    param.fmt = devices_[index].fmt.front();
    param.dispSize = MediaSize{param.fmt.width, param.fmt.height};
    param.windowHide = false;
    param.windowFlags = 0;
    return 0;
  }

  pj_status_t createStream(const VidDevParam& param, VidDevStreamCallback*,
                           std::unique_ptr<VidDevStream>& out) override {
    // Must be exactly the render direction; a combined capture and render request is refused too.
    if (param.dir != PJMEDIA_DIR_RENDER) return kEInval;
    if (param.rendId != 0 && param.rendId != 1) return PJMEDIA_EVID_INVDEV;
    // The hide value counts only when its flag is also set; without the flag, windowHide is
    // ignored.
    const int hidden = (param.flags & PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE) && param.windowHide ? 1 : 0;
    // Device 1 always becomes the preview role. Device 0 stays remote only when it is visible and
    // no remote stream is open; a hidden open, or a visible one while the remote slot is open,
    // goes to preview.
    int role = param.rendId;
    if (role == VideoSink::kRoleRemote) {
      if (hidden) {
        role = VideoSink::kRolePreview;
        log().info(kComponent, "Remapped hidden remote open to preview sink (PJSUA self-view uses the stream rend_id)");
      } else {
        bool remoteOpen;
        {
          VideoSinkSlot& s = VideoSink::slot(VideoSink::kRoleRemote);
          LockGuard<Mutex> lock(s.mutex);
          remoteOpen = s.open;
        }
        if (remoteOpen) {
          role = VideoSink::kRolePreview;
          log().info(kComponent, "Remapped second remote open to preview sink");
        }
      }
    }
    // Built and checked before the slot is touched, so a rejected format leaves the open count and
    // the size as they were, and out is not set.
    auto stream = std::make_unique<VideoSinkStream>(param, role, hidden);
    const pj_status_t st = stream->acceptOpenFormat();
    if (st != 0) {
      log().warn(kComponent, std::string("Rejected ") + roleWord(role) + " sink: unsupported format (only I420 is accepted)");
      return st;
    }
    VidDevParam opened;
    stream->getParam(opened);
    {
      VideoSinkSlot& s = VideoSink::slot(role);
      LockGuard<Mutex> lock(s.mutex);
      if (s.open)
        log().warn(kComponent, std::string("A second ") + roleWord(role) +
                                   " sink was opened; frames from both will land on the same surface");
      s.open = true;
      // Paired with the decrement in the stream's destroy(); the slot stays open until as many
      // streams are destroyed as were opened.
      ++s.openStreams;
      s.hideRequested = true;
      s.width = opened.fmt.width;
      s.height = opened.fmt.height;
    }
    log().info(kComponent, std::string("Opened ") + roleWord(role) + " sink " + std::to_string(opened.fmt.width) + "x" +
                               std::to_string(opened.fmt.height) + (hidden ? " (pjsua-hidden)" : ""));
    out = std::move(stream);
    return 0;
  }

  // Nothing to look up again: the device table is fixed by init().
  pj_status_t refresh() override { return 0; }

 private:
  VideoDevInfo devices_[VideoSink::ROLE_COUNT];
};

}  // namespace

std::unique_ptr<VidDevFactory> createVideoSinkFactory() { return std::make_unique<VideoSinkFactory>(); }

// Checks an I420 format and hands back a copy with the capped frame rate. On refusal stored is not
// written, so callers must use it only after a 0.
int VideoSink::validateI420Format(const MediaFormatVideo& format, MediaFormatVideo& stored) {
  if (format.id != PJMEDIA_FORMAT_I420 || format.type != PJMEDIA_TYPE_VIDEO) return PJMEDIA_EVID_BADFORMAT;
  if (format.width == 0 || format.height == 0) return PJMEDIA_EVID_BADFORMAT;
  // Widened to 64 bits before multiplying. In 32 bits 65536 x 65536 would wrap to 0 and pass the
  // limit.
  if (uint64_t{format.width} * uint64_t{format.height} > kPixelLimit) return PJMEDIA_EVID_BADFORMAT;
  stored = format;
  capFrameRate(stored);
  return 0;
}

int VideoSink::registerSink() {
  if (gFactory.load()) return 0;
  auto factory = std::make_unique<VideoSinkFactory>();
  // Kept because the unique_ptr is moved away below. It is published before registerFactory() so
  // that a destroy() run inside that call finds its own pointer and clears it.
  VideoSinkFactory* raw = factory.get();
  gFactory = raw;
  setRegistered(true);
  sipstack::VidDevManager manager;
  const pj_status_t st = manager.registerFactory(std::move(factory));
  if (st == PJMEDIA_EVID_INIT) {
    // The stack destroyed the factory (which forgot itself).
    gFactory = nullptr;
    setRegistered(false);
    log().warn(kComponent, "Video device subsystem is not initialised — cannot register the Valto UI sink");
    return st;
  }
  if (st != 0) {
    gFactory = nullptr;
    setRegistered(false);
    log().warn(kComponent, "Failed to register the Valto UI video sink: status " + std::to_string(st));
    return st;
  }
  log().info(kComponent, "Valto UI video sink registered with pjmedia");
  return 0;
}

// On success nothing is reset here: the factory's own destroy() clears gFactory and the registered
// flag. Without a registered factory the call does nothing.
void VideoSink::unregisterSink() {
  VideoSinkFactory* f = gFactory.load();
  if (!f) return;
  sipstack::VidDevManager manager;
  if (manager.unregisterFactory(f) != 0) {
    // Not known to the stack any more: just forget it.
    gFactory = nullptr;
    setRegistered(false);
  }
}

}  // namespace media
