#include "media/source_latch.h"

namespace sipstack::media {

void SourceLatch::name(uint64_t remote, int64_t nowNs) {
  if (remote != named_) {
    named_ = remote;
    remote_ = remote;
    heard_ = false;
  }
  heardNs_ = nowNs;
  clearCandidates();
}

SourceLatch::Verdict SourceLatch::offer(const Packet& p) {
  Verdict v;
  if (remote_ == 0 || p.from == 0) return v;
  if (p.from == remote_) {
    if (p.atNs > heardNs_) heardNs_ = p.atNs;
    heard_ = true;
    clearCandidates();
    v.take = Take::kRemote;
    return v;
  }
  // The named remote takes its place back at any time; nothing else of it
  // counts while another is followed.
  if (p.from == named_) return p.eligible ? latch(p, -1) : v;
  // Only what arrives while the remote is silent counts, and once a source
  // was heard only from its address.
  if (!p.timed || !silentAt(p.atNs)) return v;
  if (heard_ && addressOf(p.from) != addressOf(remote_)) return v;
  bool fresh = false;
  Candidate* c = placeFor(p, &fresh);
  if (!c) return v;
  v.slot = static_cast<int>(c - candidates_.data());
  const bool follows =
      c->run > 0 && (!rule_.sequenced || (p.ssrc == c->ssrc && p.seq == static_cast<uint16_t>(c->seq + 1)));
  if (!p.eligible) {
    c->run = 0;
    c->stalled = true;
  } else if (follows) {
    ++c->run;
    c->grewNs = p.atNs;
    c->stalled = false;
  } else {
    c->run = 1;
    c->stalled = !fresh;  // a run started again is no progress; the first packet in a new place is
  }
  c->ssrc = p.ssrc;
  c->seq = p.seq;
  v.run = c->run;
  if (c->run < rule_.run) return v;
  return latch(p, v.slot);
}

// The sender's place; else, for an eligible packet, a free one or that of
// the candidate that made progress longest ago among those that stopped
// making it (see the header), taken over (*fresh); else none.
SourceLatch::Candidate* SourceLatch::placeFor(const Packet& p, bool* fresh) {
  Candidate* spare = nullptr;
  for (Candidate& k : candidates_) {
    if (k.from == p.from) return &k;
    if (k.from != 0 && !k.stalled && p.atNs - k.grewNs < rule_.silenceNs) continue;  // it progresses
    if (!spare || (spare->from != 0 && (k.from == 0 || k.grewNs < spare->grewNs))) spare = &k;
  }
  if (!p.eligible || !spare) return nullptr;  // nothing to break, nothing to start, or no room
  *spare = Candidate{};
  spare->from = p.from;
  spare->grewNs = p.atNs;
  *fresh = true;
  return spare;
}

SourceLatch::Verdict SourceLatch::latch(const Packet& p, int slot) {
  Verdict v;
  v.take = Take::kLatched;
  v.was = remote_;
  v.slot = slot;
  v.run = slot >= 0 ? candidates_[static_cast<size_t>(slot)].run : 0;
  remote_ = p.from;
  heardNs_ = p.atNs;
  heard_ = true;
  ++latches_;
  clearCandidates();
  return v;
}

void SourceLatch::clearCandidates() {
  for (Candidate& k : candidates_) k = Candidate{};
}

bool ArrivalClock::read(int64_t realNs, int64_t monoNs) {
  const int64_t offset = realNs - monoNs;
  const int64_t change = offset - offsetNs_;
  const bool step = have_ && (change > kStepNs || change < -kStepNs);
  if (step) trusted_ = false;
  have_ = true;
  offsetNs_ = offset;
  return step;
}

bool ArrivalClock::drained(int64_t realNs, int64_t monoNs) {
  const bool step = read(realNs, monoNs);
  if (!step) trusted_ = true;
  return step;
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
