// RFC 6184 packetisation, packetization-mode 1.
#include "video/h264_packetizer.h"

#include <algorithm>

namespace sipstack::video {

namespace {
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Whether a payload begins a NAL unit: a single NAL unit packet, a STAP-A,
// or the first fragment of a FU-A.
bool beginsNalUnit(const std::vector<uint8_t>& p) {
  if (p.empty()) return false;
  const uint8_t type = p[0] & 0x1F;
  if (type == kFuA) return p.size() >= 2 && (p[1] & 0x80);
  return (type >= 1 && type <= 23) || type == kStapA;
}
}  // namespace

std::vector<NalUnit> splitAnnexB(const uint8_t* data, size_t len) {
  std::vector<NalUnit> nals;
  if (!data) return nals;
  // Positions just after each start code.
  size_t i = 0;
  size_t start = SIZE_MAX;
  while (i + 3 <= len) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        // A 4-byte start code (and trailing zero bytes) ends the unit earlier.
        while (end > start && data[end - 1] == 0) --end;
        if (end > start) nals.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < len) nals.push_back({data + start, len - start});
  return nals;
}

std::vector<RtpPayload> H264Packetizer::packetize(const uint8_t* au, size_t len) const {
  std::vector<RtpPayload> out;
  const std::vector<NalUnit> nals = splitAnnexB(au, len);
  size_t i = 0;
  while (i < nals.size()) {
    const NalUnit& n = nals[i];
    if (n.size > maxPayload_) {
      // FU-A: the NAL header's F and NRI bits in the indicator, its type in the FU header.
      const uint8_t indicator = static_cast<uint8_t>((n.data[0] & 0xE0) | kFuA);
      const uint8_t type = n.data[0] & 0x1F;
      const size_t room = maxPayload_ - 2;
      size_t pos = 1;
      while (pos < n.size) {
        const size_t take = std::min(room, n.size - pos);
        RtpPayload p;
        p.data.reserve(take + 2);
        uint8_t fu = type;
        if (pos == 1) fu |= 0x80;
        if (pos + take == n.size) fu |= 0x40;
        p.data.push_back(indicator);
        p.data.push_back(fu);
        p.data.insert(p.data.end(), n.data + pos, n.data + pos + take);
        out.push_back(std::move(p));
        pos += take;
      }
      ++i;
      continue;
    }
    // As many following small units as fit one STAP-A.
    size_t stapSize = 1 + 2 + n.size;
    size_t j = i + 1;
    uint8_t nri = n.data[0] & 0x60;
    while (j < nals.size() && nals[j].size <= maxPayload_ && stapSize + 2 + nals[j].size <= maxPayload_) {
      stapSize += 2 + nals[j].size;
      nri = std::max<uint8_t>(nri, nals[j].data[0] & 0x60);
      ++j;
    }
    RtpPayload p;
    if (j - i == 1) {
      p.data.assign(n.data, n.data + n.size);
    } else {
      p.data.reserve(stapSize);
      p.data.push_back(static_cast<uint8_t>(nri | kStapA));
      for (size_t k = i; k < j; ++k) {
        p.data.push_back(static_cast<uint8_t>(nals[k].size >> 8));
        p.data.push_back(static_cast<uint8_t>(nals[k].size & 0xFF));
        p.data.insert(p.data.end(), nals[k].data, nals[k].data + nals[k].size);
      }
    }
    out.push_back(std::move(p));
    i = j;
  }
  if (!out.empty()) out.back().marker = true;
  return out;
}

// ------------------------------------------------------------------ depacketiser

bool H264Depacketizer::inRange(uint16_t seq) const {
  const uint16_t ahead = static_cast<uint16_t>(seq - static_cast<uint16_t>(nextSeq_));
  return ahead < kMaxDropout || ahead > static_cast<uint16_t>(0x10000 - kMaxMisorder);
}

bool H264Depacketizer::follows(uint32_t ssrc, uint16_t seq) const { return started_ && ssrc == ssrc_ && inRange(seq); }

void H264Depacketizer::push(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, const uint8_t* payload,
                            size_t len, uint64_t nowMs, std::vector<AccessUnit>& out) {
  ++stats_.packets;
  if (nowMs > lastMs_) lastMs_ = nowMs;
  nowMs = lastMs_;  // a clock that went back counts as no time passed
  Held h{ts, marker, std::vector<uint8_t>(payload, payload + (payload ? len : 0))};
  if (!started_) {
    restart(ssrc, seq);
  } else if (!follows(ssrc, seq)) {
    probation(ssrc, seq, std::move(h), nowMs, out);
    return;
  }
  lastFollowedMs_ = nowMs;
  oldSourceGone_ = false;
  insert(seq, std::move(h), out);
}

void H264Depacketizer::probation(uint32_t ssrc, uint16_t seq, Held h, uint64_t nowMs, std::vector<AccessUnit>& out) {
  ++stats_.strays;
  // The run this packet goes on, else a run of its source starts again,
  // else a free place or the run seen least recently.
  Run* run = nullptr;
  for (Run& r : runs_)
    if (r.used && r.ssrc == ssrc && static_cast<uint16_t>(r.lastSeq + 1) == seq) run = &r;
  if (!run) {
    for (Run& r : runs_)
      if (r.used && r.ssrc == ssrc) run = &r;
    if (!run)
      for (Run& r : runs_)
        if (!run || !r.used || (run->used && r.lastMs < run->lastMs)) run = &r;
    run->used = true;
    run->ssrc = ssrc;
    run->length = 0;
    run->markers = 0;
    run->heldBack = false;
    run->packets.clear();
    run->bytes = 0;
  }
  // The first packet of a frame: the one after a marker or with a new
  // timestamp; the run's first, when it begins a NAL unit (what came before
  // it is unknown).
  h.frameStart = run->length == 0 ? beginsNalUnit(h.payload) : (run->lastMarker || h.ts != run->lastTs);
  run->lastSeq = seq;
  run->lastTs = h.ts;
  run->lastMarker = h.marker;
  run->lastMs = nowMs;
  ++run->length;
  if (h.marker) ++run->markers;
  keep(*run, seq, std::move(h));

  const bool silent = oldSourceGone_ || nowMs >= lastFollowedMs_ + kSilenceMs;
  const bool due = run->length >= 2 && (silent || (run->length >= kRunPackets && run->markers >= 2));
  if (!due) return;
  if (restarted_ && nowMs < lastRestartMs_ + kMinRestartGapMs) {
    if (!run->heldBack) ++stats_.heldBack;
    run->heldBack = true;
    return;
  }
  follow(*run, nowMs, out);
}

void H264Depacketizer::keep(Run& run, uint16_t seq, Held h) {
  const size_t n = h.payload.size();
  while (!run.packets.empty() && (run.packets.size() >= kRunKeptPackets || run.bytes + n > kRunKeptBytes)) {
    run.bytes -= run.packets.front().second.payload.size();
    run.packets.pop_front();
  }
  if (n > kRunKeptBytes) return;  // larger than any datagram: nothing of it is kept
  run.bytes += n;
  run.packets.emplace_back(seq, std::move(h));
}

void H264Depacketizer::follow(Run& run, uint64_t nowMs, std::vector<AccessUnit>& out) {
  std::deque<std::pair<uint16_t, Held>> packets = std::move(run.packets);
  const uint32_t ssrc = run.ssrc;
  const uint16_t next = static_cast<uint16_t>(run.lastSeq + 1);
  const bool lastMarker = run.lastMarker;
  // From the oldest frame start kept; the packets before it are the tail of
  // a frame whose beginning is gone. With none kept, from the next packet:
  // the unit it goes on is cut unless the last one kept ended a frame.
  const auto first =
      std::find_if(packets.begin(), packets.end(), [](const auto& p) { return p.second.frameStart; });
  restart(ssrc, first != packets.end() ? first->first : next);
  if (first == packets.end()) lostBeforeNext_ = !lastMarker;
  ++stats_.restarts;
  restarted_ = true;
  lastRestartMs_ = nowMs;
  lastFollowedMs_ = nowMs;
  oldSourceGone_ = false;
  for (auto it = first; it != packets.end(); ++it) insert(it->first, std::move(it->second), out);
}

void H264Depacketizer::restart(uint32_t ssrc, uint16_t seq) {
  started_ = true;
  ssrc_ = ssrc;
  nextSeq_ = seq;
  held_.clear();
  // The runs on probation were measured against the old numbering.
  for (Run& r : runs_) {
    r.used = false;
    r.packets.clear();
    r.bytes = 0;
  }
  // A unit of the old numbering never completes: it is dropped.
  haveUnit_ = false;
  unit_ = AccessUnit{};
  inFu_ = false;
  fuStart_ = 0;
  lostBeforeNext_ = false;
}

void H264Depacketizer::insert(uint16_t seq, Held h, std::vector<AccessUnit>& out) {
  const int64_t ext = nextSeq_ + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(nextSeq_)));
  if (ext < nextSeq_ || held_.count(ext)) {
    ++stats_.late;  // given up already, or a duplicate
    return;
  }
  held_.emplace(ext, std::move(h));
  release(out);
}

void H264Depacketizer::release(std::vector<AccessUnit>& out) {
  for (;;) {
    if (held_.empty()) return;
    auto it = held_.begin();
    if (it->first != nextSeq_) {
      // Wait for the missing packet until the window is full or a later
      // access unit is complete: reordering is never that deep.
      const uint32_t waitingTs = haveUnit_ ? unit_.timestamp : it->second.ts;
      bool laterUnitDone = false;
      for (const auto& [ext, h] : held_) {
        (void)ext;
        if (h.marker && h.ts != waitingTs) laterUnitDone = true;
      }
      if (held_.size() < window_ && !laterUnitDone) return;
      // Waited long enough: the missing packets are lost.
      stats_.lost += static_cast<uint64_t>(it->first - nextSeq_);
      damage();
      lostBeforeNext_ = true;
      nextSeq_ = it->first;
    }
    Held p = std::move(it->second);
    held_.erase(it);
    ++nextSeq_;
    process(p, out);
  }
}

void H264Depacketizer::damage() {
  if (haveUnit_) unit_.complete = false;
  // A fragmented unit missing pieces is dropped rather than passed on cut.
  if (inFu_ && fuStart_ <= unit_.annexB.size()) unit_.annexB.resize(fuStart_);
  inFu_ = false;
}

void H264Depacketizer::appendNal(const uint8_t* nal, size_t n) {
  if (n == 0) return;
  if (unit_.annexB.size() + n + 4 > maxUnitBytes_) {
    ++stats_.malformed;
    unit_.complete = false;
    return;
  }
  unit_.annexB.insert(unit_.annexB.end(), kStartCode, kStartCode + 4);
  unit_.annexB.insert(unit_.annexB.end(), nal, nal + n);
}

void H264Depacketizer::finish(std::vector<AccessUnit>& out) {
  if (!haveUnit_) return;
  if (inFu_) damage();  // its last fragment never came
  haveUnit_ = false;
  ++stats_.units;
  out.push_back(std::move(unit_));
  unit_ = AccessUnit{};
}

void H264Depacketizer::process(const Held& p, std::vector<AccessUnit>& out) {
  if (haveUnit_ && p.ts != unit_.timestamp) finish(out);  // the marker packet was lost
  if (!haveUnit_) {
    haveUnit_ = true;
    unit_.timestamp = p.ts;
    unit_.complete = !lostBeforeNext_;
    lostBeforeNext_ = false;
  } else if (lostBeforeNext_) {
    unit_.complete = false;
    lostBeforeNext_ = false;
  }
  const uint8_t* d = p.payload.data();
  const size_t n = p.payload.size();
  if (n == 0) {
    ++stats_.malformed;
    unit_.complete = false;
  } else {
    const uint8_t type = d[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      if (inFu_) damage();
      appendNal(d, n);
    } else if (type == kStapA) {
      if (inFu_) damage();
      size_t pos = 1;
      if (n < 4) {  // not even one unit in it
        ++stats_.malformed;
        unit_.complete = false;
      }
      while (pos < n) {
        if (pos + 2 > n) {
          ++stats_.malformed;
          unit_.complete = false;
          break;
        }
        const size_t sz = (size_t{d[pos]} << 8) | d[pos + 1];
        pos += 2;
        if (sz == 0 || sz > n - pos) {
          ++stats_.malformed;
          unit_.complete = false;
          break;
        }
        appendNal(d + pos, sz);
        pos += sz;
      }
    } else if (type == kFuA) {
      if (n < 2) {
        ++stats_.malformed;
        unit_.complete = false;
      } else {
        const bool s = d[1] & 0x80;
        const bool e = d[1] & 0x40;
        if (s) {
          if (inFu_) damage();
          const uint8_t header = static_cast<uint8_t>((d[0] & 0xE0) | (d[1] & 0x1F));
          if (unit_.annexB.size() + n + 4 > maxUnitBytes_) {
            ++stats_.malformed;
            unit_.complete = false;
          } else {
            fuStart_ = unit_.annexB.size();
            unit_.annexB.insert(unit_.annexB.end(), kStartCode, kStartCode + 4);
            unit_.annexB.push_back(header);
            unit_.annexB.insert(unit_.annexB.end(), d + 2, d + n);
            inFu_ = !e;
          }
        } else if (!inFu_) {
          unit_.complete = false;  // a fragment of a unit whose start was lost
        } else if (unit_.annexB.size() + n > maxUnitBytes_) {
          ++stats_.malformed;
          damage();
        } else {
          unit_.annexB.insert(unit_.annexB.end(), d + 2, d + n);
          if (e) inFu_ = false;
        }
      }
    } else {
      ++stats_.malformed;  // STAP-B, MTAP, FU-B: not in packetization-mode 1
      unit_.complete = false;
    }
  }
  if (p.marker) finish(out);
}

}  // namespace sipstack::video
