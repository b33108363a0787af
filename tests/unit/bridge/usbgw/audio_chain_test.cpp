/*
 * Tests the audio chain that carries recorded packets from its source through generated processing
 * elements to an outgoing channel, and the destination element that feeds that channel. The
 * fixture connects a chain built from a gateway configuration, pushes recordings into the chain's
 * source and blocks on the outgoing channel for each result, while error reports collect in a
 * five-slot channel. The cases cover conversion to 8000 Hz mono with a carrier line, the VOX
 * deciding first without one, drop reports when the source overflows before Connect, and Terminate
 * stopping and unlinking each element once.
 */
#include "bridge/usbgw/audio_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/channel.h"
#include "bridge/usbgw/recording_framer.h"
#include "unit/bridge/usbgw/test_support.h"

namespace bridge::usbgw {
namespace {

using testing::CapturedLog;
using testing::IsEndMarker;
using testing::PacketSink;
using testing::Tone;

// Short timings: the source is polled every millisecond and an error report waits at most 10 ms
// for room, so tests with a full error channel still finish quickly.
AudioTiming fastTiming() {
  AudioTiming timing;
  timing.sourcePollPeriod = std::chrono::milliseconds(1);
  timing.errorReportWait = std::chrono::milliseconds(10);
  return timing;
}

// The first function always returns the same millisecond count and the second ignores its
// argument, so VOX timing here follows the packets alone and never the wall clock.
VoxClock stillClock() {
  return VoxClock{[] { return std::int64_t{1'700'000'000'000}; }, [](auto) {}};
}

class AudioChainTest : public ::testing::Test {
 protected:
  // Connects the elements a connector with this configuration gets.
  void connect(const config::USBGatewayConfig& config) {
    // The elements come from the generator a connector uses, so each test runs the configured
    // chain; their reports go to chain.Errors().
    chain.Connect(
        GenerateAudioProcessingChain(config, log.Logger(), chain.Errors(), nullptr, stillClock()),
        outgoing, nullptr);
  }

  // Samples are mono at the given rate, 44100 Hz by default; a refused push fails the test at
  // once.
  void record(std::span<const std::int16_t> samples, int rate = 44100) {
    ASSERT_TRUE(chain.Source().TryPush(samples, 1, rate));
  }

  // Blocks until a packet arrives; the dereference assumes the channel is still open.
  core::PcmPacketPtr next() { return *outgoing->Recv(); }

  CapturedLog log;
  base::ChannelPtr<core::LastError> errors = base::MakeChannel<core::LastError>(5);
  // 250 slots, enough for the 250 packets the drop test reads.
  base::ChannelPtr<core::PcmPacketPtr> outgoing = base::MakeChannel<core::PcmPacketPtr>(250);
  AudioChain chain{errors, fastTiming()};
};

TEST_F(AudioChainTest, WithACarrierLineRecordedPacketsLeaveAt8000HzMono) {
  config::USBGatewayConfig config;
  config.rx_serial_port = true;
  connect(config);
  // An empty recording comes out first as the start packet: no data, one channel.
  record({});
  // 882 samples at 44100 Hz are 20 ms, which at 8000 Hz is 882 * 8000 / 44100 = 160 samples,
  // within two for the filter.
  record(Tone(1000, 44100, 0.5, 882));
  record(std::vector<std::int16_t>(160, 7), 8000);
  auto start = next();
  EXPECT_TRUE(start->GetData().empty());
  EXPECT_EQ(start->GetChannelsNum(), 1);
  auto converted = next();
  EXPECT_EQ(converted->GetSampleRate(), 8000);
  EXPECT_EQ(converted->GetChannelsNum(), 1);
  EXPECT_NEAR(static_cast<double>(converted->GetData().size()), 160, 2);
  EXPECT_EQ(next()->GetData(), std::vector<std::int16_t>(160, 7)) << "already at 8000 Hz";
}

TEST_F(AudioChainTest, WithoutACarrierLineTheVoxDecidesFirst) {
  config::USBGatewayConfig config;
  config.activation_db = -36;
  config.deactivation_db = -38;
  connect(config);  // trigger and relaxation times of 0: the VOX follows each packet at once
  record(std::vector<std::int16_t>(882, 0));
  record(Tone(1000, 44100, 0.5, 882));
  record(std::vector<std::int16_t>(882, 0));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(next()->GetSampleRate(), 8000) << "pre-roll, the voice, the closing packet";
  // After the closing silent packet the VOX ends the message with an end marker.
  EXPECT_TRUE(IsEndMarker(*next()));
  EXPECT_EQ(log.Count("VOX activate!"), 1);
}

TEST_F(AudioChainTest, DroppedRecordedPacketsAreReportedWithoutHoldingUpTheChain) {
  // The framer pushes the long tone into the source as frames before the chain is connected, so
  // the source overflows with nobody draining it.
  RecordingFramer framer(chain.Source());
  // The start packet and 249 frames fill the source; 7 more frames are dropped.
  framer.Take(Tone(440, 44100, 0.1, 882 * 256));
  config::USBGatewayConfig config;
  config.rx_serial_port = true;
  connect(config);
  // Reading every queued packet lets the chain run while the drops are reported.
  for (int i = 0; i < 250; ++i)
    next();
  std::vector<core::LastError> reports;
  // Five reports fill the error channel; each drop is code 4008 with no underlying error attached.
  while (reports.size() < 5)
    reports.push_back(*errors->Recv());
  for (const auto& report : reports) {
    EXPECT_EQ(report.Code, 4008);
    EXPECT_FALSE(report.Err);
  }
}

TEST_F(AudioChainTest, TerminateStopsAndUnlinksEveryElementAndSkipsMissingOnes) {
  auto first = std::make_unique<PacketSink>();
  auto second = std::make_unique<PacketSink>();
  PacketSink* a = first.get();
  PacketSink* b = second.get();
  AudioProcessors elements;
  elements.push_back(std::move(first));
  // A null element in the middle, which Connect and Terminate must both skip.
  elements.push_back(nullptr);
  elements.push_back(std::move(second));
  chain.Connect(std::move(elements), outgoing, nullptr);
  // The null is skipped: a links straight to b.
  ASSERT_EQ(a->nextSet, std::vector<IAudioProcessor*>{b});
  ASSERT_EQ(b->nextSet.size(), 1u) << "linked to the destination";
  record(std::vector<std::int16_t>(882, 1));
  chain.Terminate();
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
  // Terminate leaves each element's last link null, detaching it from the chain.
  EXPECT_EQ(a->nextSet.back(), nullptr);
  EXPECT_EQ(b->nextSet.back(), nullptr);
  chain.Terminate();
  EXPECT_EQ(a->stops, 1) << "terminating twice stops once";
}

// With a one-slot queue, the callback gets true for each push that finds the queue full and false
// once, on the first push that succeeds after drops.
TEST(AudioDestination, ReportsEveryDropAndOnceTheRecovery) {
  auto queue = base::MakeChannel<core::PcmPacketPtr>(1);
  std::vector<bool> calls;
  AudioDestination destination(queue, [&calls](bool dropped) { calls.push_back(dropped); });
  auto packet = core::NewPcmPacket({1}, 1, 8000);
  // The first push fills the queue and calls nothing back.
  destination.PushPacket(packet);
  EXPECT_TRUE(calls.empty());
  for (int i = 0; i < 10; ++i)
    destination.PushPacket(packet);
  EXPECT_EQ(calls, std::vector<bool>(10, true));
  queue->TryRecv();
  destination.PushPacket(packet);
  queue->TryRecv();
  // A second success in a row reports no further recovery.
  destination.PushPacket(packet);
  std::vector<bool> expected(10, true);
  expected.push_back(false);
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace bridge::usbgw
