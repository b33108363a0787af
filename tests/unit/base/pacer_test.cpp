#include "base/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hang_guard.h"
#include "support/latch.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;
using testsupport::Latch;

class PacerTest : public ::testing::Test {
 protected:
  testing::HangGuard guard_;
};

// A job that runs `runs` times, `period` apart, counting its runs and noting whether two of
// them ever overlapped.
struct CountingJob {
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  Latch finished{1};

  Pacer::Job Make(int limit, Clock::duration period) {
    return [this, limit, period](Clock::time_point now) -> std::optional<Clock::time_point> {
      if (inside.exchange(true)) {
        overlapped = true;
      }
      const int done = ++runs;
      inside = false;
      if (done == limit) {
        finished.count_down();
        return std::nullopt;
      }
      return now + period;
    };
  }
};

TEST_F(PacerTest, JobsRepeatUntilTheyEndAndNeverOverlap) {
  Pacer pacer;
  std::vector<std::unique_ptr<CountingJob>> jobs;
  std::vector<Pacer::Timer> timers;
  for (int i = 0; i < 20; ++i) {
    jobs.push_back(std::make_unique<CountingJob>());
    timers.push_back(pacer.Start(Clock::now() + std::chrono::milliseconds(i % 3),
                                 jobs.back()->Make(10 + i, 1ms)));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]->finished.wait();
    EXPECT_EQ(jobs[i]->runs, 10 + static_cast<int>(i));
    EXPECT_FALSE(jobs[i]->overlapped);
  }
  std::this_thread::sleep_for(testing::kSettle);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->runs, 10 + static_cast<int>(i)) << "an ended job ran again";
  }
}

TEST_F(PacerTest, CancelWaitsForARunInProgressAndStopsTheRest) {
  Pacer pacer;
  Latch entered(1);
  std::atomic<bool> release{false};
  std::atomic<bool> runFinished{false};
  std::atomic<int> runs{0};
  Pacer::Timer timer = pacer.Start(Clock::now(), [&](Clock::time_point now) {
    if (++runs == 1) {
      entered.count_down();
      while (!release) {
        std::this_thread::sleep_for(1ms);
      }
      runFinished = true;
    }
    return std::optional(now + 1ms);
  });
  entered.wait();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(testing::kSettle);
    release = true;
  });
  timer.Cancel();
  EXPECT_TRUE(runFinished) << "Cancel returned while the job still ran";
  const int after = runs;
  std::this_thread::sleep_for(testing::kSettle);
  EXPECT_EQ(runs, after);
}

TEST_F(PacerTest, AJobMayCancelItselfAndDestroyingTheTimerCancels) {
  Pacer pacer;
  std::atomic<int> runs{0};
  Pacer::Timer self;
  std::mutex selfMu;
  Latch ran(1);
  {
    std::lock_guard lock(selfMu);
    self = pacer.Start(Clock::now(), [&](Clock::time_point now) {
      std::lock_guard inner(selfMu);
      ++runs;
      self.Cancel();
      ran.count_down();
      return std::optional(now + 1ms);
    });
  }
  ran.wait();
  std::atomic<int> other{0};
  {
    Pacer::Timer dropped = pacer.Start(Clock::now() + 1h, [&](Clock::time_point now) {
      ++other;
      return std::optional(now);
    });
  }
  std::this_thread::sleep_for(testing::kSettle);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(other, 0);
}

TEST_F(PacerTest, RunByBringsTheNextRunForward) {
  Pacer pacer;
  Latch ran(1);
  Pacer::Timer timer = pacer.Start(Clock::now() + 1h, [&](Clock::time_point) {
    ran.count_down();
    return std::optional<Clock::time_point>();
  });
  timer.RunBy(Clock::now() + 2h);  // later: ignored
  timer.RunBy(Clock::now());
  ran.wait();
}

TEST_F(PacerTest, JobsDueTogetherRunSideBySideUpToTheLimit) {
  // The backstop never steps in: only helpers can run a second job while the first waits.
  const Pacer::Settings noBackstop{.stallLimit = 1h};
  {
    Pacer::Settings settings = noBackstop;
    settings.parallel = 2;
    Pacer pacer(settings);
    // Each job waits until both have started: they finish only if they run at once.
    Latch bothStarted(2);
    std::vector<Pacer::Timer> timers;
    const Clock::time_point due = Clock::now() + 5ms;
    for (int i = 0; i < 2; ++i) {
      timers.push_back(pacer.Start(due, [&](Clock::time_point) {
        bothStarted.count_down();
        bothStarted.wait();
        return std::optional<Clock::time_point>();
      }));
    }
    bothStarted.wait();
  }
  {
    Pacer::Settings settings = noBackstop;
    settings.parallel = 1;
    Pacer pacer(settings);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    Latch allDone(6);
    std::vector<Pacer::Timer> timers;
    const Clock::time_point due = Clock::now() + 5ms;
    for (int i = 0; i < 6; ++i) {
      timers.push_back(pacer.Start(due, [&](Clock::time_point) {
        if (++inside > 1) {
          overlapped = true;
        }
        std::this_thread::sleep_for(1ms);
        --inside;
        ++done;
        allDone.count_down();
        return std::optional<Clock::time_point>();
      }));
    }
    allDone.wait();
    EXPECT_FALSE(overlapped) << "jobs ran side by side beyond the limit";
    EXPECT_EQ(done, 6);
  }
}

TEST_F(PacerTest, QuietTimeIsTheFirstTimeInTheLeastBusyTenthOfThePeriod) {
  Pacer pacer;
  constexpr auto kPeriod = 20ms;
  // An hour ahead on the period's grid: the jobs stay queued while the cases look.
  const Clock::time_point base =
      Clock::time_point(std::chrono::ceil<std::chrono::hours>(Clock::now().time_since_epoch())) +
      1h;
  std::vector<Pacer::Timer> timers;
  const auto never = [](Clock::time_point) { return std::optional<Clock::time_point>(); };
  // Tenths 0 to 4 hold a job each, tenth 0 two; the one at base + 40 ms lies a period out.
  for (const auto due : {0ms, 1ms, 2ms, 4ms, 6ms, 8ms, 40ms}) {
    timers.push_back(pacer.Start(base + due, never));
  }
  struct Case {
    std::chrono::microseconds from;
    std::chrono::microseconds quiet;
  };
  for (const Case& c : {
           Case{0ms, 10ms},     // the first empty tenth
           Case{1500us, 10ms},  // from inside a busy tenth
           Case{11ms, 11ms},    // already in an empty tenth
           Case{19ms, 19ms},    // the last tenth, empty
       }) {
    EXPECT_EQ(pacer.QuietTime(base + c.from, kPeriod) - base, Clock::duration(c.quiet))
        << "from base + " << c.from.count() << " us";
  }
  // Tenths 0 to 2 hold two jobs, the others one: from inside tenth 2, tenth 3 comes first.
  for (const auto due : {3ms, 5ms, 10ms, 12ms, 14ms, 16ms, 18ms}) {
    timers.push_back(pacer.Start(base + due, never));
  }
  EXPECT_EQ(pacer.QuietTime(base + 5ms, kPeriod), base + 6ms);
  // Every tenth busy alike: no reason to wait.
  for (const auto due : {7ms, 9ms, 11ms, 13ms, 15ms, 17ms, 19ms}) {
    timers.push_back(pacer.Start(base + due, never));
  }
  EXPECT_EQ(pacer.QuietTime(base + 5ms, kPeriod), base + 5ms);
}

TEST_F(PacerTest, ABlockedJobHoldsUpOnlyItself) {
  Pacer pacer(Pacer::Settings{.stallLimit = 20ms, .idleExit = 100ms});
  Latch blocked(1);
  std::atomic<bool> release{false};
  // Each blocked job runs once: it blocks until released, then ends.
  Pacer::Timer stuck = pacer.Start(Clock::now(), [&](Clock::time_point) {
    blocked.count_down();
    while (!release) {
      std::this_thread::sleep_for(1ms);
    }
    return std::optional<Clock::time_point>();
  });
  blocked.wait();
  // Two more blocked jobs use up the first threads; ticking jobs must still run.
  Latch alsoBlocked(2);
  std::vector<Pacer::Timer> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(pacer.Start(Clock::now(), [&](Clock::time_point) {
      alsoBlocked.count_down();
      while (!release) {
        std::this_thread::sleep_for(1ms);
      }
      return std::optional<Clock::time_point>();
    }));
  }
  alsoBlocked.wait();
  CountingJob ticking;
  Pacer::Timer ticker = pacer.Start(Clock::now(), ticking.Make(20, 1ms));
  ticking.finished.wait();
  EXPECT_GE(pacer.ThreadCount(), 4U);
  release = true;
  stuck.Cancel();
  more.clear();
  ticker.Cancel();
  // The threads started for the blocked jobs end once idle; the first two stay.
  while (pacer.ThreadCount() > 2) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pacer.ThreadCount(), 2U);
}

}  // namespace
}  // namespace base
