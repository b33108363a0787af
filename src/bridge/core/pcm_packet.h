#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace bridge::core {

// Interleaved signed 16-bit PCM with its own channel count and sample rate. One packet object
// is shared by every destination of a fan-out; the conversions change it in place, so a
// destination that converts it changes what later destinations receive.
class PcmPacket {
 public:
  PcmPacket(std::vector<std::int16_t> data, int channels, int sampleRate);

  const std::vector<std::int16_t>& GetData() const { return data_; }
  int GetChannelsNum() const { return channelsNum_; }
  int GetSampleRate() const { return sampleRate_; }

  // Doubles the rate by inserting midpoints; any other target fails. The samples are
  // treated as one channel. The packet is unchanged on failure.
  base::Error Upsample(int targetRate);
  // Divides the rate by an integer factor by averaging blocks; a trailing partial block is
  // dropped. The samples are treated as one channel. The packet is unchanged on failure.
  base::Error Downsample(int targetRate);
  // Averages the channels of each frame; a trailing partial frame is dropped. The packet is
  // unchanged on failure.
  base::Error ConvertToMono();

 private:
  std::vector<std::int16_t> data_;
  int channelsNum_;
  int sampleRate_;
};

using PcmPacketPtr = std::shared_ptr<PcmPacket>;

PcmPacketPtr NewPcmPacket(std::vector<std::int16_t> data, int channels, int sampleRate);

}  // namespace bridge::core
