// A clock that moves only when the test moves it.
#pragma once

#include <atomic>

#include "clock.h"

namespace host::test {

class FakeClock final : public Clock {
 public:
  static constexpr int64_t kStartEpoch = 1700000000;

  std::chrono::nanoseconds monotonicNow() const override { return std::chrono::nanoseconds(monotonicNs_.load()); }
  int64_t epochSeconds() const override {
    return kStartEpoch + wallOffsetSeconds_.load() + monotonicNs_.load() / 1000000000;
  }

  void setMonotonic(std::chrono::nanoseconds now) { monotonicNs_ = now.count(); }
  // Moves the wall clock alone by `seconds` (negative: set back).
  void shiftWall(int64_t seconds) { wallOffsetSeconds_ += seconds; }

 private:
  std::atomic<int64_t> monotonicNs_{0};
  std::atomic<int64_t> wallOffsetSeconds_{0};
};

}  // namespace host::test
