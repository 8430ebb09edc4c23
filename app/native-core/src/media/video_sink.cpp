/*
 * Packs I420 pictures into one slot per role and hands the newest to a consumer that polls for it.
 * storeFrame checks the planes against the source buffer, applies the rate limit, builds the
 * packed bytes in `work` and swaps them into `ready`. takeLatestFrame then swaps `ready` with the
 * consumer's vector, so pixel storage circulates instead of being reallocated. The slot's mutex
 * covers both sides, and `fresh` says whether `ready` holds an untaken frame. Storing does not
 * signal anybody: the producer calls notifyFrameCallback itself afterwards.
 */
#include "media/video_sink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace media {

namespace {

using common::LockGuard;
using common::Mutex;

VideoSinkSlot gSlots[VideoSink::ROLE_COUNT];

struct Notifier {
  Mutex mutex;
  std::function<void()> fn GUARDED_BY(mutex);
};
Notifier gNotifier;

std::atomic<uint64_t (*)()> gTestClock{nullptr};
std::atomic<bool> gRegistered{false};

bool validRole(int role) { return role >= 0 && role < VideoSink::ROLE_COUNT; }

// Writes the lowest byte first whatever the host's byte order: 642 in 4 bytes becomes 82 02 00 00
// in hex.
void putLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What one plane of a frame gives and what the "VVF1" plane needs.
struct PlaneCopy {
  const uint8_t* src;
  long stride;
  size_t srcWidth;  // bytes per source row that are read
  size_t srcRows;   // source rows that are read
  size_t width;     // bytes per packed row
  size_t rows;      // packed rows
};

// Source chroma is clipped to the packed size, and a smaller source leaves a gap for copyPlane to
// fill. A 641x361 frame needs 321x181 chroma; if the source carries 320x180, one column and one
// row are missing.
void planeCopies(const VideoFrameI420& f, PlaneCopy out[3]) {
  const size_t w = f.width, h = f.height;
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t scw = f.chromaWidth ? std::min<size_t>(f.chromaWidth, cw) : cw;
  const size_t sch = f.chromaHeight ? std::min<size_t>(f.chromaHeight, ch) : ch;
  out[0] = {f.planes[0], f.strides[0], w, h, w, h};
  out[1] = {f.planes[1], f.strides[1], scw, sch, cw, ch};
  out[2] = {f.planes[2], f.strides[2], scw, sch, cw, ch};
}

// Since srcWidth is at least 1 here, this also rejects zero and negative strides.
bool planeUsable(const PlaneCopy& p) { return p.src && p.stride >= static_cast<long>(p.srcWidth); }

// Whether every row that would be read lies inside the frame's buffer.
bool insideBuffer(const VideoFrameI420& f, const PlaneCopy& p) {
  if (!planeUsable(p)) return true;  // judged later, after the throttle
  if (!f.buffer || p.src < f.buffer) return false;
  const size_t offset = static_cast<size_t>(p.src - f.buffer);
  if (offset > f.size) return false;
  // The last row counts without its padding: 160 bytes by 120 rows at stride 176 needs 119 * 176 +
  // 160 = 21104 bytes. srcRows must not be 0, or the subtraction wraps; storeFrame ensures that by
  // refusing empty frames first.
  const size_t last = (p.srcRows - 1) * static_cast<size_t>(p.stride) + p.srcWidth;
  // Comparing with the remainder avoids an addition that could overflow; the check above keeps the
  // subtraction from wrapping.
  return last <= f.size - offset;
}

void copyPlane(const PlaneCopy& p, uint8_t* dst) {
  for (size_t r = 0; r < p.rows; ++r, dst += p.width) {
    // Needs srcRows of at least 1, so that a packed row already precedes dst. That row has its
    // right edge filled, so the copy is complete.
    if (r >= p.srcRows) {  // missing bottom row: repeat the one above
      std::memcpy(dst, dst - p.width, p.width);
      continue;
    }
    std::memcpy(dst, p.src + r * static_cast<size_t>(p.stride), p.srcWidth);
    if (p.srcWidth < p.width) std::memset(dst + p.srcWidth, dst[p.srcWidth - 1], p.width - p.srcWidth);
  }
}

}  // namespace

// Does not compare size with the layout; storeFrame does that. The chroma size stays 0, which
// planeCopies reads as full chroma.
VideoFrameI420 VideoFrameI420::packed(const uint8_t* buffer, size_t size, uint32_t width, uint32_t height) {
  VideoFrameI420 f;
  f.width = width;
  f.height = height;
  f.buffer = buffer;
  f.size = size;
  const size_t cw = (size_t{width} + 1) / 2, ch = (size_t{height} + 1) / 2;
  f.planes[0] = buffer;
  f.planes[1] = buffer + size_t{width} * height;
  f.planes[2] = f.planes[1] + cw * ch;
  f.strides[0] = static_cast<int>(width);
  f.strides[1] = f.strides[2] = static_cast<int>(cw);
  return f;
}

size_t VideoSink::packedSize(uint32_t width, uint32_t height) {
  const size_t cw = (size_t{width} + 1) / 2, ch = (size_t{height} + 1) / 2;
  return kHeaderBytes + size_t{width} * height + 2 * cw * ch;
}

uint64_t VideoSink::nowMs() {
  if (auto clock = gTestClock.load()) return clock();
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
      1000000);
}

void VideoSink::setClockForTest(uint64_t (*clock)()) { gTestClock = clock; }

// A role outside the table yields slot 0, not an error. The slot comes back unlocked, so the
// caller must hold its mutex before touching the guarded fields.
VideoSinkSlot& VideoSink::slot(int role) { return gSlots[validRole(role) ? role : 0]; }

void VideoSink::storeFrame(int role, const VideoFrameI420& frame) {
  if (!validRole(role) || frame.width == 0 || frame.height == 0) return;
  PlaneCopy planes[3];
  planeCopies(frame, planes);
  for (const PlaneCopy& p : planes) {
    if (!insideBuffer(frame, p)) return;  // shorter than its layout: ignored without trace
  }

  VideoSinkSlot& s = gSlots[role];
  LockGuard<Mutex> lock(s.mutex);
  // Read under the lock, so that threads storing to the same role compare their readings in the
  // order they enter.
  const uint64_t now = nowMs();
  if (s.anyAccepted && now - s.lastAcceptMs < kMinFrameIntervalMs) {
    ++s.dropped;
    return;
  }
  // Set before the planes are judged, so a frame abandoned below still uses up the interval, and
  // its sequence number too.
  s.lastAcceptMs = now;
  s.anyAccepted = true;

  s.work.resize(packedSize(frame.width, frame.height));
  uint8_t* out = s.work.data();
  std::memcpy(out, "VVF1", 4);
  out[4] = 1;
  out[5] = static_cast<uint8_t>(role);
  putLe(out + 6, 0, 2);
  putLe(out + 8, frame.width, 4);
  putLe(out + 12, frame.height, 4);
  putLe(out + 16, ++s.sequence, 4);
  // The time the limit was measured on: frames JavaScript receives are at
  // least 66 ms apart by their own time stamps.
  putLe(out + 20, now, 8);
  putLe(out + 28, 0, 4);

  uint8_t* dst = out + kHeaderBytes;
  for (const PlaneCopy& p : planes) {
    // Only `work` has been overwritten by now, so a frame waiting in `ready` stays intact.
    if (!planeUsable(p)) return;  // abandoned: nothing published, nothing counted
  }
  for (const PlaneCopy& p : planes) {
    copyPlane(p, dst);
    dst += p.width * p.rows;
  }

  // The overwritten frame was already counted as accepted, so it appears in both counters, while a
  // throttled frame appears only in dropped.
  if (s.fresh) ++s.dropped;  // the ready frame was never taken
  s.work.swap(s.ready);
  ++s.accepted;
  s.width = frame.width;
  s.height = frame.height;
  s.fresh = true;
  if (role == kRolePreview && s.ready.size() >= kHeaderBytes) {
    // A real copy, because the consumer's swap takes the `ready` storage away.
    s.saved = s.ready;
    s.savedValid = true;
  }
}

void VideoSink::republishSavedPreview(VideoSinkSlot& slot) {
  if (!slot.savedValid || slot.fresh) return;
  // Copied, not swapped, so the same picture can be republished repeatedly. Its header keeps the
  // old sequence number and time stamp.
  slot.ready = slot.saved;
  slot.fresh = true;
}

void VideoSink::resetRole(int role) {
  if (!validRole(role)) return;
  VideoSinkSlot& s = gSlots[role];
  LockGuard<Mutex> lock(s.mutex);
  // clear() empties the vectors but keeps their capacity for the next frames. openStreams is
  // deliberately left alone, as the streams it counts outlive a reset.
  s.work.clear();
  s.ready.clear();
  s.saved.clear();
  s.fresh = false;
  s.savedValid = false;
  s.sequence = 0;
  s.lastAcceptMs = 0;
  s.anyAccepted = false;
  s.accepted = s.dropped = s.delivered = 0;
  s.width = s.height = 0;
  s.open = false;
  s.hideRequested = false;
}

void VideoSink::setFrameCallback(std::function<void()> notifier) {
  LockGuard<Mutex> lock(gNotifier.mutex);
  gNotifier.fn = std::move(notifier);
}

void VideoSink::notifyFrameCallback() {
  std::function<void()> copy;
  {
    LockGuard<Mutex> lock(gNotifier.mutex);
    copy = gNotifier.fn;
  }
  // Called on a copy after unlocking, so the notifier may itself call setFrameCallback without
  // deadlock. It can therefore still run once after another thread has removed it.
  if (copy) copy();
}

bool VideoSink::takeLatestFrame(int role, VideoFrame& out) {
  if (!validRole(role)) return false;
  VideoSinkSlot& s = gSlots[role];
  LockGuard<Mutex> lock(s.mutex);
  if (!s.fresh) return false;
  // The consumer's previous buffer lands in `ready` with stale content, which `fresh` = false
  // hides. The next stored frame swaps it into `work` for reuse.
  s.ready.swap(out.bytes);
  ++s.delivered;
  s.fresh = false;
  out.role = role;
  out.width = s.width;
  out.height = s.height;
  out.sequence = s.sequence;
  return true;
}

VideoSinkRoleStats VideoSink::roleStats(int role) {
  VideoSinkRoleStats st;
  if (!validRole(role)) return st;
  VideoSinkSlot& s = gSlots[role];
  LockGuard<Mutex> lock(s.mutex);
  st.accepted = s.accepted;
  st.dropped = s.dropped;
  st.delivered = s.delivered;
  st.width = s.width;
  st.height = s.height;
  st.open = s.open;
  st.hideRequested = s.hideRequested;
  return st;
}

bool VideoSink::isRegistered() { return gRegistered.load(); }
void VideoSink::setRegistered(bool registered) { gRegistered = registered; }

}  // namespace media
