#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace bridge::usbgw {

// A signal raised at most once, from any thread, a device thread included: raising is one
// atomic exchange that neither locks nor wakes anybody. Waiters therefore look at it in short
// steps (PollUntil).
class OnceSignal {
 public:
  // True for the one call that raised the signal.
  bool Raise() noexcept { return !raised_.exchange(true, std::memory_order_acq_rel); }
  bool IsRaised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

// How often PollUntil looks again: short against the device periods and 20 ms packets it
// waits for.
inline constexpr std::chrono::milliseconds kPollStep{1};

// Waits until done() is true or timeout has passed; returns the last answer of done().
template <class Done>
bool PollUntil(Done done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

}  // namespace bridge::usbgw
