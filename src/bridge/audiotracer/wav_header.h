#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"

namespace bridge::audiotracer {

inline constexpr std::size_t kWavHeaderSize = 44;

// The canonical 44-byte RIFF/WAVE header of 16-bit PCM, all numbers little-endian. The data
// size is samplesPerChannel x channels x 2 bytes. Fails only for a non-positive channel count or
// rate, or a data size that does not fit the format's 32-bit fields.
base::Result<std::array<std::uint8_t, kWavHeaderSize>> generateWavHeader(
    std::uint64_t samplesPerChannel, int channels, int sampleRate);

}  // namespace bridge::audiotracer
