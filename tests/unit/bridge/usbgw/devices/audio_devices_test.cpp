#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/select.h"
#include "bridge/externalaudio/audio_client_list.h"
#include "bridge/usbgw/audio.h"
#include "unit/bridge/usbgw/devices/sound_server.h"
#include "unit/bridge/usbgw/test_support.h"

// The audio object on real sound devices: null sinks of a PulseAudio server of the test's own.
namespace bridge::usbgw {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::IsEndMarker;
using testing::MedianToneFrequency;
using testing::Rms;
using testing::SoundServer;
using testing::Tone;

// How long a test waits for something that should come much sooner.
constexpr auto kPatience = 10s;
// Analysis windows of the recorded signal.
constexpr int kWindowMs = 5;

struct ToneRun {
  std::size_t first = 0;  // window indices
  std::size_t last = 0;
  std::size_t activeWindows = 0;
  std::size_t longestGapWindows = 0;
};

// Stretches of windows whose level is above threshold; silences longer than splitMs separate
// two stretches, shorter ones count as gaps inside one.
std::vector<ToneRun> toneRuns(std::span<const std::int16_t> samples, int sampleRate,
                              double threshold, int splitMs) {
  const std::size_t window = static_cast<std::size_t>(sampleRate) * kWindowMs / 1000;
  std::vector<ToneRun> runs;
  std::optional<std::size_t> lastActive;
  for (std::size_t w = 0; (w + 1) * window <= samples.size(); ++w) {
    if (Rms(samples.subspan(w * window, window)) < threshold)
      continue;
    if (!lastActive || (w - *lastActive - 1) * kWindowMs > static_cast<std::size_t>(splitMs)) {
      runs.push_back(ToneRun{w, w, 0, 0});
    } else {
      runs.back().longestGapWindows = std::max(runs.back().longestGapWindows, w - *lastActive - 1);
    }
    runs.back().last = w;
    ++runs.back().activeWindows;
    lastActive = w;
  }
  return runs;
}

std::span<const std::int16_t> samplesOf(const ToneRun& run, std::span<const std::int16_t> samples,
                                        int sampleRate) {
  const std::size_t window = static_cast<std::size_t>(sampleRate) * kWindowMs / 1000;
  return samples.subspan(run.first * window, (run.last - run.first + 1) * window);
}

class AudioDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server = std::make_unique<SoundServer>();
    } catch (const std::exception& e) {
      serverError = e.what();
    }
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override { ASSERT_NE(server, nullptr) << serverError; }

  void TearDown() override {
    if (audio != nullptr) {
      EXPECT_FALSE(audio->Terminate());
    }
    auto report = lastErrors->TryRecv();
    EXPECT_FALSE(report.has_value()) << "error " << report->Code << " reported";
    audio.reset();
    if (levels != nullptr)
      levels->Close();
    if (levelDrain.joinable())
      levelDrain.join();
  }

  // An audio object on radio_tx and radio_rx; without a carrier line it records from Init on,
  // through the VOX, whose levels are counted.
  void make(bool carrierLine, const config::USBGatewayConfig& vox = {}) {
    config::USBGatewayConfig config = vox;
    config.playback_device = "radio_tx";
    config.recording_device = "radio_rx";
    config.rx_serial_port = carrierLine;
    config.tx_serial_port = true;
    AudioLinks links;
    links.outgoing = outgoing;
    links.playbackStopped = playbackStopped;
    links.lastErrors = lastErrors;
    if (!carrierLine) {
      levels = base::MakeChannel<double>(5);
      links.voxLevels = levels;
      levelDrain = std::thread([this] {
        while (levels->Recv())
          ++levelCount;
      });
    }
    auto made = NewAudio(config, log.Logger(), links, timing);
    ASSERT_FALSE(made.err) << made.err.message();
    audio = std::move(made.audio);
    ASSERT_FALSE(audio->Init()) << ::testing::PrintToString(log.Entries());
  }

  // The next outgoing packet; null when none comes within wait.
  core::PcmPacketPtr next(std::chrono::steady_clock::duration wait = kPatience) {
    core::PcmPacketPtr packet;
    base::Select(std::chrono::steady_clock::now() + wait,
                 base::RecvCase(outgoing, [&](std::optional<core::PcmPacketPtr> p) {
                   if (p)
                     packet = *p;
                 }));
    return packet;
  }

  // Hands the packets of a tone message to playback at the pace a link delivers them: one
  // packet of 20 ms every 20 ms. Returns the started flags.
  std::vector<bool> sendMessage(double frequency, int sampleRate, int channels, int packets) {
    const std::size_t frames = static_cast<std::size_t>(sampleRate) / 50;
    std::vector<bool> started;
    auto due = std::chrono::steady_clock::now();
    for (int p = 0; p < packets; ++p) {
      auto samples =
          Tone(frequency, sampleRate, 0.5, frames, channels, static_cast<std::size_t>(p) * frames);
      auto result =
          audio->OnAudioData(core::NewPcmPacket(std::move(samples), channels, sampleRate));
      EXPECT_FALSE(result.err) << result.err.message();
      started.push_back(result.started);
      due += 20ms;
      std::this_thread::sleep_until(due);
    }
    return started;
  }

  std::optional<PlaybackStopped> nextStopped() {
    std::optional<PlaybackStopped> stopped;
    base::Select(std::chrono::steady_clock::now() + kPatience,
                 base::RecvCase(playbackStopped,
                                [&](std::optional<PlaybackStopped> s) { stopped = std::move(s); }));
    return stopped;
  }

  // Plays a whole message, ends it and waits for the outcome of the stop.
  void playMessage(double frequency, int sampleRate, int channels, int packets) {
    auto started = sendMessage(frequency, sampleRate, channels, packets);
    EXPECT_EQ(std::count(started.begin(), started.end(), true), 1);
    EXPECT_TRUE(started.front());
    ASSERT_FALSE(audio->StopPlaybackAsync());
    auto stopped = nextStopped();
    ASSERT_TRUE(stopped.has_value()) << "no outcome of the stop";
    EXPECT_FALSE(stopped->err) << stopped->err.message();
    EXPECT_FALSE(stopped->nextMessageStarted);
  }

  static std::unique_ptr<SoundServer> server;
  static std::string serverError;

  AudioTiming timing;
  CapturedLog log;
  base::ChannelPtr<core::PcmPacketPtr> outgoing = base::MakeChannel<core::PcmPacketPtr>(250);
  base::ChannelPtr<PlaybackStopped> playbackStopped = base::MakeChannel<PlaybackStopped>();
  base::ChannelPtr<core::LastError> lastErrors = base::MakeChannel<core::LastError>(5);
  base::ChannelPtr<double> levels;
  std::atomic<int> levelCount{0};
  std::thread levelDrain;
  std::unique_ptr<Audio> audio;
};

std::unique_ptr<SoundServer> AudioDevicesTest::server;
std::string AudioDevicesTest::serverError;

TEST_F(AudioDevicesTest, TwoMessagesInDifferentFormatsPlayWholeAndInOrder) {
  make(true);
  SoundServer::Recording monitor(*server, "radio_tx.monitor", 48000);
  std::this_thread::sleep_for(200ms);
  playMessage(500, 8000, 1, 50);
  std::this_thread::sleep_for(200ms);
  playMessage(1000, 48000, 2, 50);
  std::this_thread::sleep_for(300ms);
  auto recorded = monitor.Stop();
  EXPECT_EQ(log.Count("StartPlayback: packet channels 1, rate 8000"), 1);
  EXPECT_EQ(log.Count("StartPlayback: packet channels 2, rate 48000"), 1);

  // A tone of peak 0.5 has an RMS of about 11600.
  auto runs = toneRuns(recorded, 48000, 2000, 100);
  ASSERT_EQ(runs.size(), 2u) << "two messages";
  const double expectedHz[] = {500, 1000};
  for (std::size_t m = 0; m < runs.size(); ++m) {
    const ToneRun& run = runs[m];
    EXPECT_NEAR(MedianToneFrequency(samplesOf(run, recorded, 48000), 48000, 2000), expectedHz[m], 1)
        << "message " << m;
    // 50 packets of 20 ms, to within a window at each end: nothing missing at the end.
    EXPECT_GE(run.activeWindows * kWindowMs, 1000u - 2 * kWindowMs) << "message " << m;
    EXPECT_LE(run.activeWindows * kWindowMs, 1000u + 2 * kWindowMs) << "message " << m;
    // Not even one device period (25 ms: a quarter of the 100 ms the device holds) is missing
    // inside the message.
    EXPECT_LE(run.longestGapWindows * kWindowMs, 25u) << "message " << m;
  }
}

TEST_F(AudioDevicesTest, PacketsThatComeWhileAStopIsUnderWayPlayAsTheNextMessage) {
  make(true);
  SoundServer::Recording monitor(*server, "radio_tx.monitor", 48000);
  auto started = sendMessage(500, 8000, 1, 25);
  ASSERT_TRUE(started.front());
  ASSERT_FALSE(audio->StopPlaybackAsync());
  EXPECT_EQ(audio->State(), PlaybackState::Stopping);
  // The next message follows at once: its packets are kept until the first has played out.
  started = sendMessage(1000, 48000, 2, 25);
  EXPECT_EQ(std::count(started.begin(), started.end(), true), 0);
  auto first = nextStopped();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->err) << first->err.message();
  EXPECT_TRUE(first->nextMessageStarted);
  ASSERT_FALSE(audio->StopPlaybackAsync());
  auto second = nextStopped();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->err) << second->err.message();
  EXPECT_FALSE(second->nextMessageStarted);
  // A third, short message ends before the stop of the second is over.
  sendMessage(500, 8000, 1, 10);
  ASSERT_FALSE(audio->StopPlaybackAsync());
  sendMessage(1000, 8000, 1, 3);
  EXPECT_FALSE(audio->StopPlaybackAsync()) << "ends the kept message";
  auto third = nextStopped();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->nextMessageStarted);
  auto fourth = nextStopped();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_FALSE(fourth->nextMessageStarted);
  EXPECT_EQ(audio->State(), PlaybackState::Stopped);
  std::this_thread::sleep_for(200ms);
  auto recorded = monitor.Stop();

  // Messages that follow each other closely may merge into one stretch of tone: count the
  // audio of each frequency instead.
  auto runs = toneRuns(recorded, 48000, 2000, 1000);
  ASSERT_FALSE(runs.empty());
  std::size_t windows500 = 0;
  std::size_t windows1000 = 0;
  const std::size_t window = 48000 / 1000 * kWindowMs;
  for (const auto& run : runs) {
    auto samples = samplesOf(run, recorded, 48000);
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
      auto piece = samples.subspan(at, window);
      if (Rms(piece) < 2000)
        continue;
      const double hz = testing::ToneFrequency(piece, 48000);
      windows500 += std::abs(hz - 500) < 50 ? 1 : 0;
      windows1000 += std::abs(hz - 1000) < 50 ? 1 : 0;
    }
  }
  EXPECT_NEAR(static_cast<double>(windows500 * kWindowMs), 700, 20) << "two messages of 500 Hz";
  EXPECT_NEAR(static_cast<double>(windows1000 * kWindowMs), 560, 20) << "two of 1000 Hz";
}

TEST_F(AudioDevicesTest, StalledDeviceEndsTheMessageWithAnError) {
  timing.queueRoomWait = 200ms;
  make(true);
  // A client of the sink's monitor keeps the null sink's latency low, as a sound card's is;
  // alone, the null sink sleeps up to two seconds between its rounds.
  SoundServer::Recording monitor(*server, "radio_tx.monitor", 48000);
  auto packet = core::NewPcmPacket(Tone(500, 8000, 0.5, 160), 1, 8000);
  ASSERT_TRUE(audio->OnAudioData(packet).started);
  server->SuspendSink("radio_tx", true);
  // The suspended sink takes nothing: the queue of 160 packets fills and stays full.
  base::Error err;
  for (int i = 0; i < 400 && !err; ++i)
    err = audio->OnAudioData(packet).err;
  EXPECT_EQ(err.message(), "audio playback device stalled: no room for a packet within 200ms");
  auto stopped = nextStopped();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->err.message(), "failed to stop audio playback: timeout");
  server->SuspendSink("radio_tx", false);
  EXPECT_EQ(audio->State(), PlaybackState::Stopped);
  EXPECT_TRUE(audio->OnAudioData(packet).started) << "the next message plays again";
  EXPECT_FALSE(audio->StopPlayback());
}

TEST_F(AudioDevicesTest, RecordingWithACarrierLineDeliversTheToneAt8000HzMono) {
  make(true);
  ASSERT_FALSE(audio->StartRecording());
  auto start = next();
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->GetData().empty());
  EXPECT_EQ(start->GetChannelsNum(), 1) << "the start of the recording";
  server->Play("radio_rx", Tone(1000, 44100, 0.5, 2 * 44100), 44100);
  std::this_thread::sleep_for(300ms);
  audio->StopRecording();

  std::vector<std::int16_t> received;
  while (true) {
    auto packet = next();
    ASSERT_NE(packet, nullptr) << "no end of the recording";
    if (IsEndMarker(*packet))
      break;
    EXPECT_EQ(packet->GetSampleRate(), 8000);
    EXPECT_EQ(packet->GetChannelsNum(), 1);
    received.insert(received.end(), packet->GetData().begin(), packet->GetData().end());
  }
  auto runs = toneRuns(received, 8000, 2000, 100);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NEAR(MedianToneFrequency(received, 8000, 2000), 1000, 1);
  // One device period of slack at the edges: the test's own player may slip that much on a
  // loaded machine. Inside the tone nothing may be missing.
  EXPECT_GE(runs[0].activeWindows * kWindowMs, 2000u - 25u);
  EXPECT_EQ(runs[0].longestGapWindows, 0u);
}

TEST_F(AudioDevicesTest, VoxMakesOneMessageWithThePrerollAndClosesItAfterTheTone) {
  config::USBGatewayConfig vox;
  vox.activation_db = -36;
  vox.deactivation_db = -38;
  vox.trigger_time = 200;
  vox.relaxation_time = 200;
  vox.pause_time = 1000;
  make(false, vox);
  auto start = next();
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->GetData().empty());
  // Let the idle pre-roll fill: 220 ms of packets.
  while (levelCount < 15)
    std::this_thread::sleep_for(10ms);
  server->Play("radio_rx", Tone(1000, 44100, 0.5, 2 * 44100), 44100);

  std::vector<std::int16_t> message;
  while (true) {
    auto packet = next();
    ASSERT_NE(packet, nullptr) << "the message was not closed";
    if (IsEndMarker(*packet))
      break;
    ASSERT_EQ(packet->GetSampleRate(), 8000);
    message.insert(message.end(), packet->GetData().begin(), packet->GetData().end());
  }
  EXPECT_EQ(next(500ms), nullptr) << "one message only";
  EXPECT_EQ(log.Count("VOX activate!"), 1);
  EXPECT_EQ(log.Count("will push forward: 11 packets / 220ms of audio"), 1);

  auto runs = toneRuns(message, 8000, 2000, 100);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NEAR(MedianToneFrequency(message, 8000, 2000), 1000, 1);
  // One device period of slack: the test's own player may slip that much on a loaded machine.
  EXPECT_GE(runs[0].activeWindows * kWindowMs, 2000u - 25u) << "the whole tone";
  // The message starts with the 220 ms pre-roll: the tone begins inside it, after some quiet,
  // and the VOX opened the message 220 ms minus that quiet after the tone began.
  const std::size_t onsetMs = runs[0].first * kWindowMs;
  EXPECT_GT(onsetMs, 0u) << "the pre-roll holds the quiet before the tone";
  EXPECT_LE(220 - static_cast<int>(onsetMs), 200 + 100) << "opened within the trigger time";
  EXPECT_GT(message.size() / 8, runs[0].last * kWindowMs) << "closed after the tone stopped";
}

TEST_F(AudioDevicesTest, RecordingComesBackAfterARestartOfTheAudioLibrary) {
  config::USBGatewayConfig vox;
  vox.activation_db = -36;
  vox.deactivation_db = -38;
  vox.trigger_time = 200;
  vox.relaxation_time = 200;
  vox.pause_time = 1000;
  make(false, vox);
  ASSERT_NE(next(), nullptr);
  // Long enough to outlast a restart on a loaded machine; ended once heard after it.
  auto tone = server->StartPlaying("radio_rx", Tone(1000, 44100, 0.5, 30 * 44100), 44100);
  auto opened = next();
  ASSERT_NE(opened, nullptr) << "the tone opened a message";
  EXPECT_FALSE(opened->GetData().empty());

  ASSERT_FALSE(externalaudio::RestartAudioLibrary());

  // Parking ends the recording (its end marker ends the message); resuming starts a new one,
  // whose start packet and tone follow.
  core::PcmPacketPtr packet;
  do {
    packet = next();
    ASSERT_NE(packet, nullptr) << "the message did not end";
  } while (!IsEndMarker(*packet));
  packet = next();
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(packet->GetData().empty());
  EXPECT_EQ(packet->GetChannelsNum(), 1) << "a new recording started";
  packet = next();
  ASSERT_NE(packet, nullptr) << "no audio after the restart";
  EXPECT_EQ(packet->GetSampleRate(), 8000);
  std::vector<std::int16_t> after(packet->GetData().begin(), packet->GetData().end());
  while (after.size() < 8000) {
    packet = next();
    ASSERT_NE(packet, nullptr);
    after.insert(after.end(), packet->GetData().begin(), packet->GetData().end());
  }
  EXPECT_NEAR(MedianToneFrequency(after, 8000, 2000), 1000, 1);
  tone->Terminate();
}

}  // namespace
}  // namespace bridge::usbgw
