/*
 * Checks RecordingFramer, which cuts delivered samples into 882-sample frames and pushes each
 * frame onto a SampleRing as a 44100 Hz block. Its first delivery queues an empty one-channel
 * start block. Samples short of a frame wait for the next Take. A frame that finds the ring full
 * is dropped and counted on the ring.
 */
#include "bridge/usbgw/recording_framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace bridge::usbgw {
namespace {

std::vector<std::int16_t> rampOf(std::size_t count, std::int16_t from = 0) {
  std::vector<std::int16_t> v(count);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Takes every queued packet off the ring.
std::vector<SampleBlock> drain(SampleRing& ring) {
  std::vector<SampleBlock> out;
  while (SampleBlock* block = ring.ReadSlot()) {
    // Copies the block before Release hands the slot back to the producer for reuse.
    out.push_back(*block);
    ring.Release();
  }
  return out;
}

TEST(RecordingFramer, FirstDeliveryQueuesTheEmptyStartPacketThenFullFrames) {
  SampleRing ring(10, kRecordingFrameLen);
  RecordingFramer framer(ring);
  // These 500 samples stay pending until the next Take. The 382 samples after them (500 to 881)
  // complete the frame 0 to 881.
  framer.Take(rampOf(500));
  auto packets = drain(ring);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].samples.empty());
  EXPECT_EQ(packets[0].channels, 1);
  EXPECT_EQ(packets[0].sampleRate, 44100);

  framer.Take(rampOf(382, 500));
  packets = drain(ring);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].samples, rampOf(882));
  EXPECT_EQ(packets[0].sampleRate, 44100);
}

TEST(RecordingFramer, DeliveryBeyondTheFrameKeepsTheRestForTheNextFrame) {
  // Worked case 100/2000: 782 samples are pending, 100 more complete a frame, and the other 1900
  // give 2 frames (1764) and keep 136. In the 882 case the first Take is empty, yet it still
  // queues the start block, since only 2 frames follow.
  struct Case {
    std::size_t missing;  // room left in the current frame
    std::size_t delivered;
    std::size_t framesOut;
    std::size_t kept;
  };
  for (const Case& c :
       {Case{300, 1000, 1, 700}, Case{882, 2000, 2, 236}, Case{100, 2000, 3, 136}}) {
    SampleRing ring(10, kRecordingFrameLen);
    RecordingFramer framer(ring);
    framer.Take(rampOf(882 - c.missing));
    drain(ring);
    framer.Take(rampOf(c.delivered, 1000));
    auto packets = drain(ring);
    ASSERT_EQ(packets.size(), c.framesOut) << c.missing << "/" << c.delivered;
    // The kept samples complete the next frame.
    framer.Take(rampOf(882 - c.kept, 5000));
    auto next = drain(ring);
    ASSERT_EQ(next.size(), 1u) << c.missing << "/" << c.delivered;
    // The next frame begins with the first kept sample, for example 1000 + 1000 - 700 = 1300 in
    // the first case.
    EXPECT_EQ(next[0].samples.front(), static_cast<std::int16_t>(1000 + c.delivered - c.kept));
  }
}

TEST(RecordingFramer, NoSampleIsLostAcrossUnevenDeliveries) {
  SampleRing ring(40, kRecordingFrameLen);
  RecordingFramer framer(ring);
  std::vector<std::int16_t> all;
  std::int16_t next = 0;
  // The sizes add up to 8326 samples: 9 full frames (7938) and 388 left pending. The size and
  // prefix checks below expect exactly that.
  for (std::size_t size : {1u, 881u, 2000u, 3u, 5000u, 441u}) {
    auto piece = rampOf(size, next);
    next = static_cast<std::int16_t>(next + static_cast<std::int16_t>(size));
    all.insert(all.end(), piece.begin(), piece.end());
    framer.Take(piece);
  }
  std::vector<std::int16_t> framed;
  for (const auto& packet : drain(ring))
    framed.insert(framed.end(), packet.samples.begin(), packet.samples.end());
  ASSERT_EQ(framed.size(), all.size() / 882 * 882);
  EXPECT_TRUE(std::equal(framed.begin(), framed.end(), all.begin()));
}

TEST(RecordingFramer, FullQueueDropsTheFrameAndCountsIt) {
  SampleRing ring(2, kRecordingFrameLen);
  RecordingFramer framer(ring);
  framer.Take(rampOf(882 * 3));  // start packet, then three frames for two free blocks
  // Only two of the four pushes fit, so the last two frames are dropped and counted.
  EXPECT_EQ(ring.Size(), 2u);
  EXPECT_EQ(ring.TakeDropped(), 2u);
}

}  // namespace
}  // namespace bridge::usbgw
