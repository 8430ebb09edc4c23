// Frame slots of the in-page video device: for each role (0 remote video,
// 1 local preview) the newest packed "VVF1" frame waits for JavaScript.
//
// "VVF1" buffer (little-endian): magic "VVF1", version 1 (u8), role (u8),
// reserved u16 0, width u32, height u32, sequence u32, timestamp ms u64,
// reserved u32 0; then the Y plane (width x height), the U and V planes
// (cw x ch each, cw = (width+1)/2, ch = (height+1)/2), rows without gaps.
//
// Threads: storeFrame runs on the SIP stack's media threads; takeLatestFrame
// on the JavaScript thread; the stream operations of the video device and
// resetRole on stack and engine threads. Each slot has its own mutex; no
// operation holds two slot mutexes or a slot mutex while it takes the
// notifier's mutex or calls the notifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/thread_annotations.h"

namespace sipstack {
struct MediaFormatVideo;
}

namespace media {

// One I420 picture as the SIP stack hands it over. The planes lie inside
// [buffer, buffer + size); a frame whose planes reach outside is ignored.
struct VideoFrameI420 {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* buffer = nullptr;
  size_t size = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V
  int strides[3] = {0, 0, 0};
  // Chroma columns and rows the source really carries; 0 means the full
  // (width+1)/2 and (height+1)/2. Some layouts round odd sizes down; the
  // missing column or row is then filled from its neighbour.
  uint32_t chromaWidth = 0;
  uint32_t chromaHeight = 0;

  // The tightly packed layout: Y, then U and V of (w+1)/2 x (h+1)/2.
  static VideoFrameI420 packed(const uint8_t* buffer, size_t size, uint32_t width, uint32_t height);
};

// A frame taken by the consumer: the complete "VVF1" buffer in `bytes`.
struct VideoFrame {
  int role = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> bytes;
};

struct VideoSinkRoleStats {
  uint64_t accepted = 0;
  uint64_t dropped = 0;
  uint64_t delivered = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool open = false;
  bool hideRequested = false;
};

struct VideoSinkSlot {
  common::Mutex mutex;
  std::vector<uint8_t> work GUARDED_BY(mutex);
  std::vector<uint8_t> ready GUARDED_BY(mutex);
  bool fresh GUARDED_BY(mutex) = false;
  uint32_t sequence GUARDED_BY(mutex) = 0;
  uint64_t accepted GUARDED_BY(mutex) = 0;
  uint64_t dropped GUARDED_BY(mutex) = 0;
  uint64_t delivered GUARDED_BY(mutex) = 0;
  uint32_t width GUARDED_BY(mutex) = 0;
  uint32_t height GUARDED_BY(mutex) = 0;
  bool open GUARDED_BY(mutex) = false;           // written by the video device
  int openStreams GUARDED_BY(mutex) = 0;         // device streams of this role now open (not reset)
  bool hideRequested GUARDED_BY(mutex) = false;  // written by the video device
  uint64_t lastAcceptMs GUARDED_BY(mutex) = 0;   // meaningful while anyAccepted
  // A frame was accepted since the start or the last reset. Not "lastAcceptMs
  // is not 0": the clock reads 0 at its first reading, and a frame accepted
  // then must start the limit as well.
  bool anyAccepted GUARDED_BY(mutex) = false;
  std::vector<uint8_t> saved GUARDED_BY(mutex);  // preview only
  bool savedValid GUARDED_BY(mutex) = false;
};

class VideoSink {
 public:
  static constexpr int ROLE_COUNT = 2;
  static constexpr int kRoleRemote = 0;
  static constexpr int kRolePreview = 1;
  static constexpr size_t kHeaderBytes = 32;
  static constexpr uint64_t kMinFrameIntervalMs = 66;

  // Media thread. Packs one frame into the role's slot unless the 66 ms limit
  // drops it. Does not notify; the caller calls notifyFrameCallback().
  static void storeFrame(int role, const VideoFrameI420& frame);

  // Milliseconds since the first call, from the steady clock.
  static uint64_t nowMs();

  // The slot of a role (0 or 1), for the video device's stream operations.
  static VideoSinkSlot& slot(int role);
  // When the slot has a saved frame and no fresh one, makes the saved frame
  // ready again.
  static void republishSavedPreview(VideoSinkSlot& slot) REQUIRES(slot.mutex);
  // Clears a role completely; other roles than 0 and 1 are ignored.
  static void resetRole(int role);

  // Installs (or, when empty, removes) the frame-ready notifier. The previous
  // notifier is destroyed under the notifier's mutex; a call in progress keeps
  // its own copy.
  static void setFrameCallback(std::function<void()> notifier);
  // Calls the current notifier, outside every lock of the sink.
  static void notifyFrameCallback();

  // JavaScript thread. Exchanges the role's fresh frame with out.bytes.
  static bool takeLatestFrame(int role, VideoFrame& out);
  static VideoSinkRoleStats roleStats(int role);

  // The in-page video device driver (video_sink_device.cpp). registerSink
  // creates it and registers it with the stack's video device layer, once:
  // 0 also when it is registered already, PJMEDIA_EVID_INIT while that layer
  // is not running, else the stack's status. unregisterSink removes it.
  static int registerSink();
  static void unregisterSink();
  // Whether the driver is registered.
  static bool isRegistered();
  static void setRegistered(bool registered);
  // The format check of stream creation and format changes: I420 video, both
  // sides non-zero, at most 2088960 pixels. On success `stored` takes the
  // format with its frame rate capped at 30/1 (also for a zero denominator)
  // and the result is 0; else PJMEDIA_EVID_BADFORMAT, `stored` unchanged.
  static int validateI420Format(const sipstack::MediaFormatVideo& format, sipstack::MediaFormatVideo& stored);

  // Length of the "VVF1" buffer of a w x h frame.
  static size_t packedSize(uint32_t width, uint32_t height);

  // Tests replace the clock (nullptr restores the steady clock).
  static void setClockForTest(uint64_t (*clock)());
};

}  // namespace media
