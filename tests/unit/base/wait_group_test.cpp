/*
 * Tests a counter-based wait group: Add raises the count, Done lowers it, Wait and WaitFor block
 * until it reaches zero, and the group can be used again once it is back at zero.
 */
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hang_guard.h"

namespace base {
namespace {

using namespace std::chrono_literals;

class WaitGroupTest : public ::testing::Test {
 protected:
  testing::HangGuard guard_;
};

TEST_F(WaitGroupTest, WaitReturnsOnlyWhenEveryTaskIsDone) {
  WaitGroup group;
  std::atomic<bool> released{false};
  std::atomic<bool> waited{false};
  group.Add(3);
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 2; ++i)
    tasks.emplace_back([&] { group.Done(); });
  tasks.emplace_back([&] {
    while (!released)
      std::this_thread::sleep_for(1ms);
    group.Done();
  });
  std::jthread waiter([&] {
    group.Wait();
    waited = true;
  });
  // Fifty milliseconds lets the two quick Done calls land; with Add(3) the count should then sit
  // at 1 while the third task spins on released, so the waiter must still be blocked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited) << "Wait returned with a task still running";
  EXPECT_EQ(group.Count(), 1);
  released = true;
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(group.Count(), 0);
}

TEST_F(WaitGroupTest, WaitForReportsWhetherTheCountReachedZero) {
  WaitGroup group;
  EXPECT_TRUE(group.WaitFor(0ms));
  group.Add();
  EXPECT_FALSE(group.WaitFor(20ms));
  std::jthread task([&] { group.Done(); });
  EXPECT_TRUE(group.WaitFor(20s));
}

TEST_F(WaitGroupTest, ReusableAndRejectsNegativeCount) {
  WaitGroup group;
  group.Add(2);
  // A negative Add lowers the count like Done: 2 then -2 leaves zero, so Wait returns at once; the
  // later Done past zero throws logic_error and leaves the count at 0.
  group.Add(-2);
  group.Wait();
  group.Add();
  group.Done();
  EXPECT_THROW(group.Done(), std::logic_error);
  EXPECT_EQ(group.Count(), 0);
}

}  // namespace
}  // namespace base
