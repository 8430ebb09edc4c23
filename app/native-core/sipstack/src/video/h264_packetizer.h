// H.264 over RTP (RFC 6184, packetization-mode 1): access units in Annex B
// byte-stream form are cut into RTP payloads (single NAL unit packets,
// STAP-A aggregates, FU-A fragments) and put together again on receipt.
//
// The depacketiser holds a few packets to put reordered ones back in
// sequence; a packet that does not come within that window (or before a
// later access unit is complete) counts as lost, and the access unit it
// belonged to is handed on marked incomplete.
//
// A sender that restarts its numbering (a new source after a transfer,
// re-anchored media, a restarted camera or encoder) is followed, but a
// packet of another SSRC, or one far outside the expected sequence numbers,
// may as well be a stray or forged one: such packets wait on probation, in
// runs of packets in sequence, one run per source (a few at a time), and a
// run is followed only
// - when the source followed has fallen silent: no packet of its numbering
//   for kSilenceMs, and the run holds two packets in sequence; or
// - when the run is long: kRunPackets in sequence holding a whole frame
//   (two marker packets), for a sender whose old source goes on; or
// - after expectNewSource() (the remote moved by a new offer/answer): its
//   first two packets in sequence.
// Restarts are at most one per kMinRestartGapMs; a run due earlier waits
// (stats().heldBack) and is followed once the time is up, so a far end that
// really changed its source is followed within about a second while
// anything sending runs on purpose gets one restart a second at most.
// A run keeps its latest packets, at most kRunKeptPackets and
// kRunKeptBytes of payload (the oldest go first), so that a new source's
// key frame (a 720p one takes 35 to 70 packets) sent before its run is due
// is kept whole. A run followed is started again from the oldest frame
// start it keeps (the packet after a marker or with a new timestamp; for
// the run's first packet, one beginning a NAL unit): what comes before it,
// the tail of a frame whose beginning is gone, is dropped, and everything
// after it is put together in order. Lone strays and short runs change
// nothing. Memory on probation, at worst: kRuns x (kRunKeptBytes of payload
// plus kRunKeptPackets records of about 64 bytes), a little over 4 MiB; the
// work per packet does not grow with what is kept (a run followed is put
// together once, in order).
// Nothing here reads past the payload it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace sipstack::video {

struct NalUnit {
  const uint8_t* data;  // the NAL header byte onwards (no start code)
  size_t size;
};

// The NAL units of an Annex B byte stream (3- or 4-byte start codes).
std::vector<NalUnit> splitAnnexB(const uint8_t* data, size_t len);

struct RtpPayload {
  std::vector<uint8_t> data;
  bool marker = false;  // the last packet of the access unit
};

class H264Packetizer {
 public:
  explicit H264Packetizer(size_t maxPayload = 1200) : maxPayload_(maxPayload < 16 ? 16 : maxPayload) {}
  // One access unit into payloads: NAL units larger than the payload limit
  // go as FU-A fragments, runs of small ones as STAP-A when two or more fit
  // one packet, the rest as single NAL unit packets.
  std::vector<RtpPayload> packetize(const uint8_t* au, size_t len) const;
  size_t maxPayload() const { return maxPayload_; }

 private:
  size_t maxPayload_;
};

struct AccessUnit {
  uint32_t timestamp = 0;
  std::vector<uint8_t> annexB;  // NAL units, each after a 4-byte start code
  bool complete = true;         // false: packets of it were lost or unusable
};

struct DepacketizerStats {
  uint64_t packets = 0, lost = 0, late = 0, malformed = 0, units = 0;
  uint64_t strays = 0;    // packets put on probation (another source or numbering)
  uint64_t restarts = 0;  // times the depacketiser followed a new source or numbering
  uint64_t heldBack = 0;  // runs due to be followed that waited for the restart limit
};

class H264Depacketizer {
 public:
  // window: packets held back to wait for a missing one.
  explicit H264Depacketizer(size_t window = 8, size_t maxUnitBytes = 4 << 20)
      : window_(window ? window : 1), maxUnitBytes_(maxUnitBytes) {}

  // One received RTP payload of source ssrc, arrived at nowMs (a monotonic
  // clock in milliseconds, never going back). Access units that are
  // finished by it (its marker, a new timestamp, or packets given up as
  // lost) are appended to `out`, oldest first. A restart (stats().restarts
  // grows) drops what was held of the old numbering: the caller asks the
  // sender for a key frame.
  void push(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, const uint8_t* payload, size_t len, uint64_t nowMs,
            std::vector<AccessUnit>& out);
  // The same for the current source, at the time of the last push.
  void push(uint16_t seq, uint32_t ts, bool marker, const uint8_t* payload, size_t len,
            std::vector<AccessUnit>& out) {
    push(ssrc_, seq, ts, marker, payload, len, lastMs_, out);
  }
  // Whether a packet belongs to the numbering followed (it is not put on
  // probation). False before the first packet.
  bool follows(uint32_t ssrc, uint16_t seq) const;
  // The remote moved (a new address by offer/answer): the next source whose
  // two packets come in sequence is followed without waiting for the old
  // one to fall silent. The restart limit still holds.
  void expectNewSource() { oldSourceGone_ = true; }
  const DepacketizerStats& stats() const { return stats_; }
  // The source followed (0 before the first packet).
  uint32_t ssrc() const { return ssrc_; }

  // No packet of the numbering followed for this long: it has fallen silent.
  static constexpr uint64_t kSilenceMs = 500;
  // A run this long (with a whole frame in it) is followed even while the
  // old numbering goes on.
  static constexpr size_t kRunPackets = 16;
  // What a run keeps of its latest packets.
  static constexpr size_t kRunKeptPackets = 256;
  static constexpr size_t kRunKeptBytes = size_t{1} << 20;
  // At most one restart in this time.
  static constexpr uint64_t kMinRestartGapMs = 1000;
  // Runs on probation at a time; a new one takes the place of the one seen
  // least recently.
  static constexpr size_t kRuns = 4;

  // How far a packet may be ahead of the expected number (a gap of lost
  // packets) or behind it (reordered) and still belong to the numbering.
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;

 private:
  struct Held {
    uint32_t ts;
    bool marker;
    std::vector<uint8_t> payload;
    bool frameStart = false;  // on probation: the first packet of a frame
  };
  // Packets of one source (or numbering) in sequence, on probation.
  struct Run {
    bool used = false;
    uint32_t ssrc = 0;
    uint16_t lastSeq = 0;
    uint32_t lastTs = 0;
    bool lastMarker = false;
    size_t length = 0;   // packets in sequence so far
    size_t markers = 0;  // marker packets among them
    uint64_t lastMs = 0;
    bool heldBack = false;
    // Its latest packets, oldest first: at most kRunKeptPackets, bytes of
    // payload at most kRunKeptBytes.
    std::deque<std::pair<uint16_t, Held>> packets;
    size_t bytes = 0;
  };
  bool inRange(uint16_t seq) const;
  void probation(uint32_t ssrc, uint16_t seq, Held h, uint64_t nowMs, std::vector<AccessUnit>& out);
  void keep(Run& run, uint16_t seq, Held h);
  void follow(Run& run, uint64_t nowMs, std::vector<AccessUnit>& out);
  void insert(uint16_t seq, Held h, std::vector<AccessUnit>& out);
  void restart(uint32_t ssrc, uint16_t seq);
  void release(std::vector<AccessUnit>& out);
  void process(const Held& p, std::vector<AccessUnit>& out);
  void appendNal(const uint8_t* nal, size_t n);
  void finish(std::vector<AccessUnit>& out);
  void damage();

  size_t window_;
  size_t maxUnitBytes_;
  bool started_ = false;
  uint32_t ssrc_ = 0;              // the source followed
  int64_t nextSeq_ = 0;            // extended sequence number expected next
  uint64_t lastMs_ = 0;            // the latest arrival time given
  uint64_t lastFollowedMs_ = 0;    // the last packet of the numbering followed
  bool oldSourceGone_ = false;     // expectNewSource() until the next restart
  bool restarted_ = false;
  uint64_t lastRestartMs_ = 0;
  std::array<Run, kRuns> runs_;
  std::map<int64_t, Held> held_;   // waiting for an earlier packet, by extended number
  bool haveUnit_ = false;
  AccessUnit unit_;
  bool inFu_ = false;
  size_t fuStart_ = 0;           // where the fragmented NAL unit begins in unit_.annexB
  bool lostBeforeNext_ = false;  // a gap whose packets may belong to the next unit
  DepacketizerStats stats_;
};

}  // namespace sipstack::video
