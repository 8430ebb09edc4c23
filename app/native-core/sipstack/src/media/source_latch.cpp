#include "media/source_latch.h"

namespace sipstack::media {

void SourceLatch::name(uint64_t remote, int64_t nowNs) {
  if (remote == named_) {
    reclaim_ = remote_ != named_;
    reclaimUntilNs_ = nowNs + rule_.silenceNs;
    return;
  }
  named_ = remote;
  remote_ = remote;
  heardNs_ = nowNs;
  reclaim_ = false;
  clearCandidates();
}

SourceLatch::Verdict SourceLatch::offer(const Packet& p) {
  Verdict v;
  if (remote_ == 0 || p.from == 0) return v;
  if (p.from == remote_) {
    if (p.atNs > heardNs_) heardNs_ = p.atNs;
    clearCandidates();
    v.take = Take::kRemote;
    return v;
  }
  if (p.from == named_ && p.eligible && reclaimableAt(p.atNs)) return latch(p, -1);
  // Only what arrives while the remote is silent counts.
  if (!silentAt(p.atNs)) return v;
  // Its place, else a free one, else that of a candidate silent for the
  // silence time; while every place holds one that sends, it waits.
  Candidate* c = nullptr;
  Candidate* spare = nullptr;
  for (Candidate& k : candidates_) {
    if (k.from == p.from) {
      c = &k;
      break;
    }
    if (k.from == 0 || p.atNs - k.lastNs >= rule_.silenceNs) {
      if (!spare || k.from == 0 || (spare->from != 0 && k.lastNs < spare->lastNs)) spare = &k;
    }
  }
  if (!c) {
    if (!p.eligible || !spare) return v;  // nothing to break, nothing to start, or no room
    c = spare;
    *c = Candidate{};
    c->from = p.from;
  }
  v.slot = static_cast<int>(c - candidates_.data());
  const bool follows =
      c->run > 0 && (!rule_.sequenced || (p.ssrc == c->ssrc && p.seq == static_cast<uint16_t>(c->seq + 1)));
  c->run = !p.eligible ? 0 : follows ? c->run + 1 : 1;
  c->ssrc = p.ssrc;
  c->seq = p.seq;
  c->lastNs = p.atNs;
  v.run = c->run;
  if (c->run < rule_.run) return v;
  return latch(p, v.slot);
}

SourceLatch::Verdict SourceLatch::latch(const Packet& p, int slot) {
  Verdict v;
  v.take = Take::kLatched;
  v.was = remote_;
  v.slot = slot;
  v.run = slot >= 0 ? candidates_[static_cast<size_t>(slot)].run : 0;
  remote_ = p.from;
  heardNs_ = p.atNs;
  reclaim_ = false;
  ++latches_;
  clearCandidates();
  return v;
}

void SourceLatch::clearCandidates() {
  for (Candidate& k : candidates_) k = Candidate{};
}

uint32_t rtcpSenderSsrc(const uint8_t* p, size_t n) {
  if (!p || n < 8) return 0;
  const uint8_t firstType = p[1];
  if (firstType < 200 || firstType > 206) return 0;
  if ((static_cast<size_t>(p[2]) << 8 | p[3]) < 1) return 0;  // the first one holds no SSRC
  for (size_t off = 0; off < n;) {
    if (n - off < 4) return 0;
    const uint8_t* h = p + off;
    if ((h[0] >> 6) != 2 || h[1] < 192 || h[1] > 223) return 0;
    const size_t len = (static_cast<size_t>(h[2]) << 8 | h[3]) * 4 + 4;
    if (len > n - off) return 0;
    off += len;
  }
  return static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 | p[7];
}

}  // namespace sipstack::media
