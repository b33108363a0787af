/*
 * Tests the VOX stage, which forwards recorded packets only while a voice message is open. It
 * follows an envelope of the samples using rise and fall coefficients from the trigger and
 * relaxation times. It opens above the activation level, first forwarding the buffered pre-roll,
 * and closes below the deactivation level with the closing packet and an end marker; a pause then
 * holds back new activations. An energy detector can close a fresh message on a click. The fixture
 * drives a manual clock moved 20 ms per packet, records pauses instead of sleeping and collects
 * output in a PacketSink.
 */
#include "bridge/usbgw/vox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/channel.h"
#include "unit/bridge/usbgw/test_support.h"

namespace bridge::usbgw {
namespace {

using testing::CapturedLog;
using testing::IsEndMarker;
using testing::PacketSink;

// The casts narrow to the config's field widths, so each test value must fit an 8-bit dB or 16-bit
// millisecond field.
config::USBGatewayConfig voxConfig(int activationDb = -36, int deactivationDb = -38,
                                   int triggerMs = 200, int relaxationMs = 700,
                                   int pauseMs = 1000) {
  config::USBGatewayConfig config;
  config.activation_db = static_cast<std::int8_t>(activationDb);
  config.deactivation_db = static_cast<std::int8_t>(deactivationDb);
  config.trigger_time = static_cast<std::uint16_t>(triggerMs);
  config.relaxation_time = static_cast<std::uint16_t>(relaxationMs);
  config.pause_time = static_cast<std::uint16_t>(pauseMs);
  return config;
}

// A recorded 20 ms packet whose samples all have the size amplitude (a square wave): the
// envelope moves towards amplitude, the energy is amplitude squared.
core::PcmPacketPtr square(std::int16_t amplitude) {
  // 882 samples are 20 ms at 44100 Hz, matching the clock step in push.
  std::vector<std::int16_t> samples(882);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
  return core::NewPcmPacket(std::move(samples), 1, 44100);
}

core::PcmPacketPtr quiet() {
  return core::NewPcmPacket(std::vector<std::int16_t>(882, 0), 1, 44100);
}

// A quiet packet with a few full-scale clicks: much energy, hardly any envelope.
core::PcmPacketPtr spikes(int count) {
  std::vector<std::int16_t> samples(882, 0);
  // Clicks fall every 100 samples, so count can be at most 9 within 882 samples.
  for (int i = 0; i < count; ++i)
    samples[static_cast<std::size_t>(i) * 100] = 32767;
  return core::NewPcmPacket(std::move(samples), 1, 44100);
}

// A VOX on a manual clock that moves 20 ms with every packet; pauses are only counted.
class VoxTest : public ::testing::Test {
 protected:
  // Only the VOX is recreated; log, sink, clock and pause list are shared. Tests that call make
  // twice clear sink.packets themselves, and log counts add up across both calls.
  void make(const config::USBGatewayConfig& config, base::ChannelPtr<double> levels = nullptr) {
    vox = CreateVox(config, log.Logger(), std::move(levels),
                    VoxClock{[this] { return now; },
                             [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }});
    vox->SetNext(&sink);
  }

  void push(const core::PcmPacketPtr& packet, int times = 1) {
    for (int i = 0; i < times; ++i) {
      vox->PushPacket(packet);
      // The clock moves after the push, so the VOX sees each packet at its start time.
      now += 20;
    }
  }

  // Pushes quiet packets until the open message closes; false if it does not within limit.
  bool pushQuietUntilClosed(int limit = 1000) {
    for (int i = 0; i < limit && vox->IsActivated(); ++i)
      push(quiet());
    return !vox->IsActivated();
  }

  int endMarkers() const {
    int n = 0;
    for (const auto& p : sink.packets)
      n += IsEndMarker(*p) ? 1 : 0;
    return n;
  }

  std::int64_t now = 1'700'000'000'000;
  std::vector<std::chrono::milliseconds> pauses;
  CapturedLog log;
  PacketSink sink;
  std::unique_ptr<Vox> vox;
};

TEST_F(VoxTest, ThresholdsAndCoefficientsFollowTheSettings) {
  struct Case {
    int act, deact;
    double tu, td;
  };
  // The 0 dB case shows the reference amplitude 23166.98; each threshold is that amplitude times
  // 10^(dB/20), so -36 dB gives 367.17. A deactivation level above the activation level (-30 over
  // -36) is lowered to the activation threshold.
  for (const Case& c : {Case{-36, -38, 367.17, 291.65}, Case{-36, -30, 367.17, 367.17},
                        Case{0, -80, 23166.98, 2.32}}) {
    make(voxConfig(c.act, c.deact));
    vox->Configure(44100);
    EXPECT_NEAR(vox->ActivationLevel(), c.tu, 0.01) << c.act << "/" << c.deact;
    EXPECT_NEAR(vox->DeactivationLevel(), c.td, 0.01) << c.act << "/" << c.deact;
  }
  // Coefficients are 1000 / (time in ms × rate): a 200 ms trigger at 44100 Hz gives 0.00011338 per
  // sample.
  EXPECT_NEAR(vox->RiseCoefficient(), 1000.0 / (200 * 44100), 1e-12);
  EXPECT_NEAR(vox->RiseCoefficient(), 0.00011338, 1e-8);
  EXPECT_NEAR(vox->FallCoefficient(), 1000.0 / (44100 * 700), 1e-12);
}

TEST_F(VoxTest, DefaultsHoldUntilTheFirstPacketAndRateZeroChangesNothing) {
  make(voxConfig());
  vox->Configure(0);
  // These starting values stay until a packet's rate reconfigures the VOX; a rate of 0 does not
  // replace them.
  EXPECT_EQ(vox->ActivationLevel(), 1100);
  EXPECT_EQ(vox->DeactivationLevel(), 800);
  EXPECT_EQ(vox->RiseCoefficient(), 0.000625);
  EXPECT_EQ(vox->FallCoefficient(), 0.00003);
}

TEST_F(VoxTest, EnergyDetectorWorksOnlyForActivationFrom40To30dB) {
  for (auto [db, on] :
       {std::pair{-41, false}, {-40, true}, {-35, true}, {-30, true}, {-29, false}}) {
    make(voxConfig(db, -80));
    EXPECT_EQ(vox->EnergyCheckEnabled(), on) << db;
  }
}

TEST_F(VoxTest, ZeroTriggerAndRelaxationTimesFollowTheSignalWithoutSmoothing) {
  make(voxConfig(-36, -38, 0, 0));
  push(square(10000));
  // With zero times both coefficients are 1. The envelope jumps to the square's amplitude in one
  // packet, falls to 0 with the next quiet one, and no division by zero occurs.
  EXPECT_EQ(vox->RiseCoefficient(), 1.0);
  EXPECT_EQ(vox->FallCoefficient(), 1.0);
  EXPECT_TRUE(vox->IsActivated());
  EXPECT_EQ(vox->Envelope(), 10000);
  push(quiet());
  EXPECT_FALSE(vox->IsActivated());
  EXPECT_EQ(vox->Envelope(), 0);
  EXPECT_TRUE(std::isfinite(vox->Envelope()));
  EXPECT_EQ(endMarkers(), 1);
}

// The 200 ms trigger time is 10 packets. With one more packet, 11 packets and 220 ms stay buffered
// after 50 quiet ones, and nothing is forwarded while closed.
TEST_F(VoxTest, IdleDetectorKeepsAtMostTheTriggerTimePlusOnePacket) {
  make(voxConfig());
  push(quiet(), 50);
  EXPECT_FALSE(vox->IsActivated());
  EXPECT_EQ(vox->BufferedMs(), 220);
  EXPECT_EQ(vox->BufferedPackets(), 11u);
  EXPECT_TRUE(sink.packets.empty());
}

TEST_F(VoxTest, ActivationSendsThePrerollAheadWithShortPausesThenThePacket) {
  make(voxConfig());
  std::vector<core::PcmPacketPtr> preroll;
  for (int i = 0; i < 11; ++i) {
    preroll.push_back(quiet());
    push(preroll.back());
  }
  auto voice = square(10000);
  push(voice);
  ASSERT_TRUE(vox->IsActivated());
  ASSERT_EQ(sink.packets.size(), 12u);
  for (std::size_t i = 0; i < preroll.size(); ++i)
    EXPECT_EQ(sink.packets[i], preroll[i]) << "oldest first";
  EXPECT_EQ(sink.packets.back(), voice);
  // Eleven pre-roll packets bring eleven 2 ms pauses, recorded by the fixture instead of slept.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(11, std::chrono::milliseconds(2)));
  EXPECT_EQ(log.Count("VOX activate! {act=367.2,X="), 1);
  EXPECT_EQ(log.Count("will push forward: 11 packets / 220ms of audio"), 1);
  EXPECT_EQ(vox->BufferedPackets(), 0u);
}

TEST_F(VoxTest, DeactivationForwardsTheClosingPacketThenAnEndMarkerAndKeepsItForTheNext) {
  make(voxConfig(-36, -38, 200, 100));
  push(square(10000), 10);
  ASSERT_TRUE(vox->IsActivated());
  ASSERT_TRUE(pushQuietUntilClosed());
  ASSERT_GE(sink.packets.size(), 2u);
  // The closing packet is the last one before the end marker.
  auto closing = sink.packets[sink.packets.size() - 2];
  EXPECT_TRUE(IsEndMarker(*sink.packets.back()));
  EXPECT_FALSE(IsEndMarker(*closing));
  EXPECT_EQ(vox->BufferedPackets(), 1u) << "the closing packet opens the next pre-roll";
  EXPECT_EQ(log.Count("VOX deactivate: "), 1);
  EXPECT_EQ(log.Count("VOX deactivate finished, push terminate packet"), 1);
  EXPECT_EQ(endMarkers(), 1);
}

TEST_F(VoxTest, VoiceDuringThePauseWaitsKeepsTheWaitInThePrerollAndOpensWhenThePauseEnds) {
  make(voxConfig(-36, -38, 200, 100, 1000));
  push(square(10000), 10);
  ASSERT_TRUE(pushQuietUntilClosed());
  // push moved the clock past the closing packet, so that packet's time is now minus 20.
  const std::int64_t closedAt = now - 20;
  push(quiet(), 14);
  ASSERT_EQ(now, closedAt + 300) << "the voice comes back 300 ms after the deactivation";
  push(square(10000));
  EXPECT_FALSE(vox->IsActivated());
  // The wait named in the log is the 1000 ms pause less the 300 ms since closing.
  EXPECT_EQ(log.Count("Skip vox activation, need to wait 700ms after the previous deactivation"),
            1);
  while (now <= closedAt + 1000) {  // the voice has stopped; the pause runs out
    push(quiet());
    ASSERT_FALSE(vox->IsActivated());
    // While the VOX is held, the buffer may grow to trigger time plus pause plus one packet: 200 +
    // 1000 + 20 ms.
    ASSERT_LE(vox->BufferedMs(), 200 + 1000 + 20);
  }
  ASSERT_LT(vox->Envelope(), vox->ActivationLevel());
  const auto buffered = vox->BufferedPackets();
  EXPECT_GT(buffered, 11u) << "the pre-roll kept the wait as well";
  push(quiet());
  EXPECT_TRUE(vox->IsActivated()) << "opens once the pause is over, though quiet by now";
  // Opening forwards the whole buffer, the wait included, at 20 ms per packet.
  EXPECT_EQ(log.Count(fmt::format("will push forward: {} packets / {}ms of audio", buffered,
                                  buffered * 20)),
            1);
  EXPECT_EQ(log.Count("Skip vox activation"), 1);
}

TEST_F(VoxTest, AnIdleDetectorNeverHoldsMoreThanItsLimitPlusOnePacket) {
  make(voxConfig(-36, -38, 200, 100, 1000));
  push(square(10000), 5);
  ASSERT_TRUE(pushQuietUntilClosed());
  push(square(10000));  // during the pause: the limit grows by the pause
  for (int i = 0; i < 200 && !vox->IsActivated(); ++i) {
    EXPECT_LE(vox->BufferedMs(), 1200 + 20);
    push(square(10000));
  }
}

TEST_F(VoxTest, ClickClosesTheNewMessageAtOnceAndStartsThePause) {
  make(voxConfig(-36, -38, 200, 700, 1000));
  push(quiet(), 20);
  push(square(10000), 2);
  ASSERT_TRUE(vox->IsActivated());
  // Two quiet packets after two loud ones are not enough for the 700 ms relaxation to close the
  // message, so the close comes from the energy detector.
  push(quiet(), 2);
  EXPECT_FALSE(vox->IsActivated());
  EXPECT_EQ(log.Count("Energy detector will terminate active message"), 1);
  EXPECT_EQ(endMarkers(), 1);
  push(square(10000));
  EXPECT_EQ(log.Count("Skip vox activation, need to wait"), 1) << "the pause runs";

  // Without the energy detector the same click keeps the message open.
  sink.packets.clear();
  // -41 dB lies outside the energy detector's range, so the detector is off here.
  make(voxConfig(-41, -41, 200, 700, 1000));
  push(quiet(), 20);
  push(square(10000), 2);
  push(quiet(), 2);
  EXPECT_TRUE(vox->IsActivated());
}

// The history moves by 48 slots, so an energy is forgotten after 49 packets, though the sum
// reaches over 50 slots.
TEST_F(VoxTest, EnergyDetectorForgetsAnEnergyAfter49Packets) {
  // With 45 quiet packets between the spikes and the click, the spike energy still counts and the
  // message stays open. With 46, that energy has left the history and the click closes the
  // message.
  for (auto [quietBetween, closed] : {std::pair{45, false}, {46, true}}) {
    make(voxConfig(-40, -45, 200, 700));
    push(spikes(8));  // energy above the click's; envelope far below the threshold
    push(quiet(), quietBetween);
    push(square(3000));  // the click
    ASSERT_TRUE(vox->IsActivated()) << quietBetween;
    push(quiet(), 2);
    EXPECT_EQ(!vox->IsActivated(), closed) << quietBetween;
  }
}

TEST_F(VoxTest, MarkersCloseTheMessageWithoutAPauseAndPassUnchanged) {
  // Two empty packets are tried, one without a format and one with a format; each closes the
  // message.
  for (auto marker : {core::NewPcmPacket({}, 0, 0), core::NewPcmPacket({}, 1, 44100)}) {
    sink.packets.clear();
    make(voxConfig());
    push(square(10000), 3);
    ASSERT_TRUE(vox->IsActivated());
    push(marker);
    EXPECT_FALSE(vox->IsActivated());
    // The marker itself is forwarded as the same pointer, not replaced by a new end marker.
    EXPECT_EQ(sink.packets.back(), marker);
    push(square(10000));
    EXPECT_TRUE(vox->IsActivated()) << "no pause after a marker";
    EXPECT_EQ(log.Count("Skip vox activation"), 0);
  }
}

TEST_F(VoxTest, EveryPacketWithSamplesPublishesItsLevel) {
  auto levels = base::MakeChannel<double>(10);
  make(voxConfig(-36, -38, 0, 0), levels);
  push(quiet());
  push(core::NewPcmPacket({}, 0, 0));
  // An amplitude one tenth of kVoxReferenceLevel reads as -20 dB.
  push(square(static_cast<std::int16_t>(kVoxReferenceLevel / 10)));
  // The quiet packet publishes minus infinity and the empty marker publishes nothing, so two
  // levels are queued.
  ASSERT_EQ(levels->Size(), 2u);
  EXPECT_EQ(*levels->TryRecv(), -INFINITY);
  EXPECT_NEAR(*levels->TryRecv(), -20, 0.01);
}

}  // namespace
}  // namespace bridge::usbgw
