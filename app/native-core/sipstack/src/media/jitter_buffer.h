// Adaptive jitter buffer of RTP payloads, one packet per slot.
//
// Packets are played in sequence order. Play-out starts once `prefetch`
// packets are buffered; an underflow that was jitter (the next packet does
// not start a talk spurt) raises the prefetch (up to maxPre), a
// buffer that stays fuller than needed drops a packet and lowers it again
// (down to minPre). A missing packet is reported as lost, for concealment.
//
// One source is played at a time: the SSRC and numbering of the packet that
// started play-out. A packet of that SSRC is in the window when it is ahead
// of the play-out point by less than the capacity (stored; what it skips is
// lost) or behind the newest packet by at most kMaxMisorder (reordered: late
// once its turn has passed, as RFC 3550 A.1 allows). A packet of another
// SSRC or out of the window is on probation, as A.1 treats a sequence jump:
// it is dropped and remembered, and when the very next packet is its
// successor (the same SSRC, the next sequence number) the sender has started
// anew, a new source or its numbering restarted far back or far ahead: what
// is buffered is dropped and play-out starts again from that successor,
// after the prefetch. A single stray packet thus leaves play-out alone, and a
// new start costs one packet. The window ahead is the capacity, not A.1's
// MAX_DROPOUT (3000): a packet further ahead could only be stored by
// dropping what is buffered.
//
// Payload storage is one slot per packet of at most maxPayload bytes; the
// owner sizes it for the codec in use and grows it when a larger packet comes.
//
// Not thread-safe: the owner guards it (a call's audio stream puts and gets
// on the media clock thread, and resets and resizes it on the re loop thread
// too). Allocates only in the constructor and setMaxPayload(size_t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sipstack::media {

struct JitterSettings {
  unsigned initFrames = 3;   // prefetch at start
  unsigned minPre = 1;
  unsigned maxPre = 20;
  unsigned maxFrames = 25;   // capacity
};

// Jitter-buffer settings in packets from MediaConfig's milliseconds (-1 for
// the default) and the packet time.
JitterSettings jitterSettingsFromMs(int initMs, int minPreMs, int maxPreMs, int maxMs, unsigned ptimeMs);

struct JitterStats {
  uint64_t put = 0, duplicate = 0, late = 0, lost = 0, played = 0, underflows = 0, dropped = 0, resets = 0;
  uint64_t strays = 0;  // out of the window, dropped (a stray, or the first packet of a new start)
};

class JitterBuffer {
 public:
  enum class Get { kFrame, kLost, kEmpty };

  // How far behind the newest packet a packet is still taken as reordered
  // (RFC 3550 A.1's MAX_MISORDER): late, or played when not yet due.
  static constexpr uint16_t kMaxMisorder = 100;

  JitterBuffer(const JitterSettings& settings, size_t maxPayload);

  // Stores a packet of source `ssrc`; false when it was a duplicate, late,
  // too large, or out of the window (a stray, or the first packet of a new
  // start: see above). marker: the RTP marker bit (a talk spurt starts after
  // silence).
  bool put(uint32_t ssrc, uint16_t seq, uint32_t ts, const uint8_t* payload, size_t len, bool marker = false);
  // A sequence number of the source played that carries no audio (a
  // telephone-event sent in the audio's numbering): play-out passes over it
  // when its turn comes, as if it were not there, instead of concealing it
  // as a loss. Only within the window ahead of the play-out point; anything
  // else (another SSRC, another numbering) is ignored, and it never starts
  // play-out nor ends a probation. An audio packet of that number later
  // still takes the place.
  void passOver(uint32_t ssrc, uint16_t seq);
  // The next packet in play-out order. kFrame fills payload/len/ts; kLost
  // means the packet in turn is missing; kEmpty means nothing to play
  // (prefetching or underflow).
  Get get(uint8_t* payload, size_t* len, uint32_t* ts);
  // Drops what is buffered; the next packet starts play-out, of any source.
  void reset();
  // Resizes the payload slots; stored packets that still fit are kept.
  void setMaxPayload(size_t maxPayload);
  // The same in `room`, payloadBytes(maxPayload) bytes the owner made
  // outside its lock; `room` takes the old storage back, for the owner to
  // free outside its lock as well. Leaves `room` alone when the size stays.
  void setMaxPayload(size_t maxPayload, std::vector<uint8_t>& room);
  size_t payloadBytes(size_t maxPayload) const { return slots_.size() * maxPayload; }
  size_t maxPayload() const { return maxPayload_; }
  // Bytes held for payloads.
  size_t reservedBytes() const { return data_.capacity(); }

  unsigned prefetch() const { return prefetch_; }
  // Packets between the play-out point and the newest packet.
  unsigned level() const;
  const JitterStats& stats() const { return stats_; }
  const JitterSettings& settings() const { return settings_; }

 private:
  struct Slot {
    bool used = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    size_t len = 0;
    bool noAudio = false;  // passOver()'s: skipped, never played
  };
  // The packet is of the source played and in its window (see above).
  bool inWindow(uint32_t ssrc, uint16_t seq) const;
  // Play-out starts (again) at this packet.
  void start(uint32_t ssrc, uint16_t seq);
  // Moves the play-out point over the passOver() numbers in turn.
  void skipNoAudio();

  JitterSettings settings_;
  size_t maxPayload_;
  std::vector<Slot> slots_;
  std::vector<uint8_t> data_;
  bool started_ = false;
  bool prefetching_ = true;
  uint32_t ssrc_ = 0;     // the source played
  uint16_t next_ = 0;     // sequence number to play next
  uint16_t newest_ = 0;   // highest sequence number stored
  // A packet out of the window was the last one: its successor starts anew.
  bool probation_ = false;
  uint32_t probationSsrc_ = 0;
  uint16_t probationNext_ = 0;
  unsigned count_ = 0;
  unsigned prefetch_;
  unsigned minLevel_ = ~0u;  // lowest level seen in the current window
  unsigned window_ = 0;
  unsigned calm_ = 0;        // windows without underflow
  bool underflowed_ = false; // the next packet tells whether it was jitter
  JitterStats stats_;
};

}  // namespace sipstack::media
