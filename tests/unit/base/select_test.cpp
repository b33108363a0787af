#include "base/select.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "hang_guard.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kSettle;

class SelectTest : public ::testing::Test {
 protected:
  testing::HangGuard guard_;
};

TEST_F(SelectTest, ReceivesFromTheChannelThatHasAnItem) {
  auto a = MakeChannel<int>();
  auto b = MakeChannel<int>();
  std::jthread sender([&] { EXPECT_TRUE(b->Send(11)); });
  std::optional<int> got;
  EXPECT_EQ(Select(std::nullopt, RecvCase(a, [](std::optional<int>) { FAIL(); }),
                   RecvCase(b, [&](std::optional<int> v) { got = v; })),
            1);
  EXPECT_EQ(got, 11);
}

TEST_F(SelectTest, SendCaseOnHandOverIsTakenOnlyByAReceiver) {
  auto ch = MakeChannel<int>();
  bool ran = false;
  EXPECT_EQ(Select(Clock::now() + 20ms, SendCase(ch, 1, [&] { ran = true; })), -1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ch->TryRecv(), std::nullopt) << "a timed-out send left its item behind";

  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_EQ(Select(std::nullopt, SendCase(ch, 2, [&] { ran = true; })), 0);
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned) << "select send completed with no receiver";
  EXPECT_EQ(ch->Recv(), 2);
  sender.join();
  EXPECT_TRUE(ran);
}

TEST_F(SelectTest, SendCaseFillsABoundedQueue) {
  auto ch = MakeChannel<int>(1);
  EXPECT_EQ(Select(std::nullopt, SendCase(ch, 1)), 0);
  EXPECT_EQ(Select(Clock::now() + 10ms, SendCase(ch, 2)), -1);  // full
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

// A waiter left behind by a finished select must not take items meant for someone else.
TEST_F(SelectTest, FinishedSelectLeavesNoWaiterBehind) {
  auto ch = MakeChannel<int>();
  auto other = MakeChannel<int>(1);
  EXPECT_EQ(Select(Clock::now() + 10ms, RecvCase(ch)), -1);
  EXPECT_FALSE(ch->TrySend(1));

  ASSERT_TRUE(other->Send(5));
  EXPECT_EQ(Select(std::nullopt, RecvCase(ch), RecvCase(other)), 1);
  EXPECT_FALSE(ch->TrySend(2));

  // The same channel twice: one item fires one case, the second waiter is gone too.
  std::jthread sender([&] { EXPECT_TRUE(ch->Send(3)); });
  std::optional<int> got;
  auto keep = [&](std::optional<int> v) { got = v; };
  const int index = Select(std::nullopt, RecvCase(ch, keep), RecvCase(ch, keep));
  EXPECT_TRUE(index == 0 || index == 1);
  EXPECT_EQ(got, 3);
  sender.join();
  EXPECT_FALSE(ch->TrySend(4));
}

TEST_F(SelectTest, Deadlines) {
  auto ch = MakeChannel<int>(1);
  // Past deadline, nothing ready: returns at once.
  EXPECT_EQ(Select(Clock::now() - 1s, RecvCase(ch)), -1);
  // Past deadline but a case is ready: the case wins.
  ASSERT_TRUE(ch->Send(1));
  EXPECT_EQ(Select(Clock::now() - 1s, RecvCase(ch)), 0);
  // Future deadline: never returns early.
  const auto deadline = Clock::now() + 30ms;
  EXPECT_EQ(Select(deadline, RecvCase(ch)), -1);
  EXPECT_GE(Clock::now(), deadline);
  // The farthest deadline there is still works as "no deadline".
  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ch->Send(2));
  });
  EXPECT_EQ(Select(Clock::time_point::max(), RecvCase(ch)), 0);
}

TEST_F(SelectTest, NullChannelCaseIsNeverReady) {
  auto ch = MakeChannel<int>(1);
  EXPECT_EQ(Select(Clock::now() + 5ms, RecvCase<int>(nullptr), SendCase<int>(nullptr, 1)), -1);
  ASSERT_TRUE(ch->Send(1));
  EXPECT_EQ(Select(std::nullopt, RecvCase<int>(nullptr), RecvCase(ch)), 1);
}

TEST_F(SelectTest, ClosedChannelCasesAreReady) {
  auto ch = MakeChannel<int>();
  ch->Close();
  std::optional<int> got = 1;
  EXPECT_EQ(Select(std::nullopt, RecvCase(ch, [&](std::optional<int> v) { got = v; })), 0);
  EXPECT_EQ(got, std::nullopt);

  std::optional<bool> ok;
  bool plain_ran = false;
  EXPECT_EQ(Select(std::nullopt, SendCase(ch, 1, [&](bool sent) { ok = sent; })), 0);
  EXPECT_EQ(ok, false);
  EXPECT_EQ(Select(std::nullopt, SendCase(ch, 1, [&] { plain_ran = true; })), 0);
  EXPECT_FALSE(plain_ran) << "a parameterless send callback means the item was sent";
}

TEST_F(SelectTest, CloseWakesBlockedSelects) {
  auto done = MakeChannel<Unit>();
  auto idle = MakeChannel<int>();
  auto out = MakeChannel<int>();
  std::atomic<int> woken{0};
  std::atomic<int> send_failed{0};
  {
    std::vector<std::jthread> watchers;
    for (int i = 0; i < 3; ++i) {
      watchers.emplace_back([&] {
        if (Select(std::nullopt, RecvCase(idle), RecvCase(done, [&] { ++woken; })) != 1) {
          ADD_FAILURE() << "wrong case";
        }
      });
    }
    watchers.emplace_back([&] {
      const int index = Select(std::nullopt, RecvCase(idle),
                               SendCase(out, 1, [&](bool ok) { send_failed += ok ? 0 : 1; }));
      EXPECT_EQ(index, 1);
    });
    std::this_thread::sleep_for(kSettle);
    done->Close();
    out->Close();
  }
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(send_failed, 1);
}

// Callbacks run after every channel lock is released, so they may use the same channels.
TEST_F(SelectTest, CallbackMayUseTheSelectedChannel) {
  auto ch = MakeChannel<int>(1);
  ASSERT_TRUE(ch->Send(1));
  auto refill = [&](std::optional<int>) { EXPECT_TRUE(ch->TrySend(2)); };
  EXPECT_EQ(Select(std::nullopt, RecvCase(ch, refill)), 0);
  EXPECT_EQ(ch->TryRecv(), 2);
  EXPECT_EQ(Select(std::nullopt, SendCase(ch, 3, [&] { EXPECT_EQ(ch->TryRecv(), 3); })), 0);
}

// The shape every caller of a task that may end uses: hand over beside a closed-on-stop "done"
// channel, then wait for the answer beside it.
TEST_F(SelectTest, SendOrDoneHandsOverToAReceiver) {
  auto ch = MakeChannel<int>();
  auto done = MakeChannel<Unit>();
  std::jthread receiver([&] { EXPECT_EQ(ch->Recv(), 5); });
  EXPECT_TRUE(SendOrDone(ch, 5, done));
}

TEST_F(SelectTest, SendOrDoneGivesUpOnceDoneIsClosed) {
  auto ch = MakeChannel<int>();
  auto done = MakeChannel<Unit>();
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_FALSE(SendOrDone(ch, 5, done));
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned) << "gave up before done was closed";
  done->Close();
  sender.join();
  EXPECT_EQ(ch->TryRecv(), std::nullopt) << "the item stayed behind";
  // Once done is closed, a later hand-over does not wait at all.
  EXPECT_FALSE(SendOrDone(ch, 6, done));
}

TEST_F(SelectTest, RecvOrDoneTakesAnAnswerThatArrivedBeforeDone) {
  auto reply = MakeChannel<int>(1);
  auto done = MakeChannel<Unit>();
  ASSERT_TRUE(reply->Send(7));
  done->Close();
  // Both cases are ready; the answer must never be lost to done.
  for (int i = 0; i < 20; ++i) {
    auto again = MakeChannel<int>(1);
    ASSERT_TRUE(again->Send(i));
    EXPECT_EQ(RecvOrDone(again, done), i);
  }
  EXPECT_EQ(RecvOrDone(reply, done), 7);
  EXPECT_EQ(RecvOrDone(reply, done), std::nullopt);
}

TEST_F(SelectTest, RecvOrDoneEndsWhenDoneIsClosed) {
  auto reply = MakeChannel<int>(1);
  auto done = MakeChannel<Unit>();
  std::jthread closer([&] {
    std::this_thread::sleep_for(kSettle);
    done->Close();
  });
  EXPECT_EQ(RecvOrDone(reply, done), std::nullopt);
}

}  // namespace
}  // namespace base
