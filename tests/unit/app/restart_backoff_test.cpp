/*
 * Checks the delay the back-off gives after each crash, on a simulated clock so that no test
 * sleeps. The first restart is immediate, later ones double up to a cap, and a child that lived
 * long enough starts the row again.
 */
#include "app/restart_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;
using Clock = RestartBackoff::Clock;

// Feeds the back-off a row of children, each crashing `lifetime` after its start and replaced
// after the delay it was given; returns the delays.
std::vector<std::chrono::milliseconds> delaysFor(
    RestartBackoff& backoff, const std::vector<std::chrono::milliseconds>& lifetimes,
    Clock::time_point& now) {
  std::vector<std::chrono::milliseconds> delays;
  for (const auto lifetime : lifetimes) {
    const Clock::time_point started = now;
    now += lifetime;
    // Both the start and the crash time come from now; the delay is then added, so the next child
    // starts after its wait.
    delays.push_back(backoff.AfterCrash(started, now));
    now += delays.back();
  }
  return delays;
}

TEST(RestartBackoff, ImmediateFirstThenDoublingUpToTheCap) {
  RestartBackoff backoff;
  Clock::time_point now{};
  const std::vector<std::chrono::milliseconds> lifetimes(9, 50ms);
  EXPECT_EQ(delaysFor(backoff, lifetimes, now),
            (std::vector<std::chrono::milliseconds>{0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(RestartBackoff, AChildThatRanAMinuteStartsTheRowAgain) {
  RestartBackoff backoff;
  Clock::time_point now{};
  // Lifetimes of 1s, 59s and 59999ms stay in the row, giving 0s, 1s, 2s; a 60s life gives 0s, so
  // exactly one minute is enough to start over.
  EXPECT_EQ(delaysFor(backoff, {1s, 59s, 59999ms, 60s, 10ms, 2h, 0ms, 0ms}, now),
            (std::vector<std::chrono::milliseconds>{0s, 1s, 2s, 0s, 1s, 0s, 1s, 2s}));
}

TEST(RestartBackoff, ScaledTimings) {
  // Trace: 0, 10, 20, then 40 capped to 35, then 35; a 100ms life gives 0 and a 99ms life does not
  // reset. So in order the values act as base delay, cap and the lifetime that resets the row.
  RestartBackoff backoff({10ms, 35ms, 100ms});
  Clock::time_point now{};
  EXPECT_EQ(delaysFor(backoff, {1ms, 1ms, 1ms, 1ms, 1ms, 100ms, 99ms}, now),
            (std::vector<std::chrono::milliseconds>{0ms, 10ms, 20ms, 35ms, 35ms, 0ms, 10ms}));
}

}  // namespace
}  // namespace app
