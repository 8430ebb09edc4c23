#include "media/jitter_buffer.h"

#include <algorithm>
#include <cstring>

namespace sipstack::media {

namespace {
constexpr unsigned kWindow = 50;       // packets per adaptation window
constexpr unsigned kCalmWindows = 5;   // windows without underflow before the prefetch shrinks
// A power of two, so that sequence numbers map to slots across their wrap.
size_t slotCount(unsigned frames) {
  size_t n = 2;
  while (n < frames) n *= 2;
  return n;
}

}  // namespace

JitterSettings jitterSettingsFromMs(int initMs, int minPreMs, int maxPreMs, int maxMs, unsigned ptimeMs) {
  if (ptimeMs == 0) ptimeMs = 20;
  auto frames = [&](int ms, unsigned def) {
    return ms < 0 ? def : std::max(1u, (static_cast<unsigned>(ms) + ptimeMs - 1) / ptimeMs);
  };
  JitterSettings s;
  s.maxFrames = std::max(2u, frames(maxMs, 500 / ptimeMs));
  s.minPre = std::min(frames(minPreMs, 1), s.maxFrames - 1);
  s.maxPre = std::clamp(frames(maxPreMs, s.maxFrames * 4 / 5), s.minPre, s.maxFrames - 1);
  s.initFrames = std::clamp(frames(initMs, std::max(s.minPre, 60 / ptimeMs)), s.minPre, s.maxPre);
  return s;
}

JitterBuffer::JitterBuffer(const JitterSettings& settings, size_t maxPayload)
    : settings_(settings),
      maxPayload_(maxPayload),
      slots_(slotCount(settings.maxFrames)),
      data_(slots_.size() * maxPayload),
      prefetch_(settings.initFrames) {}

void JitterBuffer::reset() {
  for (Slot& s : slots_) s.used = false;
  started_ = false;
  prefetching_ = true;
  count_ = 0;
  minLevel_ = ~0u;
  window_ = 0;
  underflowed_ = false;  // the last play-out's, nothing to tell about the next
  probation_ = false;
  ++stats_.resets;
}

void JitterBuffer::start(uint32_t ssrc, uint16_t seq) {
  started_ = true;
  ssrc_ = ssrc;
  next_ = seq;
  newest_ = seq;
}

bool JitterBuffer::inWindow(uint32_t ssrc, uint16_t seq) const {
  if (ssrc != ssrc_) return false;
  // Ahead of the play-out point within the capacity: a slot waits for it.
  if (static_cast<uint16_t>(seq - next_) < settings_.maxFrames) return true;
  // Not far behind the newest: reordered. The play-out point being at most
  // the newest + 1, such a packet is behind it: late.
  return static_cast<uint16_t>(newest_ - seq) <= kMaxMisorder;
}

void JitterBuffer::setMaxPayload(size_t maxPayload) {
  if (maxPayload == maxPayload_) return;
  std::vector<uint8_t> room(payloadBytes(maxPayload));
  setMaxPayload(maxPayload, room);
}

void JitterBuffer::setMaxPayload(size_t maxPayload, std::vector<uint8_t>& data) {
  if (maxPayload == maxPayload_) return;
  data.resize(payloadBytes(maxPayload));  // already so: no allocation
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.used) continue;
    if (s.len > maxPayload) {
      s.used = false;
      --count_;
      continue;
    }
    std::memcpy(data.data() + i * maxPayload, data_.data() + i * maxPayload_, s.len);
  }
  data_.swap(data);
  maxPayload_ = maxPayload;
}

unsigned JitterBuffer::level() const {
  if (!started_ || count_ == 0) return 0;
  return static_cast<uint16_t>(newest_ - next_) + 1u;
}

bool JitterBuffer::put(uint32_t ssrc, uint16_t seq, uint32_t ts, const uint8_t* payload, size_t len, bool marker) {
  if (len > maxPayload_) return false;
  if (!started_) {
    start(ssrc, seq);
  } else if (!inWindow(ssrc, seq)) {
    if (probation_ && ssrc == probationSsrc_ && seq == probationNext_) {
      // Two in sequence out of the window: a new source, or the sender
      // started its numbering again elsewhere. Play it from here.
      reset();
      start(ssrc, seq);
    } else {
      // A stray, or the first packet of a new start: the next one tells.
      probation_ = true;
      probationSsrc_ = ssrc;
      probationNext_ = static_cast<uint16_t>(seq + 1);
      ++stats_.strays;
      return false;
    }
  }
  probation_ = false;
  if (underflowed_) {
    // Ran dry, and this packet continues the talk spurt: that was jitter.
    underflowed_ = false;
    if (!marker) prefetch_ = std::min(prefetch_ + 1, settings_.maxPre);
  }
  if (static_cast<int16_t>(seq - next_) < 0) {
    ++stats_.late;
    return false;
  }
  Slot& slot = slots_[seq % slots_.size()];
  if (slot.used && slot.seq == seq && !slot.noAudio) {
    ++stats_.duplicate;
    return false;
  }
  if (!slot.used) ++count_;
  slot.used = true;
  slot.noAudio = false;
  slot.seq = seq;
  slot.ts = ts;
  slot.len = len;
  std::memcpy(data_.data() + (seq % slots_.size()) * maxPayload_, payload, len);
  if (static_cast<int16_t>(seq - newest_) > 0 || count_ == 1) newest_ = seq;
  ++stats_.put;
  return true;
}

void JitterBuffer::passOver(uint32_t ssrc, uint16_t seq) {
  if (!started_ || ssrc != ssrc_ || static_cast<uint16_t>(seq - next_) >= settings_.maxFrames) return;
  Slot& slot = slots_[seq % slots_.size()];
  if (slot.used && slot.seq == seq) return;  // audio of that number came: it stays
  if (!slot.used) ++count_;
  slot.used = true;
  slot.noAudio = true;
  slot.seq = seq;
  slot.len = 0;
  if (static_cast<int16_t>(seq - newest_) > 0 || count_ == 1) newest_ = seq;
  underflowed_ = false;  // a digit, not jitter, left play-out without audio
}

void JitterBuffer::skipNoAudio() {
  while (count_ > 0) {
    Slot& slot = slots_[next_ % slots_.size()];
    if (!slot.used || slot.seq != next_ || !slot.noAudio) return;
    slot.used = false;
    --count_;
    ++next_;
  }
}

JitterBuffer::Get JitterBuffer::get(uint8_t* payload, size_t* len, uint32_t* ts) {
  skipNoAudio();
  if (prefetching_) {
    if (count_ == 0 || level() < prefetch_) return Get::kEmpty;
    prefetching_ = false;
  }
  if (count_ == 0) {
    // Underflow: wait for more next time; keep more from now on unless the
    // sender just went silent.
    if (!prefetching_) {
      ++stats_.underflows;
      underflowed_ = true;
    }
    prefetching_ = true;
    calm_ = 0;
    return Get::kEmpty;
  }

  // Adaptation: a buffer that stayed above its target for a whole window
  // drops one packet; long calm lowers the target.
  minLevel_ = std::min(minLevel_, level());
  if (++window_ >= kWindow) {
    if (++calm_ >= kCalmWindows) {
      calm_ = 0;
      if (prefetch_ > settings_.minPre) --prefetch_;
    }
    if (minLevel_ > prefetch_ + 1) {
      Slot& drop = slots_[next_ % slots_.size()];
      if (drop.used && drop.seq == next_) {
        drop.used = false;
        --count_;
      }
      ++next_;
      ++stats_.dropped;
    }
    window_ = 0;
    minLevel_ = ~0u;
    skipNoAudio();
    if (count_ == 0) return Get::kEmpty;
  }

  Slot& slot = slots_[next_ % slots_.size()];
  ++next_;
  if (!slot.used || slot.seq != static_cast<uint16_t>(next_ - 1)) {
    ++stats_.lost;
    return Get::kLost;
  }
  slot.used = false;
  --count_;
  std::memcpy(payload, data_.data() + ((next_ - 1) % slots_.size()) * maxPayload_, slot.len);
  *len = slot.len;
  *ts = slot.ts;
  ++stats_.played;
  return Get::kFrame;
}

}  // namespace sipstack::media
