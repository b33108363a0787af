/*
 * Tests the channel. With capacity 0 a send and a receive must meet; with capacity n, items queue
 * in order up to n. Close refuses new sends, still delivers what was buffered and wakes every
 * blocked thread, and Reply channels never block the answering side. Each test holds a
 * testing::HangGuard for its whole run, and sleeps of kSettle give other threads time to block
 * before a check.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/reply.h"
#include "hang_guard.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using testing::kSettle;

class ChannelTest : public ::testing::Test {
 protected:
  testing::HangGuard guard_;
};

TEST_F(ChannelTest, HandOverSendWaitsForReceiver) {
  auto ch = MakeChannel<int>();
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch->Send(42));
    returned = true;
  });
  // Sleeping kSettle gives the sender time to reach Send; an unbuffered channel still holds no
  // item then, as Size 0 shows.
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned) << "Send returned with no receiver";
  EXPECT_EQ(ch->Size(), 0u);
  EXPECT_EQ(ch->Recv(), 42);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST_F(ChannelTest, HandOverRecvWaitsForSender) {
  auto ch = MakeChannel<int>();
  std::atomic<bool> returned{false};
  std::jthread receiver([&] {
    EXPECT_EQ(ch->Recv(), 5);
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(ch->Send(5));
}

TEST_F(ChannelTest, HandOverTryOperationsNeedAWaitingPartner) {
  auto ch = MakeChannel<int>();
  // With no partner waiting, both try operations fail at once on an unbuffered channel.
  EXPECT_FALSE(ch->TrySend(1));
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
  EXPECT_EQ(ch->Size(), 0u);

  std::jthread receiver([&] { EXPECT_EQ(ch->Recv(), 2); });
  // Polls until the receiver thread is blocked in Recv, since only then can TrySend succeed.
  while (!ch->TrySend(2))
    std::this_thread::sleep_for(1ms);
  receiver.join();

  std::jthread sender([&] { EXPECT_TRUE(ch->Send(3)); });
  std::optional<int> got;
  while (!(got = ch->TryRecv()))
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(got, 3);
}

TEST_F(ChannelTest, BoundedQueueKeepsOrderAndLimit) {
  auto ch = MakeChannel<int>(3);
  EXPECT_EQ(ch->Capacity(), 3u);
  EXPECT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(ch->Send(2));
  EXPECT_TRUE(ch->TrySend(3));
  // The fourth item is refused while three are queued; after one Recv there is room for 5, which
  // comes out after 2 and 3.
  EXPECT_FALSE(ch->TrySend(4));
  EXPECT_EQ(ch->Size(), 3u);
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_TRUE(ch->TrySend(5));
  EXPECT_EQ(ch->TryRecv(), 2);
  EXPECT_EQ(ch->Recv(), 3);
  EXPECT_EQ(ch->Recv(), 5);
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST_F(ChannelTest, FullQueueSenderWaitsForRoom) {
  auto ch = MakeChannel<int>(1);
  ASSERT_TRUE(ch->Send(1));
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch->Send(2));
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned) << "Send returned although the queue was full";
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->Recv(), 2);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST_F(ChannelTest, CloseKeepsBufferedItemsAndRefusesNewOnes) {
  auto ch = MakeChannel<int>(3);
  ASSERT_TRUE(ch->Send(1));
  ASSERT_TRUE(ch->Send(2));
  // A second Close is allowed and sends return false from then on. Still, 1 and 2 come out before
  // Recv and TryRecv report the end with nullopt.
  ch->Close();
  ch->Close();
  EXPECT_TRUE(ch->IsClosed());
  EXPECT_FALSE(ch->Send(3));
  EXPECT_FALSE(ch->TrySend(4));
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->TryRecv(), 2);
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST_F(ChannelTest, CloseWakesEveryBlockedSender) {
  for (std::size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    auto ch = MakeChannel<int>(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(ch->Send(-1));  // full: the next senders block
    }
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
          if (!ch->Send(i))
            ++failed;
        });
      }
      std::this_thread::sleep_for(kSettle);
      // Close must release every sender blocked on the full or unbuffered channel; the jthreads
      // join as the block ends, before failed is read.
      ch->Close();
    }
    EXPECT_EQ(failed, 3);
    // What was buffered before Close is still delivered; the refused items are not.
    if (capacity > 0) {
      EXPECT_EQ(ch->Recv(), -1);
    }
    EXPECT_EQ(ch->Recv(), std::nullopt);
  }
}

TEST_F(ChannelTest, CloseWakesEveryBlockedReceiver) {
  for (std::size_t capacity : {0u, 2u}) {
    SCOPED_TRACE(capacity);
    auto ch = MakeChannel<int>(capacity);
    std::atomic<int> woken{0};
    {
      std::vector<std::jthread> receivers;
      for (int i = 0; i < 3; ++i) {
        receivers.emplace_back([&] {
          // Recv returns an empty optional once the channel is closed and empty, and that counts
          // as woken.
          if (!ch->Recv())
            ++woken;
        });
      }
      std::this_thread::sleep_for(kSettle);
      ch->Close();
    }
    EXPECT_EQ(woken, 3);
  }
}

TEST_F(ChannelTest, CarriesMoveOnlyItems) {
  auto ch = MakeChannel<std::unique_ptr<int>>();
  std::jthread sender([&] { EXPECT_TRUE(ch->Send(std::make_unique<int>(9))); });
  auto item = ch->Recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 9);
}

TEST_F(ChannelTest, ReplyAnswerNeverBlocksTheAnsweringSide) {
  Reply<int> reply = MakeReply<int>();
  EXPECT_TRUE(reply->Send(7));  // nobody is receiving yet
  EXPECT_EQ(reply->Recv(), 7);

  // An asker that has given up and closed its reply channel does not block the answer either.
  Reply<int> abandoned = MakeReply<int>();
  abandoned->Close();
  EXPECT_FALSE(abandoned->Send(8));
}

// Every item reaches exactly one receiver, whatever the mix of senders and receivers.
TEST_F(ChannelTest, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 1000;
  // Unbuffered, one-slot and eight-slot channels each run through the same mix of threads.
  for (std::size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    auto ch = MakeChannel<int>(capacity);
    // One counter per item value; any count other than 1 means an item was lost or delivered
    // twice.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
          while (auto item = ch->Recv())
            seen[static_cast<std::size_t>(*item)]++;
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
              EXPECT_TRUE(ch->Send(p * kPerProducer + i));
          });
        }
      }
      // The inner block has already joined all producers, so Close follows every send and
      // consumers stop only once the buffer is drained.
      ch->Close();
    }
    int wrong = 0;
    for (const auto& count : seen)
      wrong += count != 1 ? 1 : 0;
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace base
