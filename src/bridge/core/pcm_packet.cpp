/*
 * Implements the in-place conversions of a PcmPacket. Each conversion checks its preconditions
 * first and returns an error with the samples, channel count and rate untouched. Only on success
 * does it replace data_ with a newly built vector and update the matching field. Sums are widened
 * to 32 or 64 bits before dividing, so no intermediate value overflows int16.
 */
#include "bridge/core/pcm_packet.h"

#include <cstddef>
#include <utility>

namespace bridge::core {

PcmPacket::PcmPacket(std::vector<std::int16_t> data, int channels, int sampleRate)
    : data_(std::move(data)), channelsNum_(channels), sampleRate_(sampleRate) {}

PcmPacketPtr NewPcmPacket(std::vector<std::int16_t> data, int channels, int sampleRate) {
  return std::make_shared<PcmPacket>(std::move(data), channels, sampleRate);
}

base::Error PcmPacket::Upsample(int targetRate) {
  if (targetRate == sampleRate_) {
    return {};
  }
  // Compared in 64 bits so that doubling a rate near INT_MAX cannot overflow. For example, 8000 to
  // 16000 passes and 8000 to 24000 fails.
  if (static_cast<std::int64_t>(targetRate) != 2 * static_cast<std::int64_t>(sampleRate_)) {
    return base::Errorf("Not supported upsampling from {} to {}", sampleRate_, targetRate);
  }
  const std::size_t n = data_.size();
  // Even outputs copy input i, and odd output 2i-1 is the truncated mean of inputs i-1 and i.
  // Inputs 100, 201 give 100, 150, 201, 201.
  std::vector<std::int16_t> out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = data_[i];
    if (i > 0) {
      const std::int32_t sum = std::int32_t{data_[i - 1]} + std::int32_t{data_[i]};
      out[2 * i - 1] = static_cast<std::int16_t>(sum / 2);
    }
  }
  // The position after the last input sample has no neighbour inside the packet: it repeats
  // the last sample. A zero there would dip every packet's end, a tone at the packet rate.
  if (n > 0)
    out[2 * n - 1] = data_[n - 1];
  data_ = std::move(out);
  sampleRate_ = targetRate;
  return {};
}

base::Error PcmPacket::Downsample(int targetRate) {
  if (targetRate == sampleRate_) {
    return {};
  }
  // The target must be positive and divide the current rate: 48000 to 16000 (factor 3) passes,
  // 44100 to 16000 fails. The positivity check also keeps the modulo from dividing by zero.
  if (targetRate <= 0 || sampleRate_ < targetRate || sampleRate_ % targetRate != 0) {
    return base::Errorf("Not supported downsampling from {} to {}", sampleRate_, targetRate);
  }
  const std::size_t k = static_cast<std::size_t>(sampleRate_ / targetRate);
  // Fewer than k samples would produce an empty packet, so this case is reported as an error
  // instead.
  if (data_.size() < k) {
    return base::Error("Too few samples in a packet");
  }
  // With 10 samples and k = 3, three blocks are averaged and the tenth sample is dropped.
  std::vector<std::int16_t> out(data_.size() / k);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int64_t sum = 0;
    for (std::size_t j = 0; j < k; ++j) {
      sum += data_[i * k + j];
    }
    // Integer division truncates toward zero, so averaging -3 and -2 gives -2.
    out[i] = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(k));
  }
  data_ = std::move(out);
  sampleRate_ = targetRate;
  return {};
}

base::Error PcmPacket::ConvertToMono() {
  if (channelsNum_ == 1) {
    return {};
  }
  // A non-positive channel count, or fewer samples than one frame, is rejected before it could
  // divide by zero or yield an empty packet.
  if (channelsNum_ <= 0 || data_.size() < static_cast<std::size_t>(channelsNum_)) {
    return base::Error("Invalid audio packet");
  }
  const std::size_t c = static_cast<std::size_t>(channelsNum_);
  std::vector<std::int16_t> out(data_.size() / c);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int64_t sum = 0;
    for (std::size_t j = 0; j < c; ++j) {
      sum += data_[i * c + j];
    }
    out[i] = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(c));
  }
  data_ = std::move(out);
  channelsNum_ = 1;
  return {};
}

}  // namespace bridge::core
