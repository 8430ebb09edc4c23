// The colour-bar test source: a capture device that paints the bars at the
// stream's size and rate on a thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "video/video_devices.h"
#include "video/video_frame.h"

namespace sipstack::video {

namespace {

MediaFormatVideo barFormat(unsigned w, unsigned h, int fps) {
  MediaFormatVideo f;
  f.id = PJMEDIA_FORMAT_I420;
  f.width = w;
  f.height = h;
  f.fpsNum = fps;
  f.fpsDenum = 1;
  return f;
}

// Three mutexes with separate jobs: mu_ guards the parameters, threadMu_ serialises start() and
// stop(), and waitMu_ guards the flag that ends the thread's wait. The thread never takes
// threadMu_, so stop() can hold it while joining.
class ColourBarStream : public VidDevStream {
 public:
  ColourBarStream(const VidDevParam& param, VidDevStreamCallback* cb) : param_(param), cb_(cb) {}
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // ends the program.
  ~ColourBarStream() override { stop(); }

  pj_status_t getParam(VidDevParam& param) override {
    common::LockGuard<common::Mutex> lock(mu_);
    param = param_;
    return 0;
  }
  pj_status_t getCap(pjmedia_vid_dev_cap cap, VidDevCapValue& value) override {
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    common::LockGuard<common::Mutex> lock(mu_);
    value.fmt = param_.fmt;
    return 0;
  }
  // The size and rate change while the stream runs: the next picture has them.
  pj_status_t setCap(pjmedia_vid_dev_cap cap, const VidDevCapValue& value) override {
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    // run() takes the format as it is, so an unusable one has to be turned away here; the old
    // format then stays in force.
    if (value.fmt.id != PJMEDIA_FORMAT_I420 || value.fmt.width == 0 || value.fmt.height == 0)
      return PJMEDIA_EVID_BADFORMAT;
    common::LockGuard<common::Mutex> lock(mu_);
    param_.fmt = value.fmt;
    return 0;
  }
  pj_status_t start() override {
    std::lock_guard<std::mutex> lock(threadMu_);
    // A second start() is a success that does nothing, so there is one thread at most.
    if (running_.exchange(true)) return 0;
    // Needs no waitMu_: stop() joins the old thread before it lets go of threadMu_, so nobody else
    // reads the flag here.
    quit_ = false;
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  pj_status_t putFrame(const VidDevFrame&) override { return kENotSup; }
  // Returns once the thread has ended, after which no more onCapture() calls come. It must not be
  // called from within onCapture(), where the thread would be joining itself.
  pj_status_t stop() override {
    std::lock_guard<std::mutex> lock(threadMu_);
    if (!running_.exchange(false)) return 0;
    {
      // Set under the wait's mutex, so the change cannot fall between the thread's check of the
      // flag and its going to sleep, where the wake-up would be lost.
      std::lock_guard<std::mutex> l(waitMu_);
      quit_ = true;
    }
    waitCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  pj_status_t destroy() override { return stop(); }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    I420Frame frame;
    auto next = Clock::now();
    for (;;) {
      MediaFormatVideo fmt;
      {
        // Copied under the lock and used without it, so setCap() does not wait for painting or for
        // the callback.
        common::LockGuard<common::Mutex> lock(mu_);
        fmt = param_.fmt;
      }
      // The bars stand still, so a picture is painted again when its size changes and otherwise
      // only gets a new time.
      if (frame.width != fmt.width || frame.height != fmt.height) fillColourBars(frame, fmt.width, fmt.height);
      frame.timestampUs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
      VidDevFrame f;
      f.buf = frame.data.data();
      f.size = frame.data.size();
      f.timestampUs = frame.timestampUs;
      // Called with no lock held, so the callback may use getParam() or setCap(). The buffer
      // belongs to this thread's frame and is reused for the next picture.
      if (cb_) cb_->onCapture(*this, f);
      // Counted from the last due time and not from now, so the time spent painting does not add
      // up. At 25 pictures a second the step is 40,000 microseconds.
      next += std::chrono::microseconds(static_cast<int64_t>(1e6 / videoFps(fmt.fpsNum, fmt.fpsDenum)));
      const auto now = Clock::now();
      // A delay of up to 200 ms is made up by pictures without a wait between them; after a longer
      // one the missed pictures are left out.
      if (next < now - std::chrono::milliseconds(200)) next = now;  // fell behind: no burst
      std::unique_lock<std::mutex> lock(waitMu_);
      // True means quit_ was set, which ends the wait at once; a timeout goes on to the next
      // picture.
      if (waitCv_.wait_until(lock, next, [this] { return quit_; })) return;
    }
  }

  common::Mutex mu_;
  VidDevParam param_ GUARDED_BY(mu_);
  // Not owned and may be null; it has to outlive the running thread.
  VidDevStreamCallback* cb_;
  std::atomic<bool> running_{false};
  std::mutex threadMu_;  // start/stop
  std::thread thread_;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool quit_ = false;  // guarded by waitMu_
};

class ColourBarFactory : public VidDevFactory {
 public:
  pj_status_t init() override {
    info_.name = "Colorbar generator";
    info_.driver = "Colorbar";
    info_.dir = PJMEDIA_DIR_CAPTURE;
    info_.caps = PJMEDIA_VID_DEV_CAP_FORMAT;
    // defaultParam() hands out the first entry, so init() has to run before it and the order
    // matters.
    info_.fmt = {barFormat(640, 480, 25), barFormat(1280, 720, 30), barFormat(352, 288, 15)};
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
    param.fmt = info_.fmt.front();
    return 0;
  }
  pj_status_t createStream(const VidDevParam& param, VidDevStreamCallback* cb,
                           std::unique_ptr<VidDevStream>& stream) override {
    if (param.dir != PJMEDIA_DIR_CAPTURE || param.capId != 0) return PJMEDIA_EVID_INVDEV;
    if (param.fmt.id != PJMEDIA_FORMAT_I420 || param.fmt.width == 0 || param.fmt.height == 0)
      return PJMEDIA_EVID_BADFORMAT;
    stream = std::make_unique<ColourBarStream>(param, cb);
    return 0;
  }
  pj_status_t refresh() override { return 0; }

 private:
  VideoDevInfo info_;
};

}  // namespace

std::unique_ptr<VidDevFactory> createColourBarFactory() { return std::make_unique<ColourBarFactory>(); }

}  // namespace sipstack::video
