// Concurrent behaviour of Select: pairing with other selects and plain operations, deadlines
// racing with partners, fairness, and exactly-once delivery under load.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/select.h"
#include "hang_guard.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SelectStressTest : public ::testing::Test {
 protected:
  testing::HangGuard guard_;
};

// Both sides select; either may be the one already waiting. A missed wake-up hangs.
TEST_F(SelectStressTest, SelectPairsWithSelectInOrder) {
  constexpr int kItems = 2000;
  auto ch = MakeChannel<int>();
  auto never = MakeChannel<int>();
  std::jthread sender([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(Select(std::nullopt, RecvCase(never), SendCase(ch, i)), 1);
    }
  });
  for (int i = 0; i < kItems; ++i) {
    std::optional<int> got;
    ASSERT_EQ(
        Select(std::nullopt, RecvCase(ch, [&](std::optional<int> v) { got = v; }), RecvCase(never)),
        0);
    ASSERT_EQ(got, i);
  }
}

// Two selects offering both directions on one hand-over channel pair up: one sends, the other
// receives the sender's own item.
TEST_F(SelectStressTest, ExchangeOnOneHandOverChannel) {
  auto ch = MakeChannel<int>();
  for (int round = 0; round < 300; ++round) {
    std::array<int, 2> index{};
    std::array<std::optional<int>, 2> got;
    {
      std::array<std::jthread, 2> sides;
      for (int side = 0; side < 2; ++side) {
        sides[static_cast<std::size_t>(side)] = std::jthread([&, side] {
          const auto s = static_cast<std::size_t>(side);
          index[s] = Select(std::nullopt, SendCase(ch, side),
                            RecvCase(ch, [&](std::optional<int> v) { got[s] = v; }));
        });
      }
    }
    ASSERT_EQ(index[0] + index[1], 1) << "both sent or both received";
    const std::size_t receiver = index[0] == 1 ? 0 : 1;
    ASSERT_EQ(got[receiver], static_cast<int>(1 - receiver));
  }
}

// A deadline that expires while a partner completes the case: the item is counted by exactly
// one of the two outcomes, never lost and never delivered twice.
TEST_F(SelectStressTest, DeadlineRacingWithPartnerKeepsItemsExactlyOnce) {
  constexpr int kItems = 600;
  std::minstd_rand random(7);
  auto short_deadline = [&] { return Clock::now() + std::chrono::microseconds(random() % 200); };

  auto ch = MakeChannel<int>();
  {
    // Select receives with short deadlines against a plain blocking sender.
    std::jthread sender([&] {
      for (int i = 0; i < kItems; ++i)
        EXPECT_TRUE(ch->Send(i));
    });
    for (int next = 0; next < kItems;) {
      std::optional<int> got;
      if (Select(short_deadline(), RecvCase(ch, [&](std::optional<int> v) { got = v; })) == 0) {
        ASSERT_EQ(got, next);
        ++next;
      }
    }
  }
  {
    // Select sends with short deadlines against a plain blocking receiver: a send reported as
    // timed out that was delivered anyway shows up as a repeated item.
    std::vector<int> received;
    std::jthread receiver([&] {
      while (auto v = ch->Recv())
        received.push_back(*v);
    });
    for (int i = 0; i < kItems;) {
      if (Select(short_deadline(), SendCase(ch, i)) == 0)
        ++i;
    }
    ch->Close();
    receiver.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
      ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
  }
}

// The same race with a partner that polls without pause, so that it often completes the case
// just as the deadline passes.
TEST_F(SelectStressTest, DeadlineRacingWithPollingPartnerKeepsItemsExactlyOnce) {
  constexpr int kItems = 1000;
  std::minstd_rand random(11);
  auto tiny_deadline = [&] { return Clock::now() + std::chrono::microseconds(random() % 20); };

  auto ch = MakeChannel<int>();
  {
    std::jthread sender([&] {
      for (int i = 0; i < kItems;) {
        if (ch->TrySend(i))
          ++i;
      }
    });
    for (int next = 0; next < kItems;) {
      std::optional<int> got;
      if (Select(tiny_deadline(), RecvCase(ch, [&](std::optional<int> v) { got = v; })) == 0) {
        ASSERT_EQ(got, next);
        ++next;
      }
    }
  }
  {
    std::atomic<bool> stop{false};
    std::vector<int> received;
    std::jthread receiver([&] {
      while (!stop) {
        if (auto v = ch->TryRecv())
          received.push_back(*v);
      }
    });
    for (int i = 0; i < kItems;) {
      if (Select(tiny_deadline(), SendCase(ch, i)) == 0)
        ++i;
    }
    stop = true;
    receiver.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
      ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
  }
}

// Two channels that are always ready are taken about equally often, whatever their position
// among the cases (cases polled from a rotating start would favour the first of the two).
TEST_F(SelectStressTest, ReadyCasesShareFairly) {
  constexpr int kRounds = 4000;
  auto a = MakeChannel<int>(1);
  auto b = MakeChannel<int>(1);
  auto idle1 = MakeChannel<int>();
  auto idle2 = MakeChannel<int>();
  ASSERT_TRUE(a->Send(0));
  ASSERT_TRUE(b->Send(0));
  std::array<int, 4> taken{};
  for (int round = 0; round < kRounds; ++round) {
    const int index =
        Select(std::nullopt, RecvCase(a, [&](auto) { a->TrySend(0); }),
               RecvCase(b, [&](auto) { b->TrySend(0); }), RecvCase(idle1), RecvCase(idle2));
    ASSERT_GE(index, 0);
    ++taken[static_cast<std::size_t>(index)];
  }
  EXPECT_GT(taken[0], kRounds * 40 / 100);
  EXPECT_GT(taken[1], kRounds * 40 / 100);
}

// Under load from two busy producers neither channel starves. How often each producer runs is
// up to the system's scheduler, so each batch starts once both buffers are full: within the
// batch both cases stay ready whatever the producers do, and a select that favours one case
// shows at once.
TEST_F(SelectStressTest, BusyProducersBothServed) {
  constexpr std::size_t kCapacity = 64;
  constexpr int kBatches = 40;
  auto a = MakeChannel<int>(kCapacity);
  auto b = MakeChannel<int>(kCapacity);
  std::jthread producer_a([&] {
    while (a->Send(0)) {
    }
  });
  std::jthread producer_b([&] {
    while (b->Send(1)) {
    }
  });
  std::array<int, 2> taken{};
  for (int batch = 0; batch < kBatches; ++batch) {
    while (a->Size() < kCapacity || b->Size() < kCapacity)
      std::this_thread::yield();
    for (std::size_t round = 0; round < kCapacity; ++round) {
      const int index = Select(std::nullopt, RecvCase(a), RecvCase(b));
      ASSERT_GE(index, 0);
      ++taken[static_cast<std::size_t>(index)];
    }
  }
  a->Close();
  b->Close();
  constexpr int kRounds = kBatches * static_cast<int>(kCapacity);
  EXPECT_GT(taken[0], kRounds * 40 / 100);
  EXPECT_GT(taken[1], kRounds * 40 / 100);
}

// Producers and consumers, half of each using Select (with a second, idle case), half using
// the plain operations; every item arrives exactly once.
TEST_F(SelectStressTest, MixedSelectAndPlainOperationsDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 800;
  for (std::size_t capacity : {0u, 2u}) {
    SCOPED_TRACE(capacity);
    auto ch = MakeChannel<int>(capacity);
    auto idle = MakeChannel<int>();
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
          if (c % 2 == 0) {
            while (auto item = ch->Recv())
              seen[static_cast<std::size_t>(*item)]++;
            return;
          }
          bool open = true;
          while (open) {
            Select(std::nullopt, RecvCase(idle), RecvCase(ch, [&](std::optional<int> item) {
                     if (item) {
                       seen[static_cast<std::size_t>(*item)]++;
                     } else {
                       open = false;
                     }
                   }));
          }
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
              const int item = p * kPerProducer + i;
              if (p % 2 == 0) {
                EXPECT_TRUE(ch->Send(item));
              } else {
                EXPECT_EQ(Select(std::nullopt, SendCase(ch, item), RecvCase(idle)), 0);
              }
            }
          });
        }
      }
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
