// Capture and render ports: device streams turned into I420 pictures of the
// asked size, and pictures handed to a render device with live size changes.
#include "video/video_ports.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstring>
#include <mutex>

#include "video/video_devices.h"

namespace sipstack::video {

// Converts one picture of format fmt (w x h, rows without gaps) into out.
// false when the picture is shorter than the format needs or cannot be
// decoded: nothing past `size` is read.
bool convertToI420(uint32_t fmt, const uint8_t* buf, size_t size, uint32_t w, uint32_t h, I420Frame& out) {
  if (!buf || w == 0 || h == 0) return false;
  const uint32_t cw = I420Frame::chromaWidth(w), ch = I420Frame::chromaHeight(h);
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  out.resize(w, h);
  switch (fmt) {
    case PJMEDIA_FORMAT_I420:
      if (size < I420Frame::sizeFor(w, h)) return false;
      std::memcpy(out.data.data(), buf, I420Frame::sizeFor(w, h));
      return true;
    case PJMEDIA_FORMAT_NV12:
      if (size < size_t{w} * h + size_t{2} * cw * ch) return false;
      return libyuv::NV12ToI420(buf, iw, buf + size_t{w} * h, static_cast<int>(2 * cw), out.y(), out.strideY(),
                                out.u(), out.strideUV(), out.v(), out.strideUV(), iw, ih) == 0;
    case PJMEDIA_FORMAT_YUY2:
      if (size < size_t{4} * cw * h) return false;
      return libyuv::YUY2ToI420(buf, static_cast<int>(4 * cw), out.y(), out.strideY(), out.u(), out.strideUV(),
                                out.v(), out.strideUV(), iw, ih) == 0;
    case PJMEDIA_FORMAT_MJPEG:
      return libyuv::MJPGToI420(buf, size, out.y(), out.strideY(), out.u(), out.strideUV(), out.v(), out.strideUV(),
                                iw, ih, iw, ih) == 0;
    default:
      return false;
  }
}

// Scales src into out at w x h (a copy when the sizes match).
void scaleI420(const I420Frame& src, uint32_t w, uint32_t h, I420Frame& out) {
  out.resize(w, h);
  if (src.width == w && src.height == h) {
    std::memcpy(out.data.data(), src.data.data(), I420Frame::sizeFor(w, h));
  } else {
    libyuv::I420Scale(src.y(), src.strideY(), src.u(), src.strideUV(), src.v(), src.strideUV(),
                      static_cast<int>(src.width), static_cast<int>(src.height), out.y(), out.strideY(), out.u(),
                      out.strideUV(), out.v(), out.strideUV(), static_cast<int>(w), static_cast<int>(h),
                      libyuv::kFilterBilinear);
  }
  out.timestampUs = src.timestampUs;
}

namespace {

// Receives the device's pictures; lives until the device stream is gone
// (it stops on a thread of its own after the port closed).
class CapturePipe : public VidDevStreamCallback {
 public:
  CapturePipe(int devId, FrameSink* sink, PortEventSink* events, uint32_t w, uint32_t h, unsigned fps)
      : devId_(devId), sink_(sink), events_(events), outW_(w), outH_(h), fps_(fps) {}

  void setInput(const MediaFormatVideo& fmt) {
    std::lock_guard<std::mutex> lock(mu_);
    in_ = fmt;
  }
  // After it returns no picture and no event reaches the owner any more.
  void detach() {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = nullptr;
    events_ = nullptr;
  }

  void onCapture(VidDevStream&, const VidDevFrame& frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sink_) return;
    // Not faster than asked: a camera may run at a higher rate. Pictures
    // are kept on a grid of the asked interval, half an interval early at
    // most, so 30 per second become 20 when 20 are asked.
    const uint64_t ts = frame.timestampUs;
    if (fps_ > 0) {
      const uint64_t interval = 1000000u / fps_;
      if (!haveNext_ || ts > nextUs_ + interval || ts + 2 * interval < nextUs_) nextUs_ = ts;  // start, gap, jump
      if (ts + interval / 2 < nextUs_) return;
    }
    if (!convertToI420(in_.id, frame.buf, frame.size, in_.width, in_.height, native_)) return;
    native_.timestampUs = ts;
    if (fps_ > 0) {
      nextUs_ += 1000000u / fps_;
      haveNext_ = true;
    }
    if (native_.width == outW_ && native_.height == outH_) {
      sink_->onFrame(native_);
      return;
    }
    scaleI420(native_, outW_, outH_, scaled_);
    sink_->onFrame(scaled_);
  }

  void onDeviceError(VidDevStream&, pj_status_t status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (events_) events_->onDeviceError(VidDevErrorEvent{devId_, PJMEDIA_DIR_CAPTURE, status});
  }

 private:
  const int devId_;
  std::mutex mu_;  // held while a picture goes to the sink
  FrameSink* sink_;
  PortEventSink* events_;
  const uint32_t outW_, outH_;
  const unsigned fps_;
  MediaFormatVideo in_;
  I420Frame native_, scaled_;
  bool haveNext_ = false;
  uint64_t nextUs_ = 0;  // when the next picture is due
};

class CapturePortImpl : public CapturePort, public ShutdownClient {
 public:
  CapturePortImpl(std::shared_ptr<VideoDevices> devs, std::string key, std::unique_ptr<VidDevStream> stream,
                  std::shared_ptr<CapturePipe> pipe)
      : devs_(std::move(devs)), key_(std::move(key)), stream_(std::move(stream)), pipe_(std::move(pipe)) {
    devs_->captureOpened(key_, 1);
  }
  ~CapturePortImpl() override { close(); }

  void close() override {
    devs_->removeClient(this);
    closeOnce();
  }
  void forceClose() override { closeOnce(); }

 private:
  void closeOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stream_) return;
    pipe_->detach();
    devs_->captureOpened(key_, -1);
    devs_->stopAsync(key_, std::move(stream_), pipe_);
  }

  std::shared_ptr<VideoDevices> devs_;
  const std::string key_;
  std::mutex mu_;
  std::unique_ptr<VidDevStream> stream_;  // guarded by mu_
  std::shared_ptr<CapturePipe> pipe_;
};

class RenderPortImpl : public RenderPort, public ShutdownClient {
 public:
  RenderPortImpl(std::shared_ptr<VideoDevices> devs, int devId, bool inPage, std::unique_ptr<VidDevStream> stream,
                 const MediaFormatVideo& fmt, PortEventSink* events)
      : devs_(std::move(devs)), devId_(devId), inPage_(inPage), stream_(std::move(stream)), fmt_(fmt),
        events_(events) {}
  ~RenderPortImpl() override { close(); }

  void onFrame(const I420Frame& frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stream_ || !frame.valid()) return;
    // One try per new size: a refused size is converted from then on.
    if ((frame.width != fmt_.width || frame.height != fmt_.height) &&
        (frame.width != refused_.w || frame.height != refused_.h))
      changeFormat(frame.width, frame.height);
    const I420Frame* out = &frame;
    if (frame.width != fmt_.width || frame.height != fmt_.height) {
      // The device kept its size: convert into it.
      scaleI420(frame, fmt_.width, fmt_.height, scaled_);
      out = &scaled_;
    }
    VidDevFrame f;
    f.buf = out->data.data();
    f.size = I420Frame::sizeFor(out->width, out->height);
    f.timestampUs = out->timestampUs;
    const pj_status_t st = stream_->putFrame(f);
    if (st == 0) {
      errorReported_ = false;
    } else if (!errorReported_) {
      errorReported_ = true;
      if (events_) events_->onDeviceError(VidDevErrorEvent{devId_, PJMEDIA_DIR_RENDER, st});
    }
  }

  void close() override {
    devs_->removeClient(this);
    forceClose();
  }
  pj_status_t setHide(bool hide) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stream_) return PJMEDIA_EVID_INVDEV;
    VidDevCapValue v;
    v.hide = hide;
    return stream_->setCap(PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE, v);
  }
  void forceClose() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stream_) return;
    stream_->stop();
    stream_->destroy();
    stream_.reset();
  }

 private:
  // A live format change: the in-page device takes it while running; any
  // other device is stopped around it.
  void changeFormat(uint32_t w, uint32_t h) {
    VidDevCapValue v;
    v.fmt = fmt_;
    v.fmt.width = w;
    v.fmt.height = h;
    if (!inPage_) stream_->stop();
    if (stream_->setCap(PJMEDIA_VID_DEV_CAP_FORMAT, v) == 0) {
      fmt_.width = w;
      fmt_.height = h;
      refused_ = MediaSize{};
    } else {
      refused_ = MediaSize{w, h};
      devs_->log(4, "Video device refused the format change, converting into its current format instead");
    }
    if (!inPage_) stream_->start();
  }

  std::shared_ptr<VideoDevices> devs_;
  const int devId_;
  const bool inPage_;
  std::mutex mu_;  // held while a picture goes to the device
  std::unique_ptr<VidDevStream> stream_;
  MediaFormatVideo fmt_;
  PortEventSink* events_;
  I420Frame scaled_;
  MediaSize refused_;  // the last size the device refused
  bool errorReported_ = false;
};

}  // namespace

std::unique_ptr<CapturePort> openCapturePort(int devId, uint32_t width, uint32_t height, unsigned fps,
                                             FrameSink* sink, PortEventSink* events) {
  auto devs = VideoDevices::current();
  if (!devs || !sink) return nullptr;
  const int id = devs->resolve(devId, PJMEDIA_DIR_CAPTURE);
  if (id < 0) return nullptr;
  const std::string key = devs->deviceKey(id);
  // A stop of the same camera still under way ends first.
  devs->awaitStops(key);
  MediaFormatVideo fmt;
  bool remembered = false;
  if (devs->captureFormat(id, fmt, true, &remembered) != 0) return nullptr;
  if (!remembered) {
    // The camera's own format at the asked size and rate, as near as it has.
    if (width && height) {
      fmt.width = width;
      fmt.height = height;
    }
    if (fps) {
      fmt.fpsNum = static_cast<int>(fps);
      fmt.fpsDenum = 1;
    }
  }
  if (width == 0 || height == 0) {
    width = fmt.width;
    height = fmt.height;
  }
  if (width == 0 || height == 0) return nullptr;
  VidDevParam param;
  param.dir = PJMEDIA_DIR_CAPTURE;
  param.capId = id;
  param.flags = PJMEDIA_VID_DEV_CAP_FORMAT;
  param.fmt = fmt;
  auto pipe = std::make_shared<CapturePipe>(id, sink, events, width, height, fps);
  std::unique_ptr<VidDevStream> stream;
  if (devs->openStream(param, pipe.get(), stream) != 0 || !stream) return nullptr;
  VidDevParam actual;
  if (stream->getParam(actual) == 0) pipe->setInput(actual.fmt);
  else pipe->setInput(fmt);
  if (stream->start() != 0) {
    stream->destroy();
    return nullptr;
  }
  auto port = std::make_unique<CapturePortImpl>(devs, key, std::move(stream), pipe);
  if (!devs->addClient(port.get())) return nullptr;  // shutting down: the port stops at once
  return port;
}

std::unique_ptr<CapturePort> openCapturePort(int devId, uint32_t width, uint32_t height, unsigned fps,
                                             FrameSink* sink) {
  return openCapturePort(devId, width, height, fps, sink, nullptr);
}

std::unique_ptr<RenderPort> openRenderPortWith(int devId, PortEventSink* events, bool hide) {
  auto devs = VideoDevices::current();
  if (!devs) return nullptr;
  const int id = devs->resolve(devId, PJMEDIA_DIR_RENDER);
  if (id < 0) return nullptr;
  VideoDevInfo info;
  if (devs->info(id, info) != 0) return nullptr;
  // The driver's defaults, then the stack's part: the device, I420.
  VidDevParam param;
  if (devs->defaultParam(id, param) != 0) param = VidDevParam{};
  param.dir = PJMEDIA_DIR_RENDER;
  param.capId = PJMEDIA_VID_INVALID_DEV;
  param.rendId = id;
  param.flags |= PJMEDIA_VID_DEV_CAP_FORMAT;
  if (param.fmt.id != PJMEDIA_FORMAT_I420 || param.fmt.width == 0 || param.fmt.height == 0) {
    param.fmt = MediaFormatVideo{};
    param.fmt.id = PJMEDIA_FORMAT_I420;
    param.fmt.width = 640;
    param.fmt.height = 480;
    param.fmt.fpsNum = 25;
  }
  if (param.dispSize.w == 0 || param.dispSize.h == 0) param.dispSize = MediaSize{param.fmt.width, param.fmt.height};
  if (hide) {
    param.flags |= PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE;
    param.windowHide = true;
  }
  std::unique_ptr<VidDevStream> stream;
  if (devs->openStream(param, nullptr, stream) != 0 || !stream) return nullptr;
  VidDevParam actual;
  if (stream->getParam(actual) == 0 && actual.fmt.width && actual.fmt.height) param.fmt = actual.fmt;
  if (stream->start() != 0) {
    stream->destroy();
    return nullptr;
  }
  const bool inPage = info.driver.find("ValtoUI") != std::string::npos;
  auto port = std::make_unique<RenderPortImpl>(devs, id, inPage, std::move(stream), param.fmt, events);
  if (!devs->addClient(port.get())) return nullptr;
  return port;
}

pj_status_t renderPortSetHide(RenderPort& port, bool hide) {
  auto* p = dynamic_cast<RenderPortImpl*>(&port);
  return p ? p->setHide(hide) : PJMEDIA_EVID_INVCAP;
}

std::unique_ptr<RenderPort> openRenderPort(int devId, PortEventSink* events) {
  return openRenderPortWith(devId, events, false);
}

std::unique_ptr<RenderPort> openRenderPort(int devId) { return openRenderPortWith(devId, nullptr, false); }

}  // namespace sipstack::video
