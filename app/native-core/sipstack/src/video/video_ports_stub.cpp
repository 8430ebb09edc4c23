// TEMPORARY stand-in for the device side of video_ports.h until the real
// one arrives: every capture device is a colour-bar source on a thread of
// its own, every render device hands its pictures to videoPortsStubRenderHook.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "video/video_ports.h"

namespace sipstack::video {

// Guards the hook below and the closed_ flag of every HookRender, so the hook must be set or
// replaced with this held.
std::mutex videoPortsStubMutex;
std::function<void(int devId, const I420Frame&)> videoPortsStubRenderHook;

namespace {

class BarsCapture final : public CapturePort {
 public:
  BarsCapture(uint32_t w, uint32_t h, unsigned fps, FrameSink* sink) : sink_(sink) {
    fillColourBars(frame_, w, h);
    // A rate of 0 falls back to 15, and the division drops the remainder: 15 gives 66666 us, 30
    // gives 33333 us.
    const auto period = std::chrono::microseconds(1000000 / (fps ? fps : 15));
    thread_ = std::thread([this, period] {
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        frame_.timestampUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
        sink_->onFrame(frame_);
        // Steps from the planned time, not from now, so time spent in the sink adds no drift;
        // after a slow sink, overdue pictures follow without a pause until the schedule is met.
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~BarsCapture() override { close(); }
  void close() override {
    stop_ = true;
    // Waits out the current sink call and sleep, so no picture reaches the sink afterwards. A
    // second close, as from the destructor, finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  FrameSink* sink_;
  I420Frame frame_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HookRender final : public RenderPort {
 public:
  explicit HookRender(int devId) : devId_(devId) {}
  void onFrame(const I420Frame& frame) override {
    // Held while the hook runs: close() waits for it, and a hook that calls back into a port's
    // onFrame or close would deadlock.
    std::lock_guard<std::mutex> lock(videoPortsStubMutex);
    if (!closed_ && videoPortsStubRenderHook) videoPortsStubRenderHook(devId_, frame);
  }
  void close() override {
    std::lock_guard<std::mutex> lock(videoPortsStubMutex);
    closed_ = true;
  }

 private:
  int devId_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<CapturePort> openCapturePort(int devId, uint32_t width, uint32_t height, unsigned fps,
                                             FrameSink* sink) {
  (void)devId;
  if (!sink || width == 0 || height == 0) return nullptr;
  return std::make_unique<BarsCapture>(width, height, fps, sink);
}

std::unique_ptr<RenderPort> openRenderPort(int devId) { return std::make_unique<HookRender>(devId); }

}  // namespace sipstack::video
