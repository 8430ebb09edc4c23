// Video benchmarks. They print figures; nothing here is a pass/fail test.
//   BM_H264EncodeDecode/W/H  one picture encoded and decoded (moving colour
//                            bars); core_pct_at_15fps = share of one core
//                            that 15 such pictures a second take
//   BM_VideoStream/W/H       one stream sending 15 pictures a second to
//                            another over RTP on 127.0.0.1 (encode,
//                            packetise, send, receive, decode: one side of a
//                            two-way call); process CPU per second of video
//                            and end-to-end latency from the picture handed
//                            to the stream to the decoded picture
// The goal: one 720p call under 25 % of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "re_loop.h"
#include "video/h264_codec.h"
#include "video/video_stream.h"

namespace {

using namespace sipstack;
using namespace sipstack::video;
using Clock = std::chrono::steady_clock;

// The bars scrolled by `n` columns, a moving grey ramp below them, and the
// picture number in 16 black or white 16x16 blocks at the top left.
void movingPicture(I420Frame& f, uint32_t w, uint32_t h, uint32_t n) {
  static I420Frame bars;
  if (bars.width != w || bars.height != h) fillColourBars(bars, w, h);
  f.resize(w, h);
  const uint32_t shift = (n * 4) % w;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = bars.y() + size_t{y} * w;
    uint8_t* dst = f.y() + size_t{y} * w;
    std::copy(src + shift, src + w, dst);
    std::copy(src, src + shift, dst + (w - shift));
    if (y > h * 3 / 4)
      for (uint32_t x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(16 + ((x + y + n * 8) % 219));
  }
  const uint32_t cw = I420Frame::chromaWidth(w), ch = I420Frame::chromaHeight(h), cs = shift / 2;
  for (uint32_t y = 0; y < ch; ++y)
    for (int p = 0; p < 2; ++p) {
      const uint8_t* src = (p ? bars.v() : bars.u()) + size_t{y} * cw;
      uint8_t* dst = (p ? f.v() : f.u()) + size_t{y} * cw;
      std::copy(src + cs, src + cw, dst);
      std::copy(src, src + cs, dst + (cw - cs));
    }
  for (uint32_t bit = 0; bit < 16; ++bit)
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) f.y()[size_t{y} * w + bit * 16 + x] = (n >> bit) & 1 ? 235 : 16;
}

uint32_t pictureNumber(const I420Frame& f) {
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 16; ++bit)
    if (f.y()[size_t{8} * f.width + bit * 16 + 8] > 128) n |= 1u << bit;
  return n;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

VidCodecParam paramFor(int w, int h) {
  VidCodecParam p = defaultH264Param();
  p.encFmt.width = p.decFmt.width = w;
  p.encFmt.height = p.decFmt.height = h;
  p.encFmt.fpsNum = p.decFmt.fpsNum = 15;
  p.encFmt.avgBps = w >= 1280 ? 1200000 : 512000;
  p.encFmt.maxBps = p.encFmt.avgBps * 2;
  p.ignoreFmtp = true;
  return p;
}

void BM_H264EncodeDecode(benchmark::State& state) {
  const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  VidCodecParam p = paramFor(static_cast<int>(w), static_cast<int>(h));
  H264Encoder enc(p, H264Limits{});
  H264Decoder dec(p.decFmt, nullptr);
  I420Frame in, out;
  std::vector<uint8_t> au;
  uint32_t n = 0;
  size_t bytes = 0;
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    movingPicture(in, w, h, n++);
    bool key = false;
    enc.encode(in, au, key);
    bytes += au.size();
    dec.decode(au.data(), au.size(), true, n, out);
    benchmark::DoNotOptimize(out.data.data());
  }
  const double perPicture = (cpuSeconds() - cpu0) / std::max<int64_t>(1, state.iterations());
  state.counters["core_pct_at_15fps"] = perPicture * 15 * 100;
  state.counters["kbit_per_s_at_15fps"] = bytes * 8.0 * 15 / 1000 / std::max<int64_t>(1, state.iterations());
}
BENCHMARK(BM_H264EncodeDecode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_VideoStream(benchmark::State& state) {
  const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  sipstack::testing::ReLoop loop;
  std::unique_ptr<VideoStream> a, b;
  loop.run([&] {
    a = std::make_unique<VideoStream>("127.0.0.1", nullptr);
    b = std::make_unique<VideoStream>("127.0.0.1", nullptr);
  });
  std::mutex m;
  std::map<uint32_t, Clock::time_point> sentAt;
  std::vector<double> latencyMs;
  b->setDecodedFrameObserver([&](const I420Frame& f) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> l(m);
    auto it = sentAt.find(pictureNumber(f));
    if (it != sentAt.end()) latencyMs.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
  });
  NegotiatedVideo na;
  na.remoteAddr = "127.0.0.1";
  na.remoteRtpPort = b->localRtpPort();
  na.txPayloadType = na.rxPayloadType = 97;
  na.send = true;
  na.param = paramFor(static_cast<int>(w), static_cast<int>(h));
  na.autoTransmit = false;  // pictures come from here
  na.autoShow = false;
  NegotiatedVideo nb = na;
  nb.remoteRtpPort = a->localRtpPort();
  nb.send = false;
  nb.recv = true;
  loop.run([&] {
    b->update(nb);
    a->update(na);
  });
  constexpr int kSeconds = 4;
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    I420Frame f;
    auto next = Clock::now();
    for (uint32_t n = 1; n <= 15 * kSeconds; ++n) {
      movingPicture(f, w, h, n);
      f.timestampUs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
      {
        std::lock_guard<std::mutex> l(m);
        sentAt[n] = Clock::now();
      }
      a->onFrame(f);
      next += std::chrono::microseconds(1000000 / 15);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = cpuSeconds() - cpu0;
    state.counters["core_pct"] = 100.0 * cpu / kSeconds;
  }
  {
    std::lock_guard<std::mutex> l(m);
    std::sort(latencyMs.begin(), latencyMs.end());
    state.counters["frames_decoded"] = static_cast<double>(latencyMs.size());
    if (!latencyMs.empty()) {
      state.counters["latency_ms_p50"] = latencyMs[latencyMs.size() / 2];
      state.counters["latency_ms_p95"] = latencyMs[latencyMs.size() * 95 / 100];
    }
  }
  // The picture-making itself is counted in core_pct; it is shown alone by
  // BM_MakePicture.
  loop.run([&] {
    a.reset();
    b.reset();
  });
}
BENCHMARK(BM_VideoStream)->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MakePicture(benchmark::State& state) {
  I420Frame f;
  uint32_t n = 0;
  const double cpu0 = cpuSeconds();
  for (auto _ : state) movingPicture(f, 1280, 720, n++);
  state.counters["core_pct_at_15fps"] = (cpuSeconds() - cpu0) / std::max<int64_t>(1, state.iterations()) * 15 * 100;
}
BENCHMARK(BM_MakePicture)->Unit(benchmark::kMillisecond);

}  // namespace
