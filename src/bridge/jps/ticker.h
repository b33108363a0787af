#pragma once

#include <chrono>

namespace bridge::jps {

// A periodic deadline for select loops. Ticks keep their phase; ticks missed by a late
// consumer are dropped, not delivered in a burst.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period) { Reset(period); }

  // Restarts the ticker: the next tick comes one new period from now.
  void Reset(Clock::duration period) {
    period_ = period;
    next_ = Clock::now() + period_;
  }

  Clock::time_point Next() const { return next_; }

  // True when a tick is due at `now`; the next tick is then scheduled.
  bool Take(Clock::time_point now) {
    if (now < next_) {
      return false;
    }
    while (next_ <= now) {
      next_ += period_;
    }
    return true;
  }

 private:
  Clock::duration period_{};
  Clock::time_point next_;
};

}  // namespace bridge::jps
