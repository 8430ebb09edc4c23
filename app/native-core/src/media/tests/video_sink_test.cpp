// VideoSink slots with an injected clock. Frames are synthetic I420 pictures
// in heap buffers of the exact layout size, so that a read past a buffer
// shows up under ASan or valgrind.
#include "media/video_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using media::VideoFrame;
using media::VideoFrameI420;
using media::VideoSink;

namespace {

std::atomic<uint64_t> gClock{1000};
uint64_t testClock() { return gClock.load(); }

uint8_t pixel(int plane, size_t x, size_t y, int seed) {
  return static_cast<uint8_t>(plane * 85 + x * 7 + y * 13 + seed);
}

// A source picture with its own plane sizes and strides.
struct Picture {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  VideoFrameI420 frame;
};

// srcCw/srcCh: chroma size the source carries; stridePad: bytes after each row.
Picture makePicture(uint32_t w, uint32_t h, int seed, size_t srcCw, size_t srcCh, size_t stridePad = 0) {
  Picture p;
  const size_t ys = w + stridePad, cs = srcCw + stridePad;
  p.size = ys * h + 2 * cs * srcCh;
  p.data.reset(new uint8_t[p.size]);
  std::memset(p.data.get(), 0xEE, p.size);
  uint8_t* planes[3] = {p.data.get(), p.data.get() + ys * h, p.data.get() + ys * h + cs * srcCh};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) planes[0][y * ys + x] = pixel(0, x, y, seed);
  for (int c = 1; c <= 2; ++c)
    for (size_t y = 0; y < srcCh; ++y)
      for (size_t x = 0; x < srcCw; ++x) planes[c][y * cs + x] = pixel(c, x, y, seed);
  p.frame.width = w;
  p.frame.height = h;
  p.frame.buffer = p.data.get();
  p.frame.size = p.size;
  for (int i = 0; i < 3; ++i) p.frame.planes[i] = planes[i];
  p.frame.strides[0] = static_cast<int>(ys);
  p.frame.strides[1] = p.frame.strides[2] = static_cast<int>(cs);
  p.frame.chromaWidth = static_cast<uint32_t>(srcCw);
  p.frame.chromaHeight = static_cast<uint32_t>(srcCh);
  return p;
}

Picture makePacked(uint32_t w, uint32_t h, int seed) { return makePicture(w, h, seed, (w + 1) / 2, (h + 1) / 2); }

uint64_t le(const std::vector<uint8_t>& b, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}

// Checks header and planes; chroma beyond the source's columns/rows repeats
// the nearest source value.
void expectPacked(const std::vector<uint8_t>& b, int role, uint32_t w, uint32_t h, uint32_t seq, int seed,
                  size_t srcCw, size_t srcCh) {
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  ASSERT_EQ(b.size(), 32 + size_t{w} * h + 2 * cw * ch);
  EXPECT_EQ(std::memcmp(b.data(), "VVF1", 4), 0);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], role);
  EXPECT_EQ(le(b, 6, 2), 0u);
  EXPECT_EQ(le(b, 8, 4), w);
  EXPECT_EQ(le(b, 12, 4), h);
  EXPECT_EQ(le(b, 16, 4), seq);
  EXPECT_EQ(le(b, 20, 8), gClock.load());
  EXPECT_EQ(le(b, 28, 4), 0u);
  size_t off = 32, bad = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) bad += b[off++] != pixel(0, x, y, seed);
  for (int c = 1; c <= 2; ++c)
    for (size_t y = 0; y < ch; ++y)
      for (size_t x = 0; x < cw; ++x) bad += b[off++] != pixel(c, std::min(x, srcCw - 1), std::min(y, srcCh - 1), seed);
  EXPECT_EQ(bad, 0u);
}

class VideoSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gClock = 1000;
    VideoSink::setClockForTest(&testClock);
    VideoSink::setFrameCallback({});
    VideoSink::resetRole(0);
    VideoSink::resetRole(1);
  }
  void TearDown() override {
    VideoSink::setFrameCallback({});
    VideoSink::setClockForTest(nullptr);
  }
  static VideoFrame take(int role) {
    VideoFrame f;
    EXPECT_TRUE(VideoSink::takeLatestFrame(role, f));
    return f;
  }
};

TEST_F(VideoSinkTest, PacksHeaderAndPlanes) {
  struct Case {
    int role;
    uint32_t w, h;
    size_t srcCw, srcCh;  // chroma the source carries
    size_t stridePad;
  };
  const Case cases[] = {
      {0, 640, 480, 320, 240, 0},  // 32 + 1.5 bytes per pixel
      {1, 642, 362, 321, 181, 0},  // chroma 321 x 181
      {0, 641, 361, 321, 181, 0},  // odd, full chroma
      {0, 641, 361, 320, 180, 0},  // odd, chroma rounded down by the source
      {1, 1, 1, 1, 1, 0},
      {0, 3, 5, 1, 2, 0},
      {1, 160, 120, 80, 60, 16},   // padded strides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " chroma " + std::to_string(c.srcCw) + "x" +
                 std::to_string(c.srcCh));
    VideoSink::resetRole(c.role);
    Picture p = makePicture(c.w, c.h, 5, c.srcCw, c.srcCh, c.stridePad);
    VideoSink::storeFrame(c.role, p.frame);
    VideoFrame f = take(c.role);
    EXPECT_EQ(f.role, c.role);
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_EQ(f.sequence, 1u);
    expectPacked(f.bytes, c.role, c.w, c.h, 1, 5, c.srcCw, c.srcCh);
    gClock += 100;
  }
  EXPECT_EQ(VideoSink::packedSize(640, 480), 32u + 640 * 480 * 3 / 2);
}

TEST_F(VideoSinkTest, ThrottleKeepsOneFramePer66Ms) {
  Picture a = makePacked(16, 16, 1), b = makePacked(16, 16, 2), c = makePacked(16, 16, 3);
  VideoSink::storeFrame(0, a.frame);  // t=1000, first: always accepted
  gClock = 1030;
  VideoSink::storeFrame(0, b.frame);  // 30 ms later: dropped
  auto st = VideoSink::roleStats(0);
  EXPECT_EQ(st.accepted, 1u);
  EXPECT_EQ(st.dropped, 1u);
  gClock = 1000;
  expectPacked(take(0).bytes, 0, 16, 16, 1, 1, 8, 8);  // the ready frame is still the first
  gClock = 1066;
  VideoSink::storeFrame(0, c.frame);  // 66 ms after the accepted one
  expectPacked(take(0).bytes, 0, 16, 16, 2, 3, 8, 8);
  st = VideoSink::roleStats(0);
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_EQ(st.dropped, 1u);
  EXPECT_EQ(st.delivered, 2u);
}

// The time stamp is the reading the limit was measured on, so accepted
// frames are 66 ms apart by their own time stamps however unevenly the
// clock moves between two readings (here 1 to 10 ms, in turn).
TEST_F(VideoSinkTest, TheTimeStampIsTheTimeTheLimitWasMeasuredOn) {
  static uint64_t moving = 5000, readings = 0;
  VideoSink::setClockForTest([] {
    const uint64_t t = moving;
    moving += 1 + readings++ % 10;
    return t;
  });
  Picture a = makePacked(8, 8, 1);
  uint64_t last = 0;
  int frames = 0;
  for (int i = 0; i < 400; ++i) {
    VideoSink::storeFrame(0, a.frame);
    VideoFrame f;
    if (!VideoSink::takeLatestFrame(0, f)) continue;
    uint64_t ts = 0;
    for (int k = 7; k >= 0; --k) ts = ts << 8 | f.bytes[20 + k];
    if (frames++ > 0) {
      EXPECT_GE(ts - last, VideoSink::kMinFrameIntervalMs);
    }
    last = ts;
  }
  EXPECT_GE(frames, 4);
}

// The clock's first reading is 0: a frame accepted then starts the limit
// like any other.
TEST_F(VideoSinkTest, AFrameAcceptedAtTheClocksFirstReadingStartsTheLimit) {
  Picture a = makePacked(8, 8, 1), b = makePacked(8, 8, 2);
  gClock = 0;
  VideoSink::storeFrame(0, a.frame);
  gClock = 15;
  VideoSink::storeFrame(0, b.frame);
  auto st = VideoSink::roleStats(0);
  EXPECT_EQ(st.accepted, 1u);
  EXPECT_EQ(st.dropped, 1u);
  gClock = 66;
  VideoSink::storeFrame(0, b.frame);
  EXPECT_EQ(VideoSink::roleStats(0).accepted, 2u);
}

TEST_F(VideoSinkTest, NewestFrameWins) {
  Picture a = makePacked(8, 8, 1), b = makePacked(8, 8, 2);
  VideoSink::storeFrame(0, a.frame);
  gClock += 70;
  VideoSink::storeFrame(0, b.frame);
  auto st = VideoSink::roleStats(0);
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_EQ(st.dropped, 1u);
  VideoFrame f = take(0);
  EXPECT_EQ(f.sequence, 2u);
  expectPacked(f.bytes, 0, 8, 8, 2, 2, 4, 4);
  VideoFrame again;
  EXPECT_FALSE(VideoSink::takeLatestFrame(0, again));
  EXPECT_EQ(VideoSink::roleStats(0).delivered, 1u);
}

TEST_F(VideoSinkTest, ShortBufferIsIgnoredWithoutTrace) {
  Picture p = makePacked(64, 48, 1);
  VideoFrameI420 shortFrame = p.frame;
  shortFrame.size -= 1;
  VideoSink::storeFrame(0, shortFrame);
  VideoFrameI420 outside = p.frame;
  outside.planes[2] = p.data.get() + p.size;  // plane starts at the end
  VideoSink::storeFrame(0, outside);
  auto st = VideoSink::roleStats(0);
  EXPECT_EQ(st.accepted + st.dropped, 0u);
  VideoSink::storeFrame(0, p.frame);  // not throttled: the ignored frames took no time
  EXPECT_EQ(take(0).sequence, 1u);
}

TEST_F(VideoSinkTest, MissingPlaneOrNarrowStrideAbandonsAfterTheThrottle) {
  Picture p = makePacked(64, 48, 1);
  VideoFrameI420 noPlane = p.frame;
  noPlane.planes[1] = nullptr;
  VideoFrameI420 narrow = p.frame;
  narrow.strides[0] = 63;
  for (const VideoFrameI420* bad : {&noPlane, &narrow}) {
    VideoSink::storeFrame(0, *bad);
    auto st = VideoSink::roleStats(0);
    EXPECT_EQ(st.accepted + st.dropped, 0u);
    VideoFrame none;
    EXPECT_FALSE(VideoSink::takeLatestFrame(0, none));
    gClock += 100;
  }
  // Both abandoned frames used up a sequence number.
  VideoSink::storeFrame(0, p.frame);
  EXPECT_EQ(take(0).sequence, 3u);
  // ...and the throttle time: a frame 30 ms after an abandoned one is dropped.
  gClock += 100;
  VideoSink::storeFrame(0, noPlane);
  gClock += 30;
  VideoSink::storeFrame(0, p.frame);
  EXPECT_EQ(VideoSink::roleStats(0).dropped, 1u);
}

TEST_F(VideoSinkTest, PreviewIsSavedAndRepublished) {
  Picture p = makePacked(8, 8, 4);
  VideoSink::storeFrame(1, p.frame);
  (void)take(1);
  {
    media::VideoSinkSlot& s = VideoSink::slot(1);
    common::LockGuard<common::Mutex> lock(s.mutex);
    VideoSink::republishSavedPreview(s);
  }
  expectPacked(take(1).bytes, 1, 8, 8, 1, 4, 4, 4);
  // Remote frames are not saved.
  VideoSink::storeFrame(0, p.frame);
  (void)take(0);
  {
    media::VideoSinkSlot& s = VideoSink::slot(0);
    common::LockGuard<common::Mutex> lock(s.mutex);
    VideoSink::republishSavedPreview(s);
  }
  VideoFrame none;
  EXPECT_FALSE(VideoSink::takeLatestFrame(0, none));
}

TEST_F(VideoSinkTest, ResetClearsTheRole) {
  Picture p = makePacked(8, 8, 4);
  VideoSink::storeFrame(1, p.frame);
  VideoSink::resetRole(1);
  auto st = VideoSink::roleStats(1);
  EXPECT_EQ(st.accepted + st.dropped + st.delivered + st.width + st.height, 0u);
  {
    media::VideoSinkSlot& s = VideoSink::slot(1);
    common::LockGuard<common::Mutex> lock(s.mutex);
    VideoSink::republishSavedPreview(s);  // nothing saved any more
  }
  VideoFrame none;
  EXPECT_FALSE(VideoSink::takeLatestFrame(1, none));
  gClock += 1;  // not throttled after a reset, and numbered from 1 again
  VideoSink::storeFrame(1, p.frame);
  EXPECT_EQ(take(1).sequence, 1u);
}

TEST_F(VideoSinkTest, RolesOutsideTheTable) {
  VideoFrame f;
  for (int role : {-1, 2, 7}) {
    SCOPED_TRACE(role);
    EXPECT_FALSE(VideoSink::takeLatestFrame(role, f));
    VideoSink::resetRole(role);
    auto st = VideoSink::roleStats(role);
    EXPECT_EQ(st.accepted + st.dropped + st.delivered + st.width + st.height, 0u);
    EXPECT_FALSE(st.open || st.hideRequested);
  }
}

TEST_F(VideoSinkTest, StorageCirculatesBetweenSlotAndConsumer) {
  Picture p = makePacked(32, 32, 1);
  VideoFrame record;
  std::vector<const uint8_t*> seen;
  for (int i = 0; i < 6; ++i) {
    VideoSink::storeFrame(0, p.frame);
    ASSERT_TRUE(VideoSink::takeLatestFrame(0, record));
    seen.push_back(record.bytes.data());
    gClock += 70;
  }
  // Steady state: the same three buffers (work, ready, record) take turns.
  EXPECT_EQ(seen[3], seen[0]);
  EXPECT_EQ(seen[4], seen[1]);
}

TEST_F(VideoSinkTest, NotifierRunsOutsideTheLockAndCanBeRemoved) {
  int calls = 0;
  VideoSink::notifyFrameCallback();  // empty: nothing happens
  VideoSink::setFrameCallback([&calls] {
    ++calls;
    VideoSink::setFrameCallback({});  // replacing from inside a call must not deadlock
  });
  VideoSink::notifyFrameCallback();
  VideoSink::notifyFrameCallback();
  EXPECT_EQ(calls, 1);
  Picture p = makePacked(4, 4, 0);
  VideoSink::storeFrame(0, p.frame);  // still packed without a notifier
  EXPECT_EQ(take(0).sequence, 1u);
}

TEST_F(VideoSinkTest, MediaThreadAndConsumerThreadTogether) {
  constexpr int kFrames = 2000;
  Picture p = makePacked(32, 24, 6);
  std::atomic<bool> done{false};
  std::thread media([&] {
    for (int i = 0; i < kFrames; ++i) {
      gClock += 70;
      VideoSink::storeFrame(0, p.frame);
      VideoSink::notifyFrameCallback();
    }
    done = true;
  });
  VideoFrame record;
  uint32_t lastSeq = 0;
  uint64_t taken = 0;
  for (;;) {
    const bool finished = done.load();
    if (VideoSink::takeLatestFrame(0, record)) {
      EXPECT_GT(record.sequence, lastSeq);
      lastSeq = record.sequence;
      ASSERT_EQ(record.bytes.size(), VideoSink::packedSize(32, 24));
      EXPECT_EQ(std::memcmp(record.bytes.data(), "VVF1", 4), 0);
      ++taken;
    } else if (finished) {
      break;
    }
  }
  media.join();
  const auto st = VideoSink::roleStats(0);
  EXPECT_EQ(st.accepted, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(st.delivered, taken);
  EXPECT_EQ(st.accepted, st.delivered + st.dropped);
  EXPECT_EQ(lastSeq, static_cast<uint32_t>(kFrames));
}

}  // namespace
