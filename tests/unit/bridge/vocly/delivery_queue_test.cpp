/*
 * Exercises DeliveryQueue against a destination that holds each delivery until the test releases
 * it, so the test controls how many deliveries are in flight. It checks that stream ids reach the
 * destination in push order, that Push returns false at the limit, that the resume callback runs
 * once after that pause, and that ending the queue's scope still delivers what was waiting.
 */
#include "bridge/vocly/delivery_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace bridge::vocly::testing {
namespace {

// A delivery task's destination that holds every delivery until released, and records them.
class HeldDestination {
 public:
  DeliveryQueue::Deliver Deliver() {
    // The nth delivery records its stream id and then blocks until the total released reaches n,
    // so Release(1) frees exactly the oldest held delivery.
    return [this](const IncomingDelivery& delivery) {
      std::unique_lock lock(mu_);
      taken_.push_back(delivery.streamId);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= taken_.size(); });
    };
  }
  void Release(std::size_t count) {
    std::lock_guard lock(mu_);
    released_ += count;
    changed_.notify_all();
  }
  std::vector<std::int64_t> WaitTaken(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return taken_.size() >= count; });
    return taken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::int64_t> taken_;
  std::size_t released_ = 0;
};

TEST(DeliveryQueueTest, DeliversInOrderPausesWhenFullAndDrainsOnClose) {
  HeldDestination destination;
  std::mutex resumedMu;
  int resumed = 0;
  {
    // With a limit of 2, stream 1 is held by the destination, stream 2 is accepted, and the push
    // of stream 3 returns false; stream 3 is still kept, since it arrives after the scope ends.
    DeliveryQueue queue(
        2,
        [&] {
          std::lock_guard lock(resumedMu);
          ++resumed;
        },
        destination.Deliver());
    EXPECT_TRUE(queue.Idle());
    EXPECT_TRUE(queue.Push({1, nullptr, std::nullopt}));
    EXPECT_EQ(destination.WaitTaken(1), std::vector<std::int64_t>{1});
    EXPECT_FALSE(queue.Idle()) << "idle while a delivery is being passed on";

    EXPECT_TRUE(queue.Push({2, nullptr, std::nullopt}));
    EXPECT_FALSE(queue.Push({3, nullptr, std::nullopt})) << "the limit did not pause reading";
    // Freeing stream 1 lets stream 2 be taken; by then the resume callback has run exactly once.
    destination.Release(1);
    EXPECT_EQ(destination.WaitTaken(2), (std::vector<std::int64_t>{1, 2}));
    {
      std::lock_guard lock(resumedMu);
      EXPECT_EQ(resumed, 1);
    }
    queue.Close();
    // Released becomes 3, enough for streams 2 and 3; the queue's destruction at the brace must
    // wait for stream 3 to be delivered.
    destination.Release(2);
  }
  // The queue's end waited for what was still waiting.
  EXPECT_EQ(destination.WaitTaken(3), (std::vector<std::int64_t>{1, 2, 3}));
  std::lock_guard lock(resumedMu);
  EXPECT_EQ(resumed, 1) << "resumed without a pause";
}

}  // namespace
}  // namespace bridge::vocly::testing
