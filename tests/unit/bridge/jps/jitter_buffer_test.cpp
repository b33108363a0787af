/*
 * Tests for JitterBuffer. PushPacket rewrites each PCM packet in place to mono 8000 Hz and cuts it
 * into frames of kFrameSamples samples. It returns an error value that tests false on success, and
 * a refused packet adds nothing. Pushing null appends an end-of-message marker, but only when
 * frames are already buffered. PopPacket(duration) returns one packet made of that many frames, or
 * nothing when too few frames remain before a marker. IsStarving and IsFull compare the frame
 * count with a duration and with the configured size, and Reset clears frames and markers alike.
 */
#include "bridge/jps/jitter_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;

// A mono 8000 Hz packet of `frames` frames; frame i holds the value first + i throughout.
core::PcmPacketPtr Frames(int frames, int first = 0) {
  std::vector<std::int16_t> data;
  for (int i = 0; i < frames; ++i) {
    // Each frame is kFrameSamples copies of one value, so a popped packet's first sample tells
    // which frame it began with, which the ordering tests rely on.
    data.insert(data.end(), JitterBuffer::kFrameSamples, static_cast<std::int16_t>(first + i));
  }
  return core::NewPcmPacket(std::move(data), 1, 8000);
}

struct ConversionCase {
  int rate;
  int channels;
  std::size_t samples;
  std::size_t convertedSamples;
};

TEST(JitterBufferTest, ConvertsPacketsInPlaceAndCutsThemIntoFrames) {
  // The converted size is samples / channels * 8000 / rate; for example, 960 mono samples at 48000
  // Hz give 960 / 6 = 160, which is eight frames. The last case, 30 samples making one frame,
  // shows that kFrameSamples is 20.
  const ConversionCase cases[] = {
      {16000, 1, 320, 160},  // halved
      {48000, 1, 960, 160},  // divided by 6
      {12000, 1, 240, 160},  // doubled to 24000 first, then divided by 3
      {8000, 2, 320, 160},   // mixed down
      {8000, 1, 30, 30},     // one frame; the last 10 samples are lost
  };
  for (const auto& c : cases) {
    JitterBuffer buffer(10);
    auto packet = core::NewPcmPacket(std::vector<std::int16_t>(c.samples, 100), c.channels, c.rate);
    // The push rewrites the packet object itself, so its rate, channel count and data are checked
    // on the same pointer afterwards.
    ASSERT_FALSE(buffer.PushPacket(packet)) << c.rate;
    EXPECT_EQ(packet->GetSampleRate(), 8000) << c.rate;
    EXPECT_EQ(packet->GetChannelsNum(), 1) << c.rate;
    EXPECT_EQ(packet->GetData().size(), c.convertedSamples) << c.rate;
    EXPECT_EQ(buffer.Size(), c.convertedSamples / JitterBuffer::kFrameSamples) << c.rate;
  }
}

TEST(JitterBufferTest, TwelveKilohertzKeepsASteadySignalSteadyToThePacketsEnd) {
  // Doubling gives the packet's last position no neighbour inside it; were it zero, every
  // packet's last sample would dip (a 50 Hz artefact for 20 ms packets).
  JitterBuffer buffer(10);
  auto packet = core::NewPcmPacket(std::vector<std::int16_t>(240, 3000), 1, 12000);
  ASSERT_FALSE(buffer.PushPacket(packet));
  EXPECT_EQ(packet->GetData(), std::vector<std::int16_t>(160, 3000));
}

TEST(JitterBufferTest, AveragesWhenItConverts) {
  JitterBuffer buffer(10);
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 20; ++i) {
    stereo.push_back(100);
    stereo.push_back(-50);
  }
  // Twenty stereo pairs of 100 and -50 become twenty mono samples of (100 - 50) / 2 = 25. That is
  // exactly one frame, which a 2.5 ms pop returns.
  ASSERT_FALSE(buffer.PushPacket(core::NewPcmPacket(stereo, 2, 8000)));
  auto frame = buffer.PopPacket(2500us);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetData(), std::vector<std::int16_t>(20, 25));
}

TEST(JitterBufferTest, UnsupportedPacketsFailAndAddNothing) {
  struct Case {
    int rate;
    int channels;
    const char* error;
  };
  // Neither 11025 nor 44100 reaches 8000 by the halving, dividing or doubling the supported cases
  // use, and rate 0 is refused with the same message. A zero channel count fails at the mono step
  // instead.
  const Case cases[] = {
      {11025, 1, "Failed to resample PCM packet: Not supported downsampling from 11025 to 8000"},
      {44100, 1, "Failed to resample PCM packet: Not supported downsampling from 44100 to 8000"},
      {0, 1, "Failed to resample PCM packet: Not supported downsampling from 0 to 8000"},
      // Doubling would overflow the rate.
      {1507449500, 1,
       "Failed to resample PCM packet: Not supported downsampling from 1507449500 to 8000"},
      {8000, 0, "Failed to convert PCM packet to mono: Invalid audio packet"},
  };
  for (const auto& c : cases) {
    JitterBuffer buffer(10);
    auto packet = core::NewPcmPacket(std::vector<std::int16_t>(960, 1), c.channels, c.rate);
    EXPECT_EQ(buffer.PushPacket(packet).message(), c.error);
    // Every refused push leaves Size at 0, so a failing push never adds a partial packet.
    EXPECT_EQ(buffer.Size(), 0u);
  }
}

TEST(JitterBufferTest, MarkerOnEmptyBufferIsIgnored) {
  JitterBuffer buffer(10);
  EXPECT_FALSE(buffer.PushPacket(nullptr));
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_FALSE(buffer.ContainsLastFrame());
}

TEST(JitterBufferTest, MarkerIsAppendedBehindAnotherMarker) {
  JitterBuffer buffer(10);
  ASSERT_FALSE(buffer.PushPacket(Frames(1)));
  ASSERT_FALSE(buffer.PushPacket(nullptr));
  // The first marker counts because a frame precedes it, and a second marker is still appended.
  // Size counts markers as well as frames: one frame plus two markers gives 3.
  ASSERT_FALSE(buffer.PushPacket(nullptr));
  EXPECT_EQ(buffer.Size(), 3u);
  EXPECT_TRUE(buffer.ContainsLastFrame());
}

TEST(JitterBufferTest, PopStopsAtTheMarkerAndDiscardsWhatItTook) {
  JitterBuffer buffer(10);
  ASSERT_FALSE(buffer.PushPacket(Frames(50)));
  ASSERT_FALSE(buffer.PushPacket(nullptr));
  // 100 ms is 800 samples, which is 40 frames of 20, so the first pop takes frames 0 to 39 of the
  // 50 pushed.
  auto first = buffer.PopPacket(100ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetData().size(), 800u);
  EXPECT_EQ(first->GetSampleRate(), 8000);
  EXPECT_EQ(first->GetChannelsNum(), 1);
  EXPECT_EQ(first->GetData().front(), 0);
  EXPECT_EQ(first->GetData().back(), 39);
  // The ten frames left before the marker cannot fill another 40-frame pop. The pop returns
  // nothing, yet it drains those frames and the marker, leaving Size at 0.
  EXPECT_FALSE(buffer.PopPacket(100ms));
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(JitterBufferTest, PopOnTooFewFramesGivesNothing) {
  JitterBuffer buffer(10);
  ASSERT_FALSE(buffer.PushPacket(Frames(7)));
  // 20 ms needs 8 frames but only 7 are buffered, and asking again gives the same empty answer.
  EXPECT_FALSE(buffer.PopPacket(20ms));
  EXPECT_FALSE(buffer.PopPacket(20ms));
}

TEST(JitterBufferTest, StarvingCountsFramesUnlessTheMessageHasEnded) {
  JitterBuffer buffer(10);
  // Starving means fewer frames than the duration needs: 39 frames fall short of the 40 needed for
  // 100 ms but exceed the 8 needed for 20 ms. Once a marker is buffered, the buffer is no longer
  // starving whatever the count.
  EXPECT_TRUE(buffer.IsStarving(100ms));
  ASSERT_FALSE(buffer.PushPacket(Frames(39)));
  EXPECT_TRUE(buffer.IsStarving(100ms));
  EXPECT_FALSE(buffer.IsStarving(20ms));
  ASSERT_FALSE(buffer.PushPacket(nullptr));
  EXPECT_FALSE(buffer.IsStarving(100ms));
  buffer.Reset();
  ASSERT_FALSE(buffer.PushPacket(Frames(40)));
  EXPECT_FALSE(buffer.IsStarving(100ms));
}

TEST(JitterBufferTest, FullAtTheConfiguredSize) {
  // Capacity is 40 frames (100 ms) per unit of size, so size 1 is full at 40 frames and size 10
  // holds 400.
  JitterBuffer buffer(1);
  ASSERT_FALSE(buffer.PushPacket(Frames(39)));
  EXPECT_FALSE(buffer.IsFull());
  ASSERT_FALSE(buffer.PushPacket(Frames(1)));
  EXPECT_TRUE(buffer.IsFull());
  EXPECT_EQ(JitterBuffer(10).FramesCapacity(), 400);
}

TEST(JitterBufferTest, HardLimitDropsTheOldestFrames) {
  JitterBuffer buffer(10);
  // Sixteen pushes add frames 0 to 15000, which is one more than the 15000-frame limit, so the
  // oldest frame (value 0) is dropped.
  for (int i = 0; i < 15001; i += 1000) {
    ASSERT_FALSE(buffer.PushPacket(Frames(std::min(1000, 15001 - i), i)));
  }
  EXPECT_EQ(buffer.Size(), 15000u);
  auto front = buffer.PopPacket(2500us);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->GetData().front(), 1);  // frame 0 is gone
}

TEST(JitterBufferTest, SizeAbove375CanNeverBeFull) {
  // 375 units of 40 frames reach the 15000-frame limit exactly. Size 376 would need 15040 frames,
  // but the buffer is cut back to 15000 first, so it never reports full.
  for (int size : {376, std::numeric_limits<int>::max()}) {
    JitterBuffer buffer(size);
    ASSERT_FALSE(buffer.PushPacket(Frames(16000)));
    EXPECT_EQ(buffer.Size(), 15000u);
    EXPECT_FALSE(buffer.IsFull()) << size;
  }
}

TEST(JitterBufferTest, KeepsOrderAcrossTheRingsWrapAndGrowth) {
  JitterBuffer buffer(10);
  int pushed = 0;
  int popped = 0;
  // Alternate pushes and pops so the front wanders around the ring while it grows.
  for (int round = 0; round < 40; ++round) {
    // n grows from 7 to 124 while only n / 2 frames are popped each round, so the buffer keeps
    // growing while its front moves.
    const int n = 7 + round * 3;
    ASSERT_FALSE(buffer.PushPacket(Frames(n, pushed)));
    pushed += n;
    for (int i = 0; i < n / 2; ++i) {
      auto frame = buffer.PopPacket(2500us);
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->GetData().front(), popped++);
    }
  }
  // The rest is drained with 2.5 ms pops, one frame each. popped must then equal the 2620 frames
  // pushed over the 40 rounds.
  while (auto frame = buffer.PopPacket(2500us)) {
    ASSERT_EQ(frame->GetData().front(), popped++);
  }
  EXPECT_EQ(popped, pushed);
}

TEST(JitterBufferTest, ResetEmptiesTheBuffer) {
  JitterBuffer buffer(10);
  ASSERT_FALSE(buffer.PushPacket(Frames(5000)));
  ASSERT_FALSE(buffer.PushPacket(nullptr));
  // Reset clears both the 5000 frames and the marker, so a fresh 8-frame push (values 3 to 10)
  // pops as an ordinary 20 ms packet.
  buffer.Reset();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_FALSE(buffer.ContainsLastFrame());
  ASSERT_FALSE(buffer.PushPacket(Frames(8, 3)));
  auto packet = buffer.PopPacket(20ms);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->GetData().front(), 3);
}

}  // namespace
}  // namespace bridge::jps
