#include "bridge/vocly/delivery_queue.h"

#include <gtest/gtest.h>

#include <future>

namespace bridge::vocly::testing {
namespace {

TEST(DeliveryQueueTest, AFullQueuePausesUntilAPacketIsTakenAndDrainsAfterClose) {
  int resumed = 0;
  DeliveryQueue queue(2, [&] { ++resumed; });
  EXPECT_TRUE(queue.Push({1, nullptr}));
  EXPECT_FALSE(queue.Push({2, nullptr})) << "the limit did not pause reading";
  EXPECT_EQ(queue.Pop()->streamId, 1);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(queue.Pop()->streamId, 2);
  EXPECT_EQ(resumed, 1) << "resumed without a pause";

  EXPECT_TRUE(queue.Push({3, nullptr}));
  queue.Close();
  EXPECT_EQ(queue.Pop()->streamId, 3);
  EXPECT_FALSE(queue.Pop());
}

TEST(DeliveryQueueTest, PopWaitsForAPushOrTheClose) {
  DeliveryQueue queue(4, [] {});
  auto taken = std::async(std::launch::async, [&] { return queue.Pop(); });
  queue.Push({7, nullptr});
  EXPECT_EQ(taken.get()->streamId, 7);
  auto ended = std::async(std::launch::async, [&] { return queue.Pop(); });
  queue.Close();
  EXPECT_FALSE(ended.get());
}

}  // namespace
}  // namespace bridge::vocly::testing
