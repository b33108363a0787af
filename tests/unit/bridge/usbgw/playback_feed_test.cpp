/*
 * Checks PlaybackFeed, which fills each device period from blocks queued on its ring. Data blocks
 * are copied across period and packet boundaries. An empty block with zero channels marks the end
 * of a message, and any gap is padded with zeros. Output starts only after SetPlaying(true), and
 * only once the device's worth of frames set by SetDeviceFrames is queued or the message has
 * ended. Completed is raised once the silence after the end has filled that many frames.
 */
#include "bridge/usbgw/playback_feed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace bridge::usbgw {
namespace {

// Consecutive values starting at from, so any lost, repeated or reordered sample changes the
// comparison.
std::vector<std::int16_t> ramp(std::int16_t from, std::size_t count) {
  std::vector<std::int16_t> v(count);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// One device period of frames x channels samples, filled with a marker value first so that
// untouched samples show.
std::vector<std::int16_t> period(PlaybackFeed& feed, std::size_t frames, int channels = 1) {
  std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels), 999);
  // OnPeriod is given a frame count, not a sample count, and writes frames times channels samples
  // into the buffer.
  feed.OnPeriod(nullptr, out.data(), frames);
  return out;
}

std::vector<std::int16_t> silence(std::size_t n) {
  return std::vector<std::int16_t>(n, 0);
}

TEST(PlaybackFeed, NotPlayingGivesSilenceAndLeavesTheQueue) {
  // The packet stays queued while the feed is not playing, so it is the first thing heard once
  // playing starts.
  PlaybackFeed feed(1, 4, 8, false);
  feed.Queue().TryPush(ramp(1, 4), 1, 8000);
  EXPECT_EQ(period(feed, 4), silence(4));
  feed.SetPlaying(true);
  EXPECT_EQ(period(feed, 4), ramp(1, 4));
}

TEST(PlaybackFeed, EmptyQueueIsSilenceAndALaterPacketPlaysFromTheNextPeriod) {
  PlaybackFeed feed(1, 4, 8, false);
  feed.SetPlaying(true);
  EXPECT_EQ(period(feed, 5), silence(5));
  // The period after the underrun plays the 3 new samples and pads the other 2 with zeros. An
  // underrun alone never raises Completed.
  feed.Queue().TryPush(ramp(10, 3), 1, 8000);
  auto expected = ramp(10, 3);
  expected.resize(5, 0);
  EXPECT_EQ(period(feed, 5), expected) << "underrun padded with silence";
  EXPECT_FALSE(feed.Completed().IsRaised());
}

TEST(PlaybackFeed, PacketsSpanPeriodsWithoutLoss) {
  PlaybackFeed feed(2, 4, 8, false);
  feed.SetPlaying(true);
  // Each packet holds 3 stereo frames and each period takes 2, so the second period ends one frame
  // into the second packet.
  feed.Queue().TryPush(ramp(0, 6), 2, 8000);
  feed.Queue().TryPush(ramp(6, 6), 2, 8000);
  EXPECT_EQ(period(feed, 2, 2), ramp(0, 4));
  EXPECT_EQ(period(feed, 2, 2), ramp(4, 4));
  EXPECT_EQ(period(feed, 2, 2), ramp(8, 4));
}

TEST(PlaybackFeed, EndInTheMiddleOfAPeriodPlaysWhatCameBeforeThenSilenceAndCompletesOnce) {
  PlaybackFeed feed(1, 8, 8, false);
  feed.SetPlaying(true);
  feed.Queue().TryPush(ramp(1, 5), 1, 8000);
  // An empty block with zero channels and zero rate is the end marker.
  feed.Queue().TryPush({}, 0, 0);
  feed.Queue().TryPush({}, 0, 0);
  auto expected = ramp(1, 5);
  expected.resize(8, 0);
  EXPECT_EQ(period(feed, 8), expected) << "the tail of the message is not cut";
  EXPECT_TRUE(feed.Completed().IsRaised());
  EXPECT_EQ(period(feed, 8), silence(8)) << "a second end marker changes nothing";
  EXPECT_TRUE(feed.Completed().IsRaised());
}

TEST(PlaybackFeed, BeginsOnceTheDevicesWorthIsQueuedOrTheMessageEnded) {
  PlaybackFeed feed(2, 8, 8, false);
  // Five device frames are needed. 6 stereo samples are only 3 frames, so that period stays
  // silent. 4 more samples make 5 frames and playback begins. Once started, the last period plays
  // the final frame (9, 10) and pads the underrun instead of waiting again.
  feed.SetDeviceFrames(5);
  feed.SetPlaying(true);
  feed.Queue().TryPush(ramp(1, 6), 2, 8000);
  EXPECT_EQ(period(feed, 2, 2), silence(4)) << "3 frames queued";
  feed.Queue().TryPush(ramp(7, 4), 2, 8000);
  EXPECT_EQ(period(feed, 2, 2), ramp(1, 4)) << "5 frames queued";
  EXPECT_EQ(period(feed, 2, 2), ramp(5, 4));
  EXPECT_EQ(period(feed, 2, 2), (std::vector<std::int16_t>{9, 10, 0, 0})) << "an underrun";

  PlaybackFeed shortMessage(1, 8, 8, false);
  // 100 frames are never queued here, but the end marker starts the 3 queued frames at once.
  shortMessage.SetDeviceFrames(100);
  shortMessage.SetPlaying(true);
  shortMessage.Queue().TryPush(ramp(1, 3), 1, 8000);
  EXPECT_EQ(period(shortMessage, 4), silence(4));
  shortMessage.Queue().TryPush({}, 0, 0);
  EXPECT_EQ(period(shortMessage, 4), (std::vector<std::int16_t>{1, 2, 3, 0}));
}

TEST(PlaybackFeed, CompletesOnceTheSilenceAfterTheEndFillsTheDevice) {
  PlaybackFeed feed(2, 8, 8, false);
  // Silent frames after the end are counted toward the 10 device frames. The first period holds 3
  // frames of data and 1 of silence, then the count goes to 5 and then 9. The final one-frame
  // period reaches 10 and completes.
  feed.SetDeviceFrames(10);
  feed.SetPlaying(true);
  feed.Queue().TryPush(ramp(1, 6), 2, 8000);
  feed.Queue().TryPush({}, 0, 0);
  auto expected = ramp(1, 6);
  expected.resize(8, 0);
  EXPECT_EQ(period(feed, 4, 2), expected);
  EXPECT_FALSE(feed.Completed().IsRaised()) << "1 frame of silence after the end";
  period(feed, 4, 2);
  EXPECT_FALSE(feed.Completed().IsRaised()) << "5 frames";
  // Data pushed after the end marker is never played.
  feed.Queue().TryPush(ramp(100, 2), 2, 8000);
  EXPECT_EQ(period(feed, 4, 2), silence(8)) << "nothing plays after the end";
  EXPECT_FALSE(feed.Completed().IsRaised()) << "9 frames";
  period(feed, 1, 2);
  EXPECT_TRUE(feed.Completed().IsRaised());
}

TEST(PlaybackFeed, BufferedCopyGivesTheDeviceTheSameBytes) {
  // Periods larger than the staging buffer go through it in several pieces.
  for (std::size_t frames : {std::size_t{7}, std::size_t{960}, std::size_t{5000}}) {
    std::vector<std::vector<std::int16_t>> outputs;
    for (bool buffered : {false, true}) {
      // Five packets of 1920 samples give 4800 stereo frames, so three 5000-frame periods also
      // compare the silence after the end. The largest value, 5000 + 1919, fits in int16. The last
      // argument switches the buffered copy on or off.
      PlaybackFeed feed(2, 16, 4000, buffered);
      feed.SetPlaying(true);
      for (int p = 0; p < 5; ++p)
        feed.Queue().TryPush(ramp(static_cast<std::int16_t>(-3000 + p * 2000), 1920), 2, 48000);
      feed.Queue().TryPush({}, 0, 0);
      std::vector<std::int16_t> all;
      for (int i = 0; i < 3; ++i) {
        auto out = period(feed, frames, 2);
        all.insert(all.end(), out.begin(), out.end());
      }
      outputs.push_back(all);
    }
    EXPECT_EQ(outputs[0], outputs[1]) << frames << " frames";
  }
}

}  // namespace
}  // namespace bridge::usbgw
