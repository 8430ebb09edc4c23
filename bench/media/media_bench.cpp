// Audio media benchmarks. They print figures; nothing here is a pass/fail test.
//   BM_BridgeMix8Ports   cost of one 20 ms bridge frame, 8 ports each hearing the 7 others
//   BM_CallCpu/N         CPU per call-second of N G.711 calls (RTP out and in on 127.0.0.1,
//                        jitter buffer, codec, mix), real time with the null device
//   BM_JitterDelay/L     delay the jitter buffer adds at L % loss with 0-40 ms jitter
//   BM_RtpFlood/R        one call whose far end sends 50 packets/s while a third party floods its
//                        RTP port with R packets/s from another socket: CPU of the stack (the
//                        senders' own threads left out), the far end's packets taken, the flood
//                        dropped by the kernel's socket filter and as it is read, reads cut at
//                        their time budget
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/media_port.h"
#include "media/conf_bridge.h"
#include "media/jitter_buffer.h"
#include "media/audio_stream.h"
#include "re_loop.h"
#include "rtp_tone_sender.h"
#include "sipstack/audio_device.h"
#include "sipstack/media.h"

namespace {

using namespace sipstack;

class SinePort : public media::BridgePort {
 public:
  explicit SinePort(double f) : f_(f) {}
  bool getFrame(int16_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i, ++t_) out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * f_ * t_ / 16000));
    return true;
  }
  void putFrame(const int16_t* in, size_t n) override { sink_ += in[n / 2]; }
  double f_;
  uint64_t t_ = 0;
  int64_t sink_ = 0;
};

void BM_BridgeMix8Ports(benchmark::State& state) {
  media::BridgeConfig cfg;
  media::ConfBridge bridge(cfg);
  std::vector<std::unique_ptr<SinePort>> ports;
  std::vector<int> ids;
  for (int i = 0; i < 8; ++i) {
    ports.push_back(std::make_unique<SinePort>(300 + 100 * i));
    ids.push_back(bridge.addPort(ports.back().get(), {16000, 1}, "p"));
  }
  for (int a : ids)
    for (int b : ids)
      if (a != b) bridge.connect(a, b);
  bridge.tick();
  for (auto _ : state) bridge.tick();
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeMix8Ports);

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void BM_CallCpu(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  sipstack::testing::ReLoop loop;
  MediaConfig cfg;
  cfg.noVad = true;
  auto engine = core::createMediaEngine(cfg);
  engine->audDevManager().setNullDev();
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.play({{440, 0, 1000, 0, 0, 0}}, true);
  std::vector<std::unique_ptr<core::CallAudioStream>> streams;
  auto measure = [&](double seconds) {
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (cpuSeconds() - c0) / seconds;
  };
  const double idle = measure(1.0);  // the clock with nothing connected
  loop.run([&] {
    for (int i = 0; i < calls; ++i) {
      streams.push_back(engine->createAudioStream("127.0.0.1"));
      streams.push_back(engine->createAudioStream("127.0.0.1"));
    }
    for (size_t i = 0; i < streams.size(); i += 2) {
      core::NegotiatedAudio n;
      n.remoteAddr = "127.0.0.1";
      n.codec = {"PCMU", 8000, 1, 0, ""};
      n.rxPayloadType = 0;
      n.remoteRtpPort = streams[i + 1]->localRtpPort();
      streams[i]->update(n);
      n.remoteRtpPort = streams[i]->localRtpPort();
      streams[i + 1]->update(n);
    }
  });
  // Each call: the tone into one end; both ends mix into each other through the bridge.
  for (size_t i = 0; i < streams.size(); i += 2) {
    tone.startTransmit(*streams[i]->media());
    streams[i]->media()->startTransmit(*streams[i + 1]->media());
    streams[i + 1]->media()->startTransmit(*streams[i]->media());
  }
  double busy = 0;
  for (auto _ : state) busy = measure(2.0);
  // Two stream ends per call: the figure is for the whole call, both ends.
  state.counters["core_pct_per_call"] = (busy - idle) * 100.0 / calls;
  state.counters["core_pct_total"] = busy * 100.0;
  loop.run([&] { streams.clear(); });
}
BENCHMARK(BM_CallCpu)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_JitterDelay(benchmark::State& state) {
  const int lossPct = static_cast<int>(state.range(0));
  double delayFrames = 0;
  uint64_t lost = 0, played = 0;
  for (auto _ : state) {
    media::JitterBuffer jb(media::jitterSettingsFromMs(-1, -1, -1, -1, 20), 200);
    const int frames = 3000;  // a minute of 20 ms packets
    std::vector<std::vector<uint16_t>> arrivals(frames + 8);
    uint32_t rng = 777;
    for (uint16_t k = 0; k < frames; ++k) {
      rng = rng * 1103515245u + 12345u;
      if (static_cast<int>((rng >> 8) % 100) < lossPct) continue;
      rng = rng * 1103515245u + 12345u;
      arrivals[k + (rng >> 16) % 3].push_back(k);  // 0-40 ms late
    }
    uint8_t buf[200];
    double sum = 0;
    for (int t = 0; t < frames; ++t) {
      for (uint16_t k : arrivals[t]) jb.put(1, k, k * 160u, buf, 160);
      size_t len;
      uint32_t ts;
      jb.get(buf, &len, &ts);
      sum += jb.level();
    }
    delayFrames = sum / frames;
    lost = jb.stats().lost;
    played = jb.stats().played;
  }
  state.counters["added_delay_ms"] = delayFrames * 20.0;
  state.counters["concealed_pct"] = played ? 100.0 * lost / (lost + played) : 0.0;
}
BENCHMARK(BM_JitterDelay)->Arg(0)->Arg(5);

void BM_RtpFlood(benchmark::State& state) {
  const unsigned rate = static_cast<unsigned>(state.range(0));
  sipstack::testing::ReLoop loop;
  MediaConfig cfg;
  cfg.noVad = true;
  auto engine = core::createMediaEngine(cfg);
  engine->audDevManager().setNullDev();
  sipstack::testing::RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
  sipstack::testing::RtpToneSender third(1000, 8, 0x0b0b0b0b, 20);
  std::unique_ptr<core::CallAudioStream> stream;
  loop.run([&] {
    stream = engine->createAudioStream("127.0.0.1");
    core::NegotiatedAudio n;
    n.remoteAddr = "127.0.0.1";
    n.remoteRtpPort = far.port();
    n.codec = {"PCMU", 8000, 1, 0, ""};
    n.rxPayloadType = 0;
    stream->update(n);
  });
  auto& audio = dynamic_cast<media::AudioStream&>(*stream);
  // The call is heard on the (null) sound device, as an agent's call is.
  stream->media()->startTransmit(engine->audDevManager().getPlaybackDevMedia());
  far.start(stream->localRtpPort(), 50);
  if (rate) third.start(stream->localRtpPort(), rate);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double seconds = 3.0;
  double core = 0, floodRate = 0, farTaken = 0, dropped = 0, kernelDropped = 0, cutoffs = 0;
  for (auto _ : state) {
    const auto s0 = audio.stats();
    const uint64_t far0 = far.sent(), third0 = third.sent();
    const double c0 = cpuSeconds() - far.threadCpuSeconds() - third.threadCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpuSeconds() - far.threadCpuSeconds() - third.threadCpuSeconds();
    const auto s1 = audio.stats();
    core = (c1 - c0) * 100.0 / seconds;
    floodRate = static_cast<double>(third.sent() - third0) / seconds;
    const uint64_t farSent = far.sent() - far0;
    farTaken = farSent ? 100.0 * static_cast<double>(s1.rtpReceived - s0.rtpReceived) / farSent : 0.0;
    dropped = static_cast<double>(s1.rtpForeign - s0.rtpForeign) / seconds;
    kernelDropped = static_cast<double>(s1.rtpKernelDropped - s0.rtpKernelDropped) / seconds;
    cutoffs = static_cast<double>(s1.readCutoffs - s0.readCutoffs) / seconds;
  }
  third.stop();
  far.stop();
  state.counters["core_pct"] = core;  // the stack's threads, with the media clock and its device
  state.counters["flood_pps"] = floodRate;
  state.counters["far_taken_pct"] = farTaken;
  state.counters["dropped_pps"] = dropped;  // read and dropped
  state.counters["kernel_dropped_pps"] = kernelDropped;
  state.counters["cut_reads_per_s"] = cutoffs;
  loop.run([&] { stream.reset(); });
}
BENCHMARK(BM_RtpFlood)->Arg(0)->Arg(16000)->Arg(64000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
