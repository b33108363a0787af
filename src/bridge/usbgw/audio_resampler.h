#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "bridge/usbgw/audio_processor.h"
#include "bridge/usbgw/error_report.h"

struct SpeexResamplerState_;

namespace bridge::usbgw {

// Converts recorded packets to the link's rate (8000 Hz) and to one channel with the Speex
// resampler at its highest quality. Its state is made for the input rate of the packets,
// made anew when that rate changes, and released by every packet without samples (the start
// and end markers of recordings and messages, which pass unchanged).
class AudioResampler final : public AudioProcessor {
 public:
  AudioResampler(int sampleRateOut, ErrorReport errors);
  ~AudioResampler() override;

  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  void PushPacket(const core::PcmPacketPtr& packet) override;
  void Stop() override;

 private:
  struct Output {
    std::vector<std::int16_t> samples;
    base::Error err;
  };

  // True when the packet is to be converted; makes or releases the state as needed.
  bool checkResamplingRate(const core::PcmPacket& packet);
  Output processSamples(std::span<const std::int16_t> samples);
  void destroyState();

  const int sampleRateOut_;
  ErrorReport errors_;
  SpeexResamplerState_* state_ = nullptr;
  std::vector<std::int16_t> scratch_;
};

}  // namespace bridge::usbgw
