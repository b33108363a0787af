/*
 * Tests the resampler element that converts packets to a link rate of 8000 Hz mono and hands them
 * to its next element, reporting through an ErrorReport when a conversion yields nothing. The
 * fixture links the resampler to a PacketSink that keeps every packet it receives; the report
 * writes to a five-slot error channel, waits up to 20 ms for room and stops waiting once the stop
 * channel is closed. The cases check output size and format, pass-through of link-rate packets and
 * markers, when the conversion state starts over, tone frequency and level, and the report's
 * waiting rules.
 */
#include "bridge/usbgw/audio_resampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>
#include <vector>

#include "base/channel.h"
#include "unit/bridge/usbgw/test_support.h"

namespace bridge::usbgw {
namespace {

using testing::PacketSink;
using testing::Rms;
using testing::Tone;
using testing::ToneFrequency;

// A constant signal makes the filter's settling visible: a fresh state's first output sample is
// near zero, a running one's near the value.
core::PcmPacketPtr dc(std::int16_t value, std::size_t samples, int rate) {
  return core::NewPcmPacket(std::vector<std::int16_t>(samples, value), 1, rate);
}

class AudioResamplerTest : public ::testing::Test {
 protected:
  AudioResamplerTest() { resampler.SetNext(&sink); }

  base::ChannelPtr<core::LastError> errors = base::MakeChannel<core::LastError>(5);
  // Closing this channel releases any report still waiting for room.
  base::ChannelPtr<base::Unit> stop = base::MakeChannel<base::Unit>();
  // Reports go to errors and wait at most 20 ms for a free slot.
  AudioResampler resampler{8000, ErrorReport(errors, stop, std::chrono::milliseconds(20))};
  PacketSink sink;
};

TEST_F(AudioResamplerTest, TwentyMillisecondsAt44100BecomeOne8000HzMonoPacket) {
  // 882 samples at 44100 Hz are 20 ms; 882 * 8000 / 44100 = 160 output samples, within two.
  resampler.PushPacket(dc(1000, 882, 44100));
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0]->GetSampleRate(), 8000);
  EXPECT_EQ(sink.packets[0]->GetChannelsNum(), 1);
  EXPECT_NEAR(static_cast<double>(sink.packets[0]->GetData().size()), 160, 2);
}

TEST_F(AudioResamplerTest, PacketsAtTheLinkRateAndMarkersPassUnchanged) {
  // A packet already at 8000 Hz, a marker with no channels and no rate, and an empty mono packet
  // at 44100 Hz; each must reach the sink as the same pointer.
  const std::vector<core::PcmPacketPtr> unchanged = {dc(5, 160, 8000), core::NewPcmPacket({}, 0, 0),
                                                     core::NewPcmPacket({}, 1, 44100)};
  for (const auto& packet : unchanged)
    resampler.PushPacket(packet);
  ASSERT_EQ(sink.packets.size(), unchanged.size());
  for (std::size_t i = 0; i < unchanged.size(); ++i)
    EXPECT_EQ(sink.packets[i], unchanged[i]) << i;
}

// A fresh state starts from silence (the filter's delay), a running one carries on: the first
// output sample tells them apart.
TEST_F(AudioResamplerTest, MarkersAndRateChangesStartAFreshState) {
  // Clears the sink, pushes one packet and returns the first sample of the last packet that came
  // out.
  auto firstOut = [this](const core::PcmPacketPtr& packet) {
    sink.packets.clear();
    resampler.PushPacket(packet);
    return sink.packets.back()->GetData().front();
  };
  EXPECT_NEAR(firstOut(dc(10000, 882, 44100)), 0, 100) << "fresh";
  EXPECT_NEAR(firstOut(dc(10000, 882, 44100)), 10000, 100) << "running";
  // Both kinds of marker restart the state, and the packet after them carries on from it.
  for (auto marker : {core::NewPcmPacket({}, 0, 0), core::NewPcmPacket({}, 1, 44100)}) {
    resampler.PushPacket(marker);
    EXPECT_NEAR(firstOut(dc(10000, 882, 44100)), 0, 100) << "fresh after a marker";
    EXPECT_NEAR(firstOut(dc(10000, 882, 44100)), 10000, 100);
  }
  // 960 samples at 48000 Hz are also 20 ms, so again about 160 come out.
  EXPECT_NEAR(firstOut(dc(10000, 960, 48000)), 0, 100) << "fresh for a new rate";
  EXPECT_NEAR(static_cast<double>(sink.packets.back()->GetData().size()), 160, 2);
  EXPECT_NEAR(firstOut(dc(10000, 960, 48000)), 10000, 100);
}

TEST_F(AudioResamplerTest, ToneKeepsItsFrequencyAndLevel) {
  constexpr double kFrequency = 1000;
  constexpr double kPeak = 0.5;
  // Each packet starts the tone at sample offset p * 882, so 50 packets form one second of
  // unbroken tone.
  for (std::size_t p = 0; p < 50; ++p)
    resampler.PushPacket(
        core::NewPcmPacket(Tone(kFrequency, 44100, kPeak, 882, 1, p * 882), 1, 44100));
  ASSERT_EQ(sink.packets.size(), 50u);
  auto out = sink.Samples();
  // One second at 8000 Hz.
  EXPECT_NEAR(static_cast<double>(out.size()), 8000, 2);
  // Past the filter's delay (about 130 output samples).
  std::span<const std::int16_t> settled(out.data() + 400, out.size() - 400);
  EXPECT_NEAR(ToneFrequency(settled, 8000), kFrequency, 0.5);
  // A sine's RMS is its peak over the square root of two: 0.5 * 32767 / 1.414 is about 11585.
  const double inputRms = kPeak * 32767 / std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(Rms(settled) / inputRms), 0, 0.1) << "dB";
}

TEST_F(AudioResamplerTest, ConversionThatYieldsNothingDropsThePacketAndReports4009) {
  // Speex makes one output sample for roughly every 5.5 input samples.
  resampler.PushPacket(dc(100, 1, 44100));
  // On a fresh state a one-sample packet still comes out; the two-sample packet after it is the
  // one that yields nothing.
  ASSERT_EQ(sink.packets.size(), 1u);
  resampler.PushPacket(dc(100, 2, 44100));
  EXPECT_EQ(sink.packets.size(), 1u) << "dropped";
  // The error channel has room, so the report is sent without waiting.
  auto report = errors->TryRecv();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Code, 4009);
  EXPECT_FALSE(report->Err) << "nothing failed, nothing came out";
}

TEST_F(AudioResamplerTest, ReportWaitsForRoomOnlyForItsTime) {
  // Five entries fill the error channel, so the report finds no free slot.
  for (int i = 0; i < 5; ++i)
    errors->TrySend(core::LastError{1, {}, {}});
  resampler.PushPacket(dc(100, 1, 44100));
  auto started = std::chrono::steady_clock::now();
  resampler.PushPacket(dc(100, 2, 44100));  // the report finds the queue full
  // The report waited its full 20 ms, then gave up without adding an entry.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
  EXPECT_EQ(errors->Size(), 5u);
}

TEST_F(AudioResamplerTest, ReportDoesNotHoldUpAStoppingChain) {
  for (int i = 0; i < 5; ++i)
    errors->TrySend(core::LastError{1, {}, {}});
  // Were the stop ignored, the report would wait an hour for room.
  AudioResampler patient(8000, ErrorReport(errors, stop, std::chrono::hours(1)));
  patient.SetNext(&sink);
  // The stop is closed before the push, so the report returns at once instead of waiting.
  stop->Close();
  patient.PushPacket(dc(100, 1, 44100));
  patient.PushPacket(dc(100, 2, 44100));
  // Only the first packet reached the sink, and the error channel still holds just the five
  // fillers.
  EXPECT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(errors->Size(), 5u);
}

}  // namespace
}  // namespace bridge::usbgw
