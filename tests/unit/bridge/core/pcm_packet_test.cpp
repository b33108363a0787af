/*
 * Table-driven checks of PcmPacket's in-place conversions. Upsample, Downsample and ConvertToMono
 * either change samples, channel count and rate together, or return an error and leave all three
 * as they were. Each case runs one converter built by Up, Down or Mono and compares the packet
 * afterwards. The last test chains two conversions on one object.
 */
#include "bridge/core/pcm_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bridge::core {
namespace {

using Samples = std::vector<std::int16_t>;

// One row of the table; name becomes the test's suffix, so it must be unique and use only letters,
// digits or underscores.
struct ConversionCase {
  std::string name;
  Samples input;
  int channels;
  int rate;
  std::function<base::Error(PcmPacket&)> convert;
  // Expected outcome: the error text (empty for success) and the packet afterwards.
  std::string error;
  Samples output;
  int outChannels;
  int outRate;
};

class PcmConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// The packet is compared even after an error; that is how the table proves a refused conversion
// changed nothing.
TEST_P(PcmConversionTest, ConvertsInPlaceOrLeavesPacketUnchanged) {
  const ConversionCase& c = GetParam();
  PcmPacketPtr packet = NewPcmPacket(c.input, c.channels, c.rate);
  base::Error err = c.convert(*packet);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_EQ(packet->GetData(), c.output);
  EXPECT_EQ(packet->GetChannelsNum(), c.outChannels);
  EXPECT_EQ(packet->GetSampleRate(), c.outRate);
}

// Each helper fixes the target rate in a lambda so the table can hold the conversion as a
// std::function. Upsample accepts only the same rate or exactly double; anything else, including a
// lower rate, is refused.
auto Up(int target) {
  return [target](PcmPacket& p) { return p.Upsample(target); };
}
// Per the table, Downsample accepts only a nonzero target that divides the source rate and is not
// above it. It averages each block of source/target samples and drops a trailing partial block;
// fewer samples than one block is an error.
auto Down(int target) {
  return [target](PcmPacket& p) { return p.Downsample(target); };
}
// ConvertToMono averages each frame of channels samples, truncating toward zero, and drops a
// trailing partial frame: stereo {1, 2, 3, 4, 5} gives (1+2)/2 → 1 and (3+4)/2 = 3. Mono input is
// left as is. Zero or negative channels, or fewer samples than channels, give Invalid audio
// packet.
auto Mono() {
  return [](PcmPacket& p) { return p.ConvertToMono(); };
}

// At 48000 to 8000 the block is 6 samples: 6×6/6 = 6, then (-7×5 - 6)/6 = -41/6 → -6, and the
// thirteenth sample is left over.
const Samples kThirteen = {6, 6, 6, 6, 6, 6, -7, -7, -7, -7, -7, -6, 30000};

// Sums are taken wider than 16 bits, so two 32767s average to 32767 and three sum to 98301 before
// dividing by 3. Upsampled midpoints: (300-5)/2 = 147.5 → 147 and (-32768-32767)/2 → -32767.
// Upsampling interpolates the interleaved stream without regard to channels, so stereo {2, 4}
// becomes {2, 3, 4, 4} with the channel count still 2.
INSTANTIATE_TEST_SUITE_P(
    Table, PcmConversionTest,
    ::testing::Values(
        // Midpoints truncate toward zero; the position after the last sample repeats it.
        ConversionCase{"UpsampleMidpoints",
                       {100, 300, -5},
                       1,
                       8000,
                       Up(16000),
                       "",
                       {100, 200, 300, 147, -5, -5},
                       1,
                       16000},
        ConversionCase{"UpsampleNoOverflow",
                       {32767, 32767},
                       1,
                       8000,
                       Up(16000),
                       "",
                       {32767, 32767, 32767, 32767},
                       1,
                       16000},
        ConversionCase{"UpsampleNegativeExtremes",
                       {-32768, -32767},
                       1,
                       8000,
                       Up(16000),
                       "",
                       {-32768, -32767, -32767, -32767},
                       1,
                       16000},
        ConversionCase{"UpsampleEmpty", {}, 1, 8000, Up(16000), "", {}, 1, 16000},
        ConversionCase{
            "UpsampleKeepsChannelCount", {2, 4}, 2, 8000, Up(16000), "", {2, 3, 4, 4}, 2, 16000},
        ConversionCase{"UpsampleOneSample", {-9}, 1, 12000, Up(24000), "", {-9, -9}, 1, 24000},
        ConversionCase{"UpsampleSameRate", {1, 2, 3}, 1, 8000, Up(8000), "", {1, 2, 3}, 1, 8000},
        ConversionCase{"UpsampleTriple",
                       {1, 2, 3},
                       1,
                       8000,
                       Up(24000),
                       "Not supported upsampling from 8000 to 24000",
                       {1, 2, 3},
                       1,
                       8000},
        ConversionCase{"UpsampleDown",
                       {1, 2, 3},
                       1,
                       8000,
                       Up(4000),
                       "Not supported upsampling from 8000 to 4000",
                       {1, 2, 3},
                       1,
                       8000},
        ConversionCase{"DownsampleSameRate", {1, 2}, 1, 16000, Down(16000), "", {1, 2}, 1, 16000},
        ConversionCase{"DownsampleNotMultiple",
                       {1, 2, 3},
                       1,
                       16000,
                       Down(6000),
                       "Not supported downsampling from 16000 to 6000",
                       {1, 2, 3},
                       1,
                       16000},
        ConversionCase{"DownsampleUp",
                       {1, 2, 3},
                       1,
                       8000,
                       Down(16000),
                       "Not supported downsampling from 8000 to 16000",
                       {1, 2, 3},
                       1,
                       8000},
        ConversionCase{"DownsampleToZero",
                       {1, 2, 3},
                       1,
                       8000,
                       Down(0),
                       "Not supported downsampling from 8000 to 0",
                       {1, 2, 3},
                       1,
                       8000},
        // Block means truncate toward zero; the thirteenth sample is dropped.
        ConversionCase{
            "DownsampleDropsPartialBlock", kThirteen, 1, 48000, Down(8000), "", {6, -6}, 1, 8000},
        ConversionCase{
            "DownsampleWideSum", {32767, 32767, 32767}, 1, 24000, Down(8000), "", {32767}, 1, 8000},
        ConversionCase{"DownsampleTooFew",
                       {1, 2, 3, 4, 5},
                       1,
                       48000,
                       Down(8000),
                       "Too few samples in a packet",
                       {1, 2, 3, 4, 5},
                       1,
                       48000},
        ConversionCase{
            "MonoDropsPartialFrame", {1, 2, 3, 4, 5}, 2, 8000, Mono(), "", {1, 3}, 1, 8000},
        ConversionCase{"MonoTruncatesTowardZero", {-1, 0}, 2, 8000, Mono(), "", {0}, 1, 8000},
        ConversionCase{"MonoExtremes",
                       {-32768, -32768, 32767, 32767},
                       2,
                       8000,
                       Mono(),
                       "",
                       {-32768, 32767},
                       1,
                       8000},
        ConversionCase{"MonoAlreadyMono", {1, 2, 3}, 1, 8000, Mono(), "", {1, 2, 3}, 1, 8000},
        ConversionCase{
            "MonoZeroChannels", {1, 2}, 0, 8000, Mono(), "Invalid audio packet", {1, 2}, 0, 8000},
        ConversionCase{"MonoNegativeChannels",
                       {1, 2},
                       -2,
                       8000,
                       Mono(),
                       "Invalid audio packet",
                       {1, 2},
                       -2,
                       8000},
        ConversionCase{
            "MonoTooFewSamples", {1, 2}, 3, 8000, Mono(), "Invalid audio packet", {1, 2}, 3, 8000}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

// Mono first gives {15, 35, 55, 75} at 16 kHz. Factor-2 downsampling then gives (15+35)/2 = 25 and
// (55+75)/2 = 65. The pointer check shows that both steps change the same object.
TEST(PcmPacketTest, ConversionsChainOnTheSameObject) {
  // A stereo 16 kHz packet brought to 8 kHz mono the way a JPS destination does it.
  PcmPacketPtr packet = NewPcmPacket({10, 20, 30, 40, 50, 60, 70, 80}, 2, 16000);
  const PcmPacket* before = packet.get();
  ASSERT_FALSE(packet->ConvertToMono());
  ASSERT_FALSE(packet->Downsample(8000));
  EXPECT_EQ(packet.get(), before);
  EXPECT_THAT(packet->GetData(), ::testing::ElementsAre(25, 65));
  EXPECT_EQ(packet->GetChannelsNum(), 1);
  EXPECT_EQ(packet->GetSampleRate(), 8000);
}

}  // namespace
}  // namespace bridge::core
