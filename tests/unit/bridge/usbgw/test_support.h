#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/core/pcm_packet.h"
#include "bridge/usbgw/audio_processor.h"
#include "log/logs.h"
#include "support/capturing_sink.h"

namespace bridge::usbgw::testing {

// Keeps every log entry, for tests that check what was logged.
class CapturedLog {
 public:
  logging::Logger Logger() const { return logging::Logger(sink_); }
  std::vector<std::string> Entries() const { return sink_->Entries(); }
  int Count(std::string_view text) const { return sink_->Count(text); }

 private:
  std::shared_ptr<testsupport::CapturingSink> sink_ =
      std::make_shared<testsupport::CapturingSink>();
};

// The last element of a chain under test: keeps what reaches it and how it was treated.
class PacketSink final : public IAudioProcessor {
 public:
  void PushPacket(const core::PcmPacketPtr& packet) override { packets.push_back(packet); }
  void SetNext(IAudioProcessor* next) override { nextSet.push_back(next); }
  void Stop() override { ++stops; }

  // Samples of every packet that carries some, joined.
  std::vector<std::int16_t> Samples() const {
    std::vector<std::int16_t> all;
    for (const auto& p : packets)
      all.insert(all.end(), p->GetData().begin(), p->GetData().end());
    return all;
  }

  std::vector<core::PcmPacketPtr> packets;
  std::vector<IAudioProcessor*> nextSet;
  int stops = 0;
};

// Polls condition until it holds or timeout has passed; its last answer.
template <class Condition>
bool Eventually(Condition condition,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool IsEndMarker(const core::PcmPacket& p) {
  return p.GetData().empty() && p.GetChannelsNum() == 0 && p.GetSampleRate() == 0;
}

// A sine of the given frequency and peak (fraction of full scale), interleaved over channels;
// firstFrame continues the phase of an earlier piece.
inline std::vector<std::int16_t> Tone(double frequency, int sampleRate, double peak,
                                      std::size_t frames, int channels = 1,
                                      std::size_t firstFrame = 0) {
  std::vector<std::int16_t> samples;
  samples.reserve(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(firstFrame + i) / sampleRate;
    const auto value = static_cast<std::int16_t>(
        std::lround(peak * 32767 * std::sin(2 * std::numbers::pi * frequency * t)));
    for (int c = 0; c < channels; ++c)
      samples.push_back(value);
  }
  return samples;
}

inline double Rms(std::span<const std::int16_t> samples) {
  if (samples.empty())
    return 0;
  double sum = 0;
  for (auto s : samples)
    sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The frequency of a tone from its zero crossings (rising and falling), interpolated between
// samples; 0 for fewer than two crossings.
inline double ToneFrequency(std::span<const std::int16_t> samples, int sampleRate) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double a = samples[i - 1];
    const double b = samples[i];
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0)
        first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2)
    return 0;
  return (crossings - 1) / 2.0 / ((last - first) / sampleRate);
}

// The median of the frequencies of the 20 ms windows whose RMS reaches threshold: onsets,
// ends and short gaps inside a tone do not move it.
inline double MedianToneFrequency(std::span<const std::int16_t> samples, int sampleRate,
                                  double threshold) {
  const std::size_t window = static_cast<std::size_t>(sampleRate) / 50;
  std::vector<double> found;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    auto piece = samples.subspan(at, window);
    if (Rms(piece) >= threshold)
      found.push_back(ToneFrequency(piece, sampleRate));
  }
  if (found.empty())
    return 0;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  return found[found.size() / 2];
}

}  // namespace bridge::usbgw::testing
