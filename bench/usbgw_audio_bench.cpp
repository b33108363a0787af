// The USB gateway's audio path: the processing chain's cost per recorded 20 ms packet (VOX and
// resampler), and the duration of the device callbacks while playback and recording run on the
// null sinks of a PulseAudio server that the benchmark starts itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bridge/externalaudio/audio_context.h"
#include "bridge/usbgw/audio_chain.h"
#include "bridge/usbgw/audio_resampler.h"
#include "bridge/usbgw/device_stream.h"
#include "bridge/usbgw/playback_feed.h"
#include "bridge/usbgw/recording_framer.h"
#include "bridge/usbgw/vox.h"
#include "log/logs.h"
#include "unit/bridge/usbgw/devices/sound_server.h"

namespace {

using namespace std::chrono_literals;
using bridge::core::PcmPacketPtr;
namespace usbgw = bridge::usbgw;

// Drops every entry, so the VOX and the chain write no log lines while they are timed.
struct DiscardSink : logging::LogSink {
  void WriteEntry(std::string_view) override {}
};

logging::Logger quietLogger() {
  return logging::Logger(std::make_shared<DiscardSink>());
}

// 20 ms at 44100 Hz of two tones and noise, about -20 dB (voice) or -70 dB (a quiet channel).
std::vector<std::int16_t> recordedPacket(double peak, std::size_t index) {
  // Seeding with the packet index makes each packet's noise repeatable and different from the
  // others.
  std::mt19937 noise(static_cast<unsigned>(index));
  std::normal_distribution<double> gauss(0, 0.05);
  std::vector<std::int16_t> samples(usbgw::kRecordingFrameLen);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Time runs on across packets (index times frame length plus i), so consecutive packets join
    // without a phase jump.
    const double t = static_cast<double>(index * samples.size() + i) / 44100;
    const double v = 0.6 * std::sin(2 * std::numbers::pi * 300 * t) +
                     0.35 * std::sin(2 * std::numbers::pi * 1200 * t) + gauss(noise);
    // The two tones sum to at most 0.95 before noise; with peak 0.1 that is about 0.1 × 32767 ×
    // 0.95 ≈ 3100 counts.
    samples[i] = static_cast<std::int16_t>(std::lround(peak * 32767 * v));
  }
  return samples;
}

// Keeps the system clock's nowMs but replaces the duration-taking function with one that returns
// at once, so the timed loops never wait on it.
usbgw::VoxClock noPauses() {
  auto system = usbgw::SystemVoxClock();
  return usbgw::VoxClock{system.nowMs, [](std::chrono::milliseconds) {}};
}

// Activation at -36 dB and deactivation at -38 dB leave a 2 dB band; both benchmarks use these
// same settings.
bridge::config::USBGatewayConfig voxConfig() {
  bridge::config::USBGatewayConfig config;
  config.activation_db = -36;
  config.deactivation_db = -38;
  config.trigger_time = 200;
  config.relaxation_time = 700;
  config.pause_time = 1000;
  return config;
}

// Counts what leaves the chain.
class CountingSink final : public usbgw::IAudioProcessor {
 public:
  // Counts samples only; the packets themselves are not kept.
  void PushPacket(const PcmPacketPtr& packet) override { samples += packet->GetData().size(); }
  void SetNext(usbgw::IAudioProcessor*) override {}
  void Stop() override {}
  std::size_t samples = 0;
};

// One recorded packet as the chain task handles it: the packet made from the source block,
// the VOX (publishing its level), the resampler. Arg 1: a voice keeps the message open;
// arg 0: a quiet channel, where the VOX only keeps its pre-roll.
void BM_ChainPerRecordedPacket(benchmark::State& state) {
  // Voice packets are scaled by 0.1, quiet ones by 0.0003.
  const bool voice = state.range(0) == 1;
  std::vector<std::vector<std::int16_t>> packets;
  // 50 packets of 20 ms each, one second of signal, cycled.
  for (std::size_t i = 0; i < 50; ++i)
    packets.push_back(recordedPacket(voice ? 0.1 : 0.0003, i));
  // Each push is followed by a TryRecv, so the five-slot channel is emptied as fast as levels are
  // published.
  auto levels = base::MakeChannel<double>(5);
  usbgw::Vox vox(voxConfig(), quietLogger(), levels, noPauses());
  usbgw::AudioResampler resampler(usbgw::kLinkSampleRate, usbgw::ErrorReport());
  CountingSink sink;
  vox.SetNext(&resampler);
  resampler.SetNext(&sink);
  std::size_t i = 0;
  // 100 warm-up packets (two seconds) let the VOX settle first; i keeps counting, so the timed
  // packets continue the same signal.
  for (int warm = 0; warm < 100; ++warm, ++i) {
    vox.PushPacket(bridge::core::NewPcmPacket(packets[i % packets.size()], 1, 44100));
    levels->TryRecv();
  }
  for (auto _ : state) {
    vox.PushPacket(bridge::core::NewPcmPacket(packets[i++ % packets.size()], 1, 44100));
    levels->TryRecv();
  }
  // Checked after timing: the voice case must end activated and the quiet case not, otherwise the
  // result is skipped.
  if (voice != vox.IsActivated())
    state.SkipWithError("the VOX is not in the state this case measures");
  benchmark::DoNotOptimize(sink.samples);
}
BENCHMARK(BM_ChainPerRecordedPacket)->Arg(1)->Arg(0);

// Times every call of the callback it wraps.
class TimedCallback final : public usbgw::DeviceCallback {
 public:
  explicit TimedCallback(usbgw::DeviceCallback& inner) : inner_(inner) {}

  void OnPeriod(const std::int16_t* input, std::int16_t* output,
                std::size_t frames) noexcept override {
    // Relaxed atomics are enough because the counters are read only after both streams are
    // aborted.
    const auto start = std::chrono::steady_clock::now();
    inner_.OnPeriod(input, output, frames);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    calls.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(took, std::memory_order_relaxed);
    if (took > worst.load(std::memory_order_relaxed))
      worst.store(took, std::memory_order_relaxed);
  }

  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> worst{0};

 private:
  usbgw::DeviceCallback& inner_;
};

// Returns the id of the first device of the given type with that name, or -1 when none matches or
// the list cannot be had.
int deviceIndex(bridge::externalaudio::AudioContext& context,
                bridge::externalaudio::DeviceType type, const std::string& name) {
  auto devices = context.GetDevices(type);
  if (devices) {
    for (const auto& device : *devices) {
      if (device.name == name)
        return device.id;
    }
  }
  return -1;
}

// Arg seconds of playback (8000 Hz packets every 20 ms into radio_tx) and recording (a tone
// played into radio_rx, recorded through the VOX and resampler chain), both at once.
void BM_DeviceCallbacks(benchmark::State& state) {
  // Building the SoundServer throws when the sound server cannot start; the benchmark is then
  // skipped.
  std::unique_ptr<usbgw::testing::SoundServer> server;
  try {
    server = std::make_unique<usbgw::testing::SoundServer>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto context = bridge::externalaudio::CreateAudioContext();
  if (!context) {
    state.SkipWithError(context.error().message().c_str());
    return;
  }
  // An index may be -1 here; a stream that fails to open skips the run below.
  const int playbackIndex =
      deviceIndex(**context, bridge::externalaudio::DeviceType::Playback, "radio_tx");
  const int captureIndex =
      deviceIndex(**context, bridge::externalaudio::DeviceType::Capture, "radio_rx");
  const auto seconds = std::chrono::seconds(state.range(0));

  // Iterations(1) makes this body run once: the whole setup is built, run for range(0) seconds and
  // torn down.
  for (auto _ : state) {
    usbgw::PlaybackFeed feed(1, 160, 160, false);
    TimedCallback playbackTimer(feed);
    auto playback = usbgw::DeviceStream::Open(bridge::externalaudio::DeviceType::Playback,
                                              playbackIndex, 1, 8000, playbackTimer);
    auto errors = base::MakeChannel<bridge::core::LastError>(5);
    auto outgoing = base::MakeChannel<PcmPacketPtr>(250);
    usbgw::AudioChain chain(errors, usbgw::AudioTiming{});
    chain.Connect(usbgw::GenerateAudioProcessingChain(voxConfig(), quietLogger(), chain.Errors(),
                                                      nullptr, noPauses()),
                  outgoing, nullptr);
    usbgw::RecordingFramer framer(chain.Source());
    TimedCallback recordingTimer(framer);
    auto recording = usbgw::DeviceStream::Open(bridge::externalaudio::DeviceType::Capture,
                                               captureIndex, 1, 44100, recordingTimer);
    if (!playback || !recording) {
      state.SkipWithError("cannot open the null sinks' devices");
      return;
    }
    // range(0) seconds of a 700 Hz tone at 44100 Hz: 60 seconds gives 2,646,000 samples.
    std::vector<std::int16_t> tone(static_cast<std::size_t>(44100 * state.range(0)));
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] =
          static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 700 * i / 44100.0));
    auto player = server->StartPlaying("radio_rx", tone, 44100);
    // Keeps the 250-slot outgoing channel empty so the chain's output does not fill it; it ends
    // once outgoing is closed.
    std::jthread drain([&outgoing] {
      while (outgoing->Recv()) {
      }
    });
    feed.SetDeviceFrames(1000);
    feed.SetPlaying(true);
    (*playback)->Start();
    (*recording)->Start();
    std::vector<std::int16_t> packet(160);
    // due advances by exactly 20 ms per packet and the loop sleeps until it, so late wake-ups do
    // not add up; 60 seconds gives 3000 packets.
    auto due = std::chrono::steady_clock::now();
    const auto end = due + seconds;
    for (std::size_t n = 0; due < end; ++n) {
      for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::int16_t>(
            8000 * std::sin(2 * std::numbers::pi * 500 * static_cast<double>(n * 160 + i) / 8000));
      feed.Queue().TryPush(packet, 1, 8000);
      due += 20ms;
      std::this_thread::sleep_until(due);
    }
    (*recording)->Abort();
    (*playback)->Abort();
    // Both streams are aborted first, so no callback runs while the chain is terminated; closing
    // outgoing then ends drain.
    chain.Terminate();
    outgoing->Close();
    player->Terminate();
    for (auto* timer : {&playbackTimer, &recordingTimer}) {
      const std::string which = timer == &playbackTimer ? "playback" : "recording";
      state.counters[which + "_calls"] = static_cast<double>(timer->calls.load());
      // Mean in microseconds is total nanoseconds / 1000 / calls, e.g. 15,000,000 ns over 3000
      // calls gives 5 µs; zero calls gives 0 instead of dividing by zero.
      state.counters[which + "_mean_us"] =
          timer->calls.load() == 0 ? 0 : timer->total.load() / 1000.0 / timer->calls.load();
      state.counters[which + "_worst_us"] = timer->worst.load() / 1000.0;
    }
  }
}
// One iteration of 60 seconds, reported in seconds of real time; the callback figures are in the
// counters.
BENCHMARK(BM_DeviceCallbacks)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
