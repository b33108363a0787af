/*
 * Checks SampleRing, a fixed set of reusable SampleBlock slots handed in order from one producer
 * to one consumer. The producer fills WriteSlot and then calls Publish, or uses TryPush. The
 * consumer reads ReadSlot and then calls Release. Each side gets null or false when the ring is
 * full or empty. The producer counts dropped blocks with CountDropped, and TakeDropped collects
 * them.
 */
#include "bridge/usbgw/sample_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace bridge::usbgw {
namespace {

std::vector<std::int16_t> samplesOf(const SampleBlock& block) {
  return block.samples;
}

TEST(SampleRing, DeliversBlocksInOrderWithMarkersInBand) {
  // All 3 slots can be filled at once, so the fourth push fails. The end marker (no samples, zero
  // channels) travels in order between data blocks.
  SampleRing ring(3, 4);
  EXPECT_EQ(ring.ReadSlot(), nullptr);
  ASSERT_TRUE(ring.TryPush(std::vector<std::int16_t>{1, 2}, 1, 8000));
  ASSERT_TRUE(ring.TryPush({}, 0, 0));
  ASSERT_TRUE(ring.TryPush(std::vector<std::int16_t>{3}, 2, 48000));
  EXPECT_FALSE(ring.TryPush(std::vector<std::int16_t>{4}, 1, 8000)) << "full";
  EXPECT_EQ(ring.Size(), 3u);

  SampleBlock* block = ring.ReadSlot();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(samplesOf(*block), (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(block->sampleRate, 8000);
  ring.Release();
  block = ring.ReadSlot();
  EXPECT_TRUE(block->samples.empty());
  EXPECT_EQ(block->channels, 0);
  ring.Release();
  block = ring.ReadSlot();
  EXPECT_EQ(samplesOf(*block), (std::vector<std::int16_t>{3}));
  EXPECT_EQ(block->channels, 2);
  ring.Release();
  EXPECT_EQ(ring.ReadSlot(), nullptr);
}

TEST(SampleRing, ReusesItsBlocksWithoutReallocatingWithinTheReserve) {
  SampleRing ring(2, 882);
  std::vector<const std::int16_t*> storage;
  // The two slots alternate, so rounds 0 and 2 share one block and rounds 1 and 3 the other.
  // Resizing within the 882-sample reserve keeps each block's storage address.
  for (int round = 0; round < 4; ++round) {
    SampleBlock* slot = ring.WriteSlot();
    ASSERT_NE(slot, nullptr);
    slot->samples.resize(round % 2 == 0 ? 882 : 10);
    storage.push_back(slot->samples.data());
    ring.Publish();
    ring.ReadSlot();
    ring.Release();
  }
  EXPECT_EQ(storage[0], storage[2]);
  EXPECT_EQ(storage[1], storage[3]);
}

TEST(SampleRing, CountsWhatTheProducerDropped) {
  SampleRing ring(1, 1);
  // TakeDropped returns the count and resets it to zero.
  ring.CountDropped();
  ring.CountDropped();
  EXPECT_EQ(ring.TakeDropped(), 2u);
  EXPECT_EQ(ring.TakeDropped(), 0u);
}

TEST(SampleRing, OneProducerAndOneConsumerOnTwoThreadsKeepTheOrder) {
  constexpr int kBlocks = 20000;
  SampleRing ring(8, 3);
  // The producer yields while all 8 slots are full. sampleRate carries the block's sequence
  // number, and i % 30000 stays below 20000, so v + 2 fits in int16.
  std::thread producer([&ring] {
    for (int i = 0; i < kBlocks;) {
      SampleBlock* slot = ring.WriteSlot();
      if (slot == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const auto v = static_cast<std::int16_t>(i % 30000);
      slot->samples.assign({v, static_cast<std::int16_t>(v + 1), static_cast<std::int16_t>(v + 2)});
      slot->sampleRate = i;
      ring.Publish();
      ++i;
    }
  });
  // The checks are folded into one flag and tested after join, so the producer thread is joined
  // before any assertion runs.
  int expected = 0;
  bool inOrder = true;
  while (expected < kBlocks) {
    SampleBlock* block = ring.ReadSlot();
    if (block == nullptr) {
      std::this_thread::yield();
      continue;
    }
    const auto v = static_cast<std::int16_t>(expected % 30000);
    inOrder = inOrder && block->sampleRate == expected && block->samples.size() == 3 &&
              block->samples[0] == v && block->samples[2] == v + 2;
    ring.Release();
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace bridge::usbgw
