#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace bridge::vocly {

// One Opus encoder for one outgoing stream: the VoIP application and no further controls, so
// bit rate, complexity and the like stay at the library's defaults. The encoder's memory is ours.
class OpusStreamEncoder {
 public:
  static base::Result<OpusStreamEncoder> Create(int sampleRate, int channels);

  // One call per packet: frame size = values / channels, output capacity = as many bytes as the
  // packet has values. Fails on a library error or an empty result.
  base::Result<std::vector<std::uint8_t>> Encode(std::span<const std::int16_t> pcm) const;

  int channels() const { return channels_; }

 private:
  OpusStreamEncoder(std::unique_ptr<std::max_align_t[]> memory, int channels)
      : memory_(std::move(memory)), channels_(channels) {}

  std::unique_ptr<std::max_align_t[]> memory_;
  int channels_;
};

// One Opus decoder for one incoming stream; forward error correction is not used.
class OpusStreamDecoder {
 public:
  static base::Result<OpusStreamDecoder> Create(std::int64_t sampleRate, std::int64_t channels);

  // Decodes one packet into a buffer of bufferValues values (frame capacity bufferValues /
  // channels) and returns the decoded values of all channels, interleaved. An empty packet, a
  // library error or an empty result fails.
  base::Result<std::vector<std::int16_t>> Decode(std::span<const std::uint8_t> packet,
                                                 std::size_t bufferValues) const;

  int channels() const { return channels_; }

 private:
  OpusStreamDecoder(std::unique_ptr<std::max_align_t[]> memory, int channels)
      : memory_(std::move(memory)), channels_(channels) {}

  std::unique_ptr<std::max_align_t[]> memory_;
  int channels_;
};

}  // namespace bridge::vocly
