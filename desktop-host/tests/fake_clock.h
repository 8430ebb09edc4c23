// A clock that moves only when the test moves it.
#pragma once

#include <atomic>

#include "clock.h"

namespace host::test {

class FakeClock final : public Clock {
 public:
  static constexpr int64_t kStartEpoch = 1700000000;

  std::chrono::milliseconds monotonicNow() const override { return std::chrono::milliseconds(monotonicMs_.load()); }
  int64_t epochSeconds() const override { return kStartEpoch + wallOffsetSeconds_.load() + monotonicMs_.load() / 1000; }

  void setMonotonic(std::chrono::milliseconds now) { monotonicMs_ = now.count(); }
  // Moves the wall clock alone by `seconds` (negative: set back).
  void shiftWall(int64_t seconds) { wallOffsetSeconds_ += seconds; }

 private:
  std::atomic<int64_t> monotonicMs_{0};
  std::atomic<int64_t> wallOffsetSeconds_{0};
};

}  // namespace host::test
