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
// re-anchored media, an encoder restart) is followed once two packets in
// sequence show it: a packet of another SSRC, or one far outside the
// expected sequence numbers, waits on probation; when the next such packet
// carries the following number, the depacketiser starts again from the
// waiting one. A lone stray packet changes nothing.
// Nothing here reads past the payload it is given.
#pragma once

#include <cstddef>
#include <cstdint>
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
};

class H264Depacketizer {
 public:
  // window: packets held back to wait for a missing one.
  explicit H264Depacketizer(size_t window = 8, size_t maxUnitBytes = 4 << 20)
      : window_(window ? window : 1), maxUnitBytes_(maxUnitBytes) {}

  // One received RTP payload of source ssrc. Access units that are
  // finished by it (its marker, a new timestamp, or packets given up as
  // lost) are appended to `out`, oldest first. A restart (stats().restarts
  // grows) drops what was held of the old numbering: the caller asks the
  // sender for a key frame.
  void push(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, const uint8_t* payload, size_t len,
            std::vector<AccessUnit>& out);
  // The same for the current source.
  void push(uint16_t seq, uint32_t ts, bool marker, const uint8_t* payload, size_t len,
            std::vector<AccessUnit>& out) {
    push(ssrc_, seq, ts, marker, payload, len, out);
  }
  const DepacketizerStats& stats() const { return stats_; }
  // The source followed (0 before the first packet).
  uint32_t ssrc() const { return ssrc_; }

  // How far a packet may be ahead of the expected number (a gap of lost
  // packets) or behind it (reordered) and still belong to the numbering.
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;

 private:
  struct Held {
    uint32_t ts;
    bool marker;
    std::vector<uint8_t> payload;
  };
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
  bool haveCandidate_ = false;     // a packet on probation
  uint32_t candidateSsrc_ = 0;
  uint16_t candidateSeq_ = 0;
  Held candidate_{};
  std::map<int64_t, Held> held_;   // waiting for an earlier packet, by extended number
  bool haveUnit_ = false;
  AccessUnit unit_;
  bool inFu_ = false;
  size_t fuStart_ = 0;           // where the fragmented NAL unit begins in unit_.annexB
  bool lostBeforeNext_ = false;  // a gap whose packets may belong to the next unit
  DepacketizerStats stats_;
};

}  // namespace sipstack::video
