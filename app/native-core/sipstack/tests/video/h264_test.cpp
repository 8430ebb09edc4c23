// H.264: the codec round trip by picture content, the packetiser's cuts and
// the depacketiser's repairs, and the decoder's key-frame requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <numeric>
#include <random>

#include "video/h264_codec.h"
#include "video/h264_packetizer.h"
#include "video/video_frame.h"

namespace sipstack::video {
namespace {

struct Recorder {
  std::vector<H264Decoder::Event> events;
  H264Decoder::EventFn fn() {
    return [this](const H264Decoder::Event& e) { events.push_back(e); };
  }
  int count(pjmedia_event_type t) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [t](auto& e) { return e.type == t; }));
  }
};

VidCodecParam paramFor(int w, int h, int fps = 15) {
  VidCodecParam p = defaultH264Param();
  p.encFmt.width = p.decFmt.width = w;
  p.encFmt.height = p.decFmt.height = h;
  p.encFmt.fpsNum = p.decFmt.fpsNum = fps;
  p.ignoreFmtp = true;
  return p;
}

// Encoded access units of the colour bars, the first one a key frame.
std::vector<std::vector<uint8_t>> encodeBars(uint32_t w, uint32_t h, int n, H264Encoder& enc) {
  std::vector<std::vector<uint8_t>> aus;
  I420Frame f;
  fillColourBars(f, w, h);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> au;
    bool key = false;
    if (enc.encode(f, au, key)) aus.push_back(au);
    EXPECT_EQ(key, i == 0) << i;
  }
  return aus;
}

TEST(H264Codec, ColourBarsSurviveEncodeAndDecodeAtEvenAndOddSizes) {
  struct Case {
    uint32_t inW, inH;   // captured
    int encW, encH;      // configured encoder size
  } cases[] = {{640, 480, 640, 480}, {1280, 720, 1280, 720}, {641, 481, 640, 480}, {320, 240, 352, 288}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inW) + "x" + std::to_string(c.inH));
    VidCodecParam p = paramFor(c.encW, c.encH);
    H264Encoder enc(p, H264Limits{});
    Recorder rec;
    H264Decoder dec(p.decFmt, rec.fn());
    I420Frame src;
    fillColourBars(src, c.inW, c.inH);
    int pictures = 0;
    for (int i = 0; i < 10; ++i) {
      std::vector<uint8_t> au;
      bool key = false;
      ASSERT_TRUE(enc.encode(src, au, key));
      I420Frame out;
      if (dec.decode(au.data(), au.size(), true, i * 6000, out)) {
        ++pictures;
        EXPECT_EQ(out.width, uint32_t(c.encW));
        EXPECT_EQ(out.height, uint32_t(c.encH));
        EXPECT_LT(colourBarsError(out), 12);
      }
    }
    EXPECT_EQ(pictures, 10);
    EXPECT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 0);
    EXPECT_EQ(rec.count(PJMEDIA_EVENT_FMT_CHANGED), 0);
    EXPECT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_FOUND), 1);
  }
}

TEST(H264Codec, RemoteLevelLimitsTheEncodingSize) {
  struct Case {
    const char* fmtp;
    uint32_t w, h;
  } cases[] = {
      {"profile-level-id=42e01f;packetization-mode=1", 1280, 720},
      {"profile-level-id=42e01e", 856, 480},               // level 3.0: 1620 macroblocks
      {"packetization-mode=1", 202, 112},                   // no level: 1.0, 99 macroblocks
      {"profile-level-id=42e00d;max-fs=3600", 1280, 720},   // max-fs raises the level's limit
      {"profile-level-id=zzzzzz", 202, 112},
  };
  for (const auto& c : cases) {
    VidCodecParam p = paramFor(1280, 720);
    p.ignoreFmtp = false;
    H264Encoder enc(p, parseH264Fmtp(c.fmtp));
    EXPECT_EQ(enc.width(), c.w) << c.fmtp;
    EXPECT_EQ(enc.height(), c.h) << c.fmtp;
    EXPECT_LE(((enc.width() + 15) / 16) * ((enc.height() + 15) / 16), parseH264Fmtp(c.fmtp).maxFs);
  }
}

TEST(H264Codec, KeyFrameRequestIntervalFromTheFrameRate) {
  struct Case {
    int num, den, interval;
  } cases[] = {{30, 1, 30}, {15, 1, 15}, {30000, 1001, 29}, {1, 2, 0},
               // No division by zero, no out-of-range conversion.
               {15, 0, 15}, {0, 0, 15}, {-5, 1, 15}, {INT_MAX, 1, 1000}};
  for (const auto& c : cases) EXPECT_EQ(H264Decoder::intervalFor(c.num, c.den), c.interval) << c.num << "/" << c.den;
  MediaFormatVideo f;
  f.fpsNum = 30;
  f.fpsDenum = 0;
  H264Decoder dec(f, nullptr);
  EXPECT_EQ(dec.keyframeRequestInterval(), 15);
}

TEST(H264Codec, DecodingErrorsAskForAKeyFrameAtMostOncePerInterval) {
  VidCodecParam p = paramFor(320, 240, 15);
  H264Encoder enc(p, H264Limits{});
  auto aus = encodeBars(320, 240, 40, enc);
  ASSERT_EQ(aus.size(), 40u);
  Recorder rec;
  H264Decoder dec(p.decFmt, rec.fn());
  I420Frame out;
  // P pictures without their key frame: the first error asks at once.
  ASSERT_TRUE(dec.decode(aus[1].data(), aus[1].size(), true, 1, out) || true);
  EXPECT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
  // Errors in the next 14 decode calls ask nothing; the 15th asks again.
  for (int i = 2; i <= 15; ++i) dec.decode(aus[i].data(), aus[i].size(), false, i, out);
  EXPECT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
  dec.decode(aus[16].data(), aus[16].size(), false, 16, out);
  EXPECT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 2);
  EXPECT_EQ(dec.keyframeRequestCounter(), 0);
}

TEST(H264Codec, TheDecodeCounterDoesNotOverflow) {
  VidCodecParam p = paramFor(320, 240, 15);
  H264Encoder enc(p, H264Limits{});
  auto aus = encodeBars(320, 240, 3, enc);
  Recorder rec;
  H264Decoder dec(p.decFmt, rec.fn());
  I420Frame out;
  ASSERT_TRUE(dec.decode(aus[0].data(), aus[0].size(), true, 0, out));
  dec.setKeyframeRequestCounterForTest(INT_MAX);  // a very long error-free call
  ASSERT_TRUE(dec.decode(aus[1].data(), aus[1].size(), true, 1, out));
  EXPECT_EQ(dec.keyframeRequestCounter(), INT_MAX);
  // The next error still asks at once.
  dec.decode(aus[2].data(), aus[2].size(), false, 2, out);
  EXPECT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
}

TEST(H264Codec, ASizeChangeResetsTheDecoderAndAsksForAKeyFrameAtOnce) {
  VidCodecParam small = paramFor(640, 480);
  VidCodecParam big = paramFor(1280, 720);
  H264Encoder encSmall(small, H264Limits{});
  H264Encoder encBig(big, H264Limits{});
  Recorder rec;
  H264Decoder dec(small.decFmt, rec.fn());
  I420Frame out;
  auto a = encodeBars(640, 480, 3, encSmall);
  for (auto& au : a) ASSERT_TRUE(dec.decode(au.data(), au.size(), true, 0, out));
  // A throttled request in the same window does not hold back the size change's one.
  dec.decode(a[1].data(), 3, false, 1, out);
  ASSERT_EQ(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
  rec.events.clear();
  auto b = encodeBars(1280, 720, 3, encBig);
  ASSERT_TRUE(dec.decode(b[0].data(), b[0].size(), true, 2, out));
  EXPECT_EQ(out.width, 1280u);
  EXPECT_EQ(out.height, 720u);
  EXPECT_LT(colourBarsError(out), 12);
  ASSERT_GE(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].type, PJMEDIA_EVENT_FMT_CHANGED);
  EXPECT_EQ(rec.events[0].width, 1280u);
  EXPECT_EQ(rec.events[0].height, 720u);
  EXPECT_EQ(rec.events[1].type, PJMEDIA_EVENT_KEYFRAME_MISSING);
  EXPECT_EQ(dec.keyframeRequestCounter(), 0);
  // After the reset the decoder takes the next key frame.
  encBig.requestKeyFrame();
  I420Frame f;
  fillColourBars(f, 1280, 720);
  std::vector<uint8_t> au;
  bool key = false;
  ASSERT_TRUE(encBig.encode(f, au, key));
  EXPECT_TRUE(key);
  ASSERT_TRUE(dec.decode(au.data(), au.size(), true, 3, out));
  EXPECT_LT(colourBarsError(out), 12);
}

// ------------------------------------------------------------------ packetisation

std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<uint8_t> nalOf(uint8_t header, size_t size, uint8_t seed) {
  std::vector<uint8_t> n(size);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(seed + i * 7 + 1) | 1;  // no start codes inside
  return n;
}

TEST(H264Packetisation, UnitsAreCutAsTheirSizesRequire) {
  const auto sps = nalOf(0x67, 12, 1), pps = nalOf(0x68, 5, 2), sei = nalOf(0x06, 30, 5);
  const auto idr = nalOf(0x65, 3000, 3), slice = nalOf(0x41, 900, 4);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> nals;
    std::vector<uint8_t> types;  // first byte & 0x1F of each packet
  } cases[] = {
      {"one small unit: single NAL unit packet", {slice}, {1}},
      {"small units together: STAP-A", {sps, pps, sei}, {24}},
      {"parameter sets then a big unit: STAP-A, FU-A x3", {sps, pps, idr}, {24, 28, 28, 28}},
      {"two units too big for one packet together", {slice, slice}, {1, 1}},
  };
  H264Packetizer pk(1200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto au = annexB(c.nals);
    auto pkts = pk.packetize(au.data(), au.size());
    std::vector<uint8_t> types;
    for (size_t i = 0; i < pkts.size(); ++i) {
      types.push_back(pkts[i].data[0] & 0x1F);
      EXPECT_LE(pkts[i].data.size(), 1200u);
      EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size());
    }
    EXPECT_EQ(types, c.types);
    H264Depacketizer dp;
    std::vector<AccessUnit> out;
    for (size_t i = 0; i < pkts.size(); ++i)
      dp.push(static_cast<uint16_t>(65530 + i), 9000, pkts[i].marker, pkts[i].data.data(), pkts[i].data.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].complete);
    EXPECT_EQ(out[0].annexB, au);
  }
  // FU-A flags: start on the first fragment, end on the last, the type kept.
  auto au = annexB({idr});
  auto pkts = pk.packetize(au.data(), au.size());
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(pkts[0].data[1], 0x80 | 5);
  EXPECT_EQ(pkts[1].data[1], 5);
  EXPECT_EQ(pkts[2].data[1], 0x40 | 5);
  EXPECT_EQ(pkts[0].data[0], 0x60 | 28);
}

// Three access units (STAP-A + FU-A x3 | single | FU-A x2) sent with the
// packets listed, in that order; what comes out.
TEST(H264Packetisation, LostAndReorderedPackets) {
  const auto sps = nalOf(0x67, 12, 1), pps = nalOf(0x68, 5, 2);
  const auto idr = nalOf(0x65, 3000, 3), p1 = nalOf(0x41, 500, 4), p2 = nalOf(0x41, 2000, 6);
  H264Packetizer pk(1200);
  struct Sent {
    uint16_t seq;
    uint32_t ts;
    RtpPayload p;
  };
  std::vector<Sent> all;
  uint16_t seq = 100;
  uint32_t ts = 0;
  std::vector<std::vector<uint8_t>> units = {annexB({sps, pps, idr}), annexB({p1}), annexB({p2})};
  for (auto& u : units) {
    for (auto& p : pk.packetize(u.data(), u.size())) all.push_back({seq++, ts, p});
    ts += 6000;
  }
  ASSERT_EQ(all.size(), 7u);  // 4 + 1 + 2
  struct Case {
    const char* name;
    std::vector<int> order;             // indices into `all`
    std::vector<bool> completeUnits;    // per unit handed on, in order
    std::vector<size_t> units;          // which of the three each one is
  } cases[] = {
      {"all in order", {0, 1, 2, 3, 4, 5, 6}, {true, true, true}, {0, 1, 2}},
      {"fragments swapped", {0, 2, 1, 3, 4, 6, 5}, {true, true, true}, {0, 1, 2}},
      {"the first fragment after the others", {0, 2, 3, 1, 4, 5, 6}, {true, true, true}, {0, 1, 2}},
      {"a middle FU-A fragment lost", {0, 1, 3, 4, 5, 6}, {false, true, true}, {0, 1, 2}},
      {"the first FU-A fragment lost", {0, 2, 3, 4, 5, 6}, {false, true, true}, {0, 1, 2}},
      // The lost packet might have begun the next unit as well.
      {"the marker packet lost", {0, 1, 2, 4, 5, 6}, {false, false, true}, {0, 1, 2}},
      {"the single packet lost", {0, 1, 2, 3, 5, 6}, {true, false}, {0, 2}},
      {"a duplicate", {0, 1, 1, 2, 3, 4, 5, 6}, {true, true, true}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer dp(4);
    std::vector<AccessUnit> out;
    for (int i : c.order)
      dp.push(all[i].seq, all[i].ts, all[i].p.marker, all[i].p.data.data(), all[i].p.data.size(), out);
    // Later traffic pushes the window past any gap.
    for (int k = 0; k < 6; ++k) {
      auto u = annexB({p1});
      auto pp = pk.packetize(u.data(), u.size());
      dp.push(static_cast<uint16_t>(107 + k), 18000 + 6000 * k, true, pp[0].data.data(), pp[0].data.size(), out);
    }
    ASSERT_GE(out.size(), c.completeUnits.size());
    for (size_t i = 0; i < c.completeUnits.size(); ++i) {
      EXPECT_EQ(out[i].complete, c.completeUnits[i]) << "unit " << i;
      EXPECT_EQ(out[i].timestamp, c.units[i] * 6000) << "unit " << i;
      if (out[i].complete) {
        EXPECT_EQ(out[i].annexB, units[c.units[i]]) << "unit " << i;
      }
      // Whatever is handed on is made of whole units only.
      for (const auto& n : splitAnnexB(out[i].annexB.data(), out[i].annexB.size()))
        EXPECT_TRUE(n.size == 12 || n.size == 5 || n.size == 3000 || n.size == 500 || n.size == 2000) << n.size;
    }
    for (size_t i = c.completeUnits.size(); i < out.size(); ++i) EXPECT_TRUE(out[i].complete);
  }
}

TEST(H264Packetisation, ALossIsGivenUpOnceALaterUnitIsComplete) {
  // Unit 0's last packet lost: unit 1 (one packet) completes, so nothing
  // waits for the window to fill.
  const auto idr = nalOf(0x65, 3000, 3), p1 = nalOf(0x41, 500, 4);
  H264Packetizer pk(1200);
  auto u0 = annexB({idr}), u1 = annexB({p1});
  auto a = pk.packetize(u0.data(), u0.size());
  auto b = pk.packetize(u1.data(), u1.size());
  H264Depacketizer dp(8);
  std::vector<AccessUnit> out;
  dp.push(1, 0, a[0].marker, a[0].data.data(), a[0].data.size(), out);
  dp.push(2, 0, a[1].marker, a[1].data.data(), a[1].data.size(), out);
  dp.push(4, 6000, b[0].marker, b[0].data.data(), b[0].data.size(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].complete);
  EXPECT_TRUE(out[0].annexB.empty());  // the cut unit is not passed on
  EXPECT_EQ(out[1].timestamp, 6000u);
  EXPECT_EQ(dp.stats().lost, 1u);
}

TEST(H264Packetisation, HostilePayloadsAreNotReadPastTheirEnd) {
  const std::vector<std::vector<uint8_t>> payloads = {
      {},
      {24},                      // STAP-A without sizes
      {24, 0},                   // half a size
      {24, 0, 50, 0x41, 1, 2},   // a size past the end
      {24, 0, 0},                // a zero size
      {28},                      // FU-A without its header
      {28, 0x45, 1, 2},          // FU-A end without start
      {28, 0x05, 1},             // FU-A middle without start
      {25, 1, 2, 3},             // STAP-B
      {0, 1},                    // type 0
  };
  H264Depacketizer dp;
  std::vector<AccessUnit> out;
  uint16_t seq = 0;
  for (const auto& p : payloads) {
    // A copy of exactly the payload's size, so that ASan sees any overread.
    auto* buf = new uint8_t[p.size() ? p.size() : 1];
    std::copy(p.begin(), p.end(), buf);
    dp.push(seq, seq * 100u, true, p.empty() ? nullptr : buf, p.size(), out);
    delete[] buf;
    ++seq;
  }
  ASSERT_EQ(out.size(), payloads.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_FALSE(out[i].complete) << i;
  // The decoder takes such units without harm and asks for a key frame.
  Recorder rec;
  H264Decoder dec(defaultH264Param().decFmt, rec.fn());
  I420Frame f;
  for (const auto& u : out) EXPECT_FALSE(dec.decode(u.annexB.data(), u.annexB.size(), u.complete, 0, f));
  const uint8_t junk[] = {0, 0, 1, 0x65, 0xff, 0xff, 0, 0, 1, 0x67, 0x42};
  dec.decode(junk, sizeof(junk), true, 0, f);
  EXPECT_GE(rec.count(PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
}

// Packets as the depacketiser gets them: source, number, arrival time,
// marker (the last packet of a frame).
struct Arrival {
  uint32_t ssrc;
  uint16_t seq;
  uint64_t ms;
  bool marker = true;
};

// n packets of one source from seq and t0 on, dt apart; every markerEvery-th
// ends a frame (0: none does).
std::vector<Arrival> sent(uint32_t ssrc, uint16_t seq, uint64_t t0, int n, uint64_t dt = 66, int markerEvery = 1) {
  std::vector<Arrival> v;
  for (int k = 0; k < n; ++k)
    v.push_back({ssrc, static_cast<uint16_t>(seq + k), t0 + dt * static_cast<uint64_t>(k),
                 markerEvery > 0 && k % markerEvery == markerEvery - 1});
  return v;
}

// Several senders at once, in the order of arrival.
std::vector<Arrival> together(std::vector<std::vector<Arrival>> parts) {
  std::vector<Arrival> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::stable_sort(all.begin(), all.end(), [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
  return all;
}

// What the depacketiser makes of arrivals; every packet carries the same
// small single-NAL payload, its timestamp going on with each frame.
struct Replay {
  H264Depacketizer dp;
  std::vector<AccessUnit> out;
  std::vector<uint8_t> unit, payload;
  Replay() {
    const auto nal = nalOf(0x41, 300, 7);
    unit = annexB({nal});
    payload = H264Packetizer(1200).packetize(unit.data(), unit.size()).at(0).data;
  }
  void play(const std::vector<Arrival>& arrivals) {
    for (const Arrival& a : arrivals) {
      // One timestamp per frame of each source.
      uint32_t& ts = frameTs_[a.ssrc];
      dp.push(a.ssrc, a.seq, ts, a.marker, payload.data(), payload.size(), a.ms, out);
      if (a.marker) ts += 6000;
    }
  }

 private:
  std::map<uint32_t, uint32_t> frameTs_;
};

// A sender that numbers anew (a new source after a transfer, re-anchored
// media, a restarted camera) is followed once its old numbering has fallen
// silent for half a second (with the packets kept from before: none is
// lost), at once after the remote moved, or after a long run with a whole
// frame; strays, pairs of fresh sources and short runs while the old source
// goes on change nothing.
TEST(H264Packetisation, ANewSourceOrNumberingIsFollowedWhenTheOldFellSilentOrAfterALongRun) {
  // Before each case: ten frames of source 1, numbers 40000..40009, at 0..594 ms.
  struct Case {
    const char* name;
    std::vector<Arrival> after;
    bool remoteMoved;  // expectNewSource() first
    size_t units;      // whole units handed on from `after`
    uint64_t restarts, heldBack;
    uint32_t followed;  // the source followed at the end
  };
  std::vector<std::vector<Arrival>> pairs;
  for (uint16_t k = 0; k < 40; ++k)
    pairs.push_back(sent(100u + k, static_cast<uint16_t>(5000 + 7 * k), 665 + 50 * k, 2, 0));
  pairs.push_back(sent(1, 40010, 660, 30));
  std::vector<Arrival> strayThenOld = sent(1, 40010, 660, 10);
  strayThenOld.insert(strayThenOld.begin() + 3, Arrival{1, 7, 800});  // one packet far off, then the numbering goes on
  strayThenOld.insert(strayThenOld.begin() + 6, Arrival{9, 40013, 990});
  const std::vector<Case> cases = {
      {"a new SSRC once the old fell silent", sent(2, 100, 1194, 10), false, 10, 1, 0, 2},
      {"the numbering jumps back by 20000 once silent", sent(1, 20010, 1194, 10), false, 10, 1, 0, 1},
      {"a new SSRC going on with the numbers once silent", sent(2, 40010, 1194, 10), false, 10, 1, 0, 2},
      // Followed at its 8th packet (1156 ms, the old silent since 594 ms),
      // from its first.
      {"a new SSRC starting 100 ms after the old stopped", sent(2, 100, 694, 10), false, 10, 1, 0, 2},
      {"a new SSRC starting 100 ms after the old stopped, gone before 500 ms", sent(2, 100, 694, 7), false, 0, 0, 0,
       1},
      {"the remote moved: a new SSRC at its second packet", sent(2, 100, 660, 3), true, 3, 1, 0, 2},
      {"pairs of fresh SSRCs while the old goes on", together(pairs), false, 30, 0, 0, 1},
      {"a lone stray once silent", together({{{9, 7, 1200}}, sent(1, 40010, 1300, 10)}), false, 10, 0, 0, 1},
      {"stray packets of another numbering and of another SSRC", strayThenOld, false, 10, 0, 0, 1},
      {"a packet twenty behind", {{1, 40010, 660}, {1, 39990, 700}, {1, 40011, 726}}, false, 2, 0, 0, 1},
      // Six frames of the old source before 1000 ms, when the new one's
      // 16th packet (its 4th frame) arrives; seven whole frames of it.
      {"sixteen in sequence holding a whole frame while the old goes on",
       together({sent(1, 40010, 660, 10), sent(2, 100, 700, 30, 20, 4)}), false, 13, 1, 0, 2},
      {"sixteen in sequence with one frame's end while the old goes on",
       together({sent(1, 40010, 660, 10), sent(2, 100, 700, 16, 20, 0), {{2, 116, 1020}}}), false, 10, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    r.play(sent(1, 40000, 0, 10));
    ASSERT_EQ(r.out.size(), 10u);
    r.out.clear();
    if (c.remoteMoved) r.dp.expectNewSource();
    r.play(c.after);
    // Whole units: complete, made of the packets' NAL unit only (one per
    // packet of the frame).
    size_t whole = 0;
    for (const auto& u : r.out) {
      bool same = u.complete && !u.annexB.empty() && u.annexB.size() % r.unit.size() == 0;
      for (size_t i = 0; same && i < u.annexB.size(); i += r.unit.size())
        same = std::equal(r.unit.begin(), r.unit.end(), u.annexB.begin() + static_cast<std::ptrdiff_t>(i));
      if (same) ++whole;
    }
    EXPECT_EQ(whole, c.units);
    EXPECT_EQ(r.dp.stats().restarts, c.restarts);
    EXPECT_EQ(r.dp.stats().heldBack, c.heldBack);
    EXPECT_EQ(r.dp.ssrc(), c.followed);
  }
}

// Whatever sends runs on purpose (each a whole frame under a fresh SSRC,
// ten a second, beside the real source) gets at most one restart a second,
// and the runs held back are counted. The real source, silent for the
// depacketiser once it followed a run, takes its turn like any other.
TEST(H264Packetisation, RestartsAreAtMostOneASecond) {
  std::vector<std::vector<Arrival>> parts = {sent(1, 40000, 0, 75)};  // 15 frames a second for 5 s
  for (uint16_t k = 0; k < 50; ++k)
    parts.push_back(sent(1000u + k, static_cast<uint16_t>(k * 100), 33 + 100 * k, 16, 1, 4));
  Replay r;
  r.play(together(parts));
  // At 33 ms, then at the first run due from 1033, 2033, 3033 and 4033 ms on.
  EXPECT_EQ(r.dp.stats().restarts, 5u);
  EXPECT_GE(r.dp.stats().heldBack, 40u);
}

// A far end's camera restarts: its old source stops, and 50 to 200 ms later
// a new one (another SSRC and numbering) sends a key frame of many packets
// at once (parameter sets, then the picture's FU-A fragments), then P
// frames of one packet 66 ms apart, and no further key frame. What comes
// out of the new source: the whole key frame first, then every P frame in
// order. A run's first packets that are the tail of an earlier frame are
// dropped. A key frame beyond what a run keeps (in packets or in bytes) is
// never passed on cut: the new source starts at the P frame after it.
TEST(H264Packetisation, ARestartedCameraIsFollowedFromTheStartOfItsKeyFrame) {
  constexpr size_t kKept = H264Depacketizer::kRunKeptPackets;
  struct Case {
    size_t keyPackets;
    uint64_t gapMs;
    size_t maxPayload;  // of the key frame's fragments
    bool tailFirst;     // the new source's first packets end an earlier frame
    bool keyFrameOut;
  } cases[] = {
      {4, 50, 1200, false, true},    {4, 100, 1200, false, true},   {4, 200, 1200, false, true},
      {45, 50, 1200, false, true},   {45, 100, 1200, false, true},  {45, 200, 1200, false, true},
      {76, 50, 1200, false, true},   {76, 100, 1200, false, true},  {76, 200, 1200, false, true},
      {4, 100, 1200, true, true},    {45, 100, 1200, true, true},   {76, 50, 1200, true, true},
      // With its first P frame, as many packets as a run keeps; one more.
      {kKept - 1, 100, 1200, false, true}, {kKept, 100, 1200, false, false},
      // 800 kB, kept; 1.1 MB in fewer packets than a run keeps.
      {101, 100, 8000, false, true}, {141, 100, 8000, false, false},
  };
  H264Packetizer pk1200(1200);
  const auto old = annexB({nalOf(0x41, 300, 7)});
  const auto oldPayload = pk1200.packetize(old.data(), old.size()).at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keyPackets) + " packets of " + std::to_string(c.maxPayload) + " bytes, " +
                 std::to_string(c.gapMs) + " ms after the old source" + (c.tailFirst ? ", an earlier tail first" : ""));
    // Parameter sets in a STAP-A, then the picture in keyPackets - 1 fragments.
    const auto key = annexB({nalOf(0x67, 12, 1), nalOf(0x68, 5, 2),
                             nalOf(0x65, (c.keyPackets - 1) * (c.maxPayload - 2) + 1, 3)});
    const auto keyPayloads = H264Packetizer(c.maxPayload).packetize(key.data(), key.size());
    ASSERT_EQ(keyPayloads.size(), c.keyPackets);
    std::vector<std::vector<uint8_t>> pFrames;
    for (uint8_t k = 0; k < 10; ++k) pFrames.push_back(annexB({nalOf(0x41, 500, static_cast<uint8_t>(10 + k))}));

    H264Depacketizer dp;
    std::vector<AccessUnit> out;
    for (uint16_t k = 0; k < 10; ++k)
      dp.push(1, static_cast<uint16_t>(40000 + k), 6000u * k, true, oldPayload.data.data(), oldPayload.data.size(),
              66u * k, out);
    ASSERT_EQ(out.size(), 10u);
    out.clear();
    const uint64_t t0 = 594 + c.gapMs;
    uint16_t seq = 65500;  // wrapping round during the key frame
    const uint32_t ts = 123456789;
    if (c.tailFirst) {
      const auto earlier = annexB({nalOf(0x41, 3000, 9)});
      const auto frags = pk1200.packetize(earlier.data(), earlier.size());
      ASSERT_EQ(frags.size(), 3u);
      for (size_t i = 1; i < frags.size(); ++i)
        dp.push(2, seq++, ts - 6000, frags[i].marker, frags[i].data.data(), frags[i].data.size(), t0, out);
    }
    for (const auto& p : keyPayloads) dp.push(2, seq++, ts, p.marker, p.data.data(), p.data.size(), t0, out);
    for (size_t k = 0; k < pFrames.size(); ++k) {
      const auto p = pk1200.packetize(pFrames[k].data(), pFrames[k].size()).at(0);
      dp.push(2, seq++, ts + 6000u * static_cast<uint32_t>(k + 1), p.marker, p.data.data(), p.data.size(),
              t0 + 66 * (k + 1), out);
    }
    EXPECT_EQ(dp.stats().restarts, 1u);
    EXPECT_EQ(dp.ssrc(), 2u);
    std::vector<std::vector<uint8_t>> expected;
    if (c.keyFrameOut) expected.push_back(key);
    expected.insert(expected.end(), pFrames.begin(), pFrames.end());
    EXPECT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < std::min(out.size(), expected.size()); ++i) {
      EXPECT_TRUE(out[i].complete) << "unit " << i;
      EXPECT_EQ(out[i].timestamp, ts + 6000u * static_cast<uint32_t>(i + (c.keyFrameOut ? 0 : 1))) << "unit " << i;
      EXPECT_TRUE(out[i].annexB == expected[i]) << "unit " << i << ": " << out[i].annexB.size() << " bytes, "
                                                << expected[i].size() << " expected";
    }
  }
}

// A restart in the middle of a fragmented unit drops that unit whole.
TEST(H264Packetisation, ARestartDropsTheUnfinishedUnitOfTheOldNumbering) {
  const auto idr = nalOf(0x65, 3000, 3), p1 = nalOf(0x41, 500, 4);
  H264Packetizer pk(1200);
  const auto u0 = annexB({idr}), u1 = annexB({p1});
  const auto a = pk.packetize(u0.data(), u0.size());
  const auto b = pk.packetize(u1.data(), u1.size());
  ASSERT_EQ(a.size(), 3u);
  H264Depacketizer dp;
  std::vector<AccessUnit> out;
  dp.push(5, 100, 0, a[0].marker, a[0].data.data(), a[0].data.size(), 0, out);
  dp.push(5, 101, 0, a[1].marker, a[1].data.data(), a[1].data.size(), 10, out);
  // Source 5 silent from here on: 6 is followed at its second packet.
  dp.push(6, 7, 6000, b[0].marker, b[0].data.data(), b[0].data.size(), 600, out);
  dp.push(6, 8, 12000, b[0].marker, b[0].data.data(), b[0].data.size(), 666, out);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& u : out) {
    EXPECT_TRUE(u.complete);
    EXPECT_EQ(u.annexB, u1);
  }
  EXPECT_EQ(dp.stats().restarts, 1u);
}

}  // namespace
}  // namespace sipstack::video
