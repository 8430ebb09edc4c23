// A camera for Node tests: a capture device (driver "TestCam") that paints
// one flat colour at the size and rate the stack asks for, on its own
// thread. addTestCamera registers it with the stack and lets the engine
// choose its devices again, as an engine start with that camera would.
#include "addon/testing/test_camera.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "engine/sip_manager.h"
#include "sipstack/video.h"

namespace addon::testing {

namespace {

using namespace sipstack;

// Produces single-colour I420 pictures and passes them to the stack's capture callback at the
// requested rate. AddTestCamera registers a FlatCameraFactory, which describes one device and
// makes a FlatStream for each createStream call; the stream paints on its own thread from start()
// to stop(). mu_ guards what that thread shares with callers, threadMu_ guards starting and
// joining it. threadMu_ is taken before mu_, and run() itself takes only mu_, which is why stop()
// can join while it holds threadMu_.
MediaFormatVideo i420(unsigned w, unsigned h, int fps) {
  MediaFormatVideo f;
  f.id = PJMEDIA_FORMAT_I420;
  f.width = w;
  f.height = h;
  f.fpsNum = fps;
  return f;
}

class FlatStream : public VidDevStream {
 public:
  FlatStream(const VidDevParam& param, VidDevStreamCallback* cb, const uint8_t yuv[3]) : param_(param), cb_(cb) {
    for (int i = 0; i < 3; ++i) yuv_[i] = yuv[i];
  }
  // The thread uses the members, so it has to be joined before they are destroyed.
  ~FlatStream() override { stop(); }
  pj_status_t getParam(VidDevParam& param) override {
    std::lock_guard<std::mutex> lock(mu_);
    param = param_;
    return 0;
  }
  pj_status_t getCap(pjmedia_vid_dev_cap cap, VidDevCapValue& value) override {
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    std::lock_guard<std::mutex> lock(mu_);
    value.fmt = param_.fmt;
    return 0;
  }
  pj_status_t setCap(pjmedia_vid_dev_cap cap, const VidDevCapValue& value) override {
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    if (value.fmt.id != PJMEDIA_FORMAT_I420 || value.fmt.width == 0 || value.fmt.height == 0)
      return PJMEDIA_EVID_BADFORMAT;
    std::lock_guard<std::mutex> lock(mu_);
    // run() reads the format anew for each picture, so a change takes effect with the next frame
    // without a restart.
    param_.fmt = value.fmt;
    return 0;
  }
  pj_status_t start() override {
    std::lock_guard<std::mutex> lock(threadMu_);
    if (thread_.joinable()) return 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Cleared before the thread starts, so that a stopped stream can be started again.
      quit_ = false;
    }
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  pj_status_t putFrame(const VidDevFrame&) override { return PJMEDIA_EVID_INVCAP; }
  pj_status_t stop() override {
    // Held through the join, so a concurrent start() waits until the old thread is gone. stop()
    // must not be called from onCapture, where the thread would be joining itself.
    std::lock_guard<std::mutex> lock(threadMu_);
    {
      // Setting the flag under mu_ keeps the wake-up from being lost between the check and the
      // wait in run(). The lock has to be released before the join, because run() needs it to
      // leave.
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  pj_status_t destroy() override { return stop(); }

 private:
  void run() {
    std::vector<uint8_t> picture;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      MediaFormatVideo fmt;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Working on a copy keeps mu_ free during painting and during onCapture, so the callback
        // may call getParam() or setCap().
        fmt = param_.fmt;
      }
      const size_t luma = size_t(fmt.width) * fmt.height;
      const size_t chroma = size_t((fmt.width + 1) / 2) * ((fmt.height + 1) / 2);
      // The first pass finds an empty buffer and paints it. After that the flat picture is reused
      // as long as its size stays the same; going from 640x480 to 480x640 needs no repainting.
      if (picture.size() != luma + 2 * chroma) {
        picture.assign(luma + 2 * chroma, yuv_[0]);
        std::fill(picture.begin() + luma, picture.begin() + luma + chroma, yuv_[1]);
        std::fill(picture.begin() + luma + chroma, picture.end(), yuv_[2]);
      }
      VidDevFrame f;
      f.buf = picture.data();
      f.size = picture.size();
      f.timestampUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
      if (cb_) cb_->onCapture(*this, f);
      // The deadline advances from the previous deadline and not from the current time, so time
      // spent in the callback does not add up as drift. At 15 frames per second the step is 66666
      // microseconds.
      next += std::chrono::microseconds(int64_t(1e6 / videoFps(fmt.fpsNum, fmt.fpsDenum, 15.0)));
      std::unique_lock<std::mutex> lock(mu_);
      // True means quit; a timeout gives false and the loop paints the next frame.
      if (cv_.wait_until(lock, next, [this] { return quit_; })) return;
    }
  }

  std::mutex mu_;  // param_, quit_
  VidDevParam param_;
  bool quit_ = false;
  // Not owned. It may be null, but otherwise must stay valid until stop() has returned.
  VidDevStreamCallback* cb_;
  uint8_t yuv_[3] = {0, 0, 0};
  std::mutex threadMu_;
  std::thread thread_;
  std::condition_variable cv_;
};

class FlatCameraFactory : public VidDevFactory {
 public:
  FlatCameraFactory(std::string name, const uint8_t yuv[3]) : name_(std::move(name)) {
    for (int i = 0; i < 3; ++i) yuv_[i] = yuv[i];
  }
  pj_status_t init() override {
    info_.name = name_;
    info_.driver = "TestCam";
    info_.dir = PJMEDIA_DIR_CAPTURE;
    info_.caps = PJMEDIA_VID_DEV_CAP_FORMAT;
    // The first entry is the default that defaultParam() hands out.
    info_.fmt = {i420(640, 480, 15), i420(320, 240, 15)};
    return 0;
  }
  pj_status_t destroy() override { return 0; }
  unsigned getDevCount() override { return 1; }
  pj_status_t getDevInfo(unsigned index, VideoDevInfo& info) override {
    if (index != 0) return PJMEDIA_EVID_INVDEV;
    info = info_;
    return 0;
  }
  pj_status_t defaultParam(unsigned index, VidDevParam& param) override {
    if (index != 0) return PJMEDIA_EVID_INVDEV;
    param = VidDevParam{};
    param.dir = PJMEDIA_DIR_CAPTURE;
    param.capId = 0;
    param.flags = PJMEDIA_VID_DEV_CAP_FORMAT;
    // Relies on init() having filled the list, since front() of an empty vector is undefined.
    param.fmt = info_.fmt.front();
    return 0;
  }
  pj_status_t createStream(const VidDevParam& param, VidDevStreamCallback* cb,
                           std::unique_ptr<VidDevStream>& stream) override {
    if (param.dir != PJMEDIA_DIR_CAPTURE || param.capId != 0) return PJMEDIA_EVID_INVDEV;
    if (param.fmt.id != PJMEDIA_FORMAT_I420 || param.fmt.width == 0 || param.fmt.height == 0)
      return PJMEDIA_EVID_BADFORMAT;
    stream = std::make_unique<FlatStream>(param, cb, yuv_);
    return 0;
  }
  pj_status_t refresh() override { return 0; }

 private:
  std::string name_;
  uint8_t yuv_[3] = {0, 0, 0};
  VideoDevInfo info_;
};

}  // namespace

Napi::Value AddTestCamera(const Napi::CallbackInfo& info) {
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  const Napi::Array colour = info[1].As<Napi::Array>();
  uint8_t yuv[3];
  // Components are cut to eight bits: 300 becomes 44.
  for (uint32_t i = 0; i < 3; ++i) yuv[i] = uint8_t(colour.Get(i).As<Napi::Number>().Uint32Value());
  engine::SipManager& m = engine::SipManager::getInstance();
  // Held to the end of the function, over registration, device choice and preflight alike.
  common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
  sipstack::VidDevManager& mgr = m.endpoint.vidDevManager();
  if (mgr.registerFactory(std::make_unique<FlatCameraFactory>(name, yuv)) != 0)
    return Napi::Number::New(info.Env(), -1);
  // The device list is refreshed before the engine chooses, so that the new camera can be among
  // the candidates.
  mgr.refreshDevs();
  m.selectDefaultVideoDevices();
  m.runVideoPreflight();
  return Napi::Number::New(info.Env(), m.captureDeviceId);
}

}  // namespace addon::testing
