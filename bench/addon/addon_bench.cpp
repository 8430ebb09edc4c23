// Figures for the bridge's hot paths:
//  - events per second from 4 threads through EventSystem::emit into a sink
//    that only counts (the emitter's lock, the JSON envelope and one copy);
//  - VideoSink::storeFrame + takeLatestFrame of one 640x480 and one 1280x720
//    I420 frame (packing into "VVF1" and the buffer exchange).
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "media/video_sink.h"

namespace {

class CountingSink : public common::EventSink {
 public:
  void post(std::string envelope) override { bytes_.fetch_add(envelope.size(), std::memory_order_relaxed); }
  std::atomic<size_t> bytes_{0};
};

void BM_EmitFromThreads(benchmark::State& state) {
  if (state.thread_index() == 0) common::EventSystem::getInstance().activate(std::make_shared<CountingSink>());
  const int thread = state.thread_index();
  int i = 0;
  for (auto _ : state) {
    common::EventSystem::getInstance().emit(
        "call-connected", common::JsonBuilder().set("CallId", "3c2a9e1f-0b1d-4f5e-9a7b-1234567890ab").set("t", thread).set("i", i++));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) common::EventSystem::getInstance().deactivate();
}
BENCHMARK(BM_EmitFromThreads)->Threads(1)->Threads(4)->UseRealTime();

std::atomic<uint64_t> gClock{1000};
uint64_t benchClock() { return gClock.load(); }

void BM_PackFrame(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  std::vector<uint8_t> picture(size_t{w} * h * 3 / 2);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 31);
  const media::VideoFrameI420 frame = media::VideoFrameI420::packed(picture.data(), picture.size(), w, h);
  media::VideoSink::setClockForTest(&benchClock);
  media::VideoSink::resetRole(0);
  media::VideoFrame taken;
  for (auto _ : state) {
    gClock += 70;  // past the 66 ms limit: every frame is packed
    media::VideoSink::storeFrame(0, frame);
    benchmark::DoNotOptimize(media::VideoSink::takeLatestFrame(0, taken));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * media::VideoSink::packedSize(w, h)));
  media::VideoSink::setClockForTest(nullptr);
}
BENCHMARK(BM_PackFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
