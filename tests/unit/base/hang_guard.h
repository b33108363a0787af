#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace base::testing {

// Long enough that a thread which is free to run has run, even on a loaded machine; only used
// to give a wrong implementation the chance to show itself, never to order correct behaviour.
inline constexpr std::chrono::milliseconds kSettle{50};

// Ends the test program with a message when a test is still running after the limit: a missed
// wake-up shows up as a named failure instead of a run that never ends.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit = std::chrono::seconds(30))
      : watchdog_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            std::fprintf(stderr, "HANG: %s.%s still blocked after %llds\n",
                         info != nullptr ? info->test_suite_name() : "?",
                         info != nullptr ? info->name() : "?",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}

  ~HangGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
  }

  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread watchdog_;  // last: joins before the members above go away
};

}  // namespace base::testing
