// Time as the host's logic sees it. Production code uses SystemClock; tests
// inject a clock they move by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace host {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for task deadlines. Any thread.
  virtual std::chrono::nanoseconds monotonicNow() const = 0;
  // Wall-clock time in whole seconds since 1970 (crash times, state stamps). Any thread.
  virtual int64_t epochSeconds() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonicNow() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  int64_t epochSeconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace host
