/*
 * Quick check that an unbuffered channel passes a value between threads, and that Select with no
 * default runs the ready receive case and returns its index, 0.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "base/reply.h"
#include "base/select.h"
#include "base/wait_group.h"

namespace base {
namespace {

TEST(ChannelSmokeTest, HandOverAndSelect) {
  auto ch = MakeChannel<int>();
  std::jthread t([&] { EXPECT_TRUE(ch->Send(7)); });
  EXPECT_EQ(ch->Recv(), 7);
  int got = 0;
  std::jthread u([&] { ch->Send(8); });
  EXPECT_EQ(Select(std::nullopt, RecvCase(ch, [&](std::optional<int> v) { got = *v; })), 0);
  EXPECT_EQ(got, 8);
}

}  // namespace
}  // namespace base
