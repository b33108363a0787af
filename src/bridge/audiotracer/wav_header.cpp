/*
 * Builds the 44-byte WAV header for 16-bit PCM. It first checks the format and that the data size
 * fits the 32-bit RIFF fields, then writes each field at its fixed offset with the little-endian
 * writers from base.
 */
#include "bridge/audiotracer/wav_header.h"

#include <cstring>
#include <limits>

#include "base/byte_order.h"

namespace bridge::audiotracer {

base::Result<std::array<std::uint8_t, kWavHeaderSize>> generateWavHeader(
    std::uint64_t samplesPerChannel, int channels, int sampleRate) {
  // The upper channel bound keeps blockAlign (channels x 2) within the 16-bit field written at
  // offset 32.
  if (channels <= 0 || channels > std::numeric_limits<std::uint16_t>::max() / 2 ||
      sampleRate <= 0) {
    return base::Errorf("invalid audio format: {} channels at {} Hz", channels, sampleRate);
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const auto blockAlign = static_cast<std::uint64_t>(channels) * 2;
  const auto byteRate = static_cast<std::uint64_t>(sampleRate) * blockAlign;
  // The 36 is subtracted because the RIFF size at offset 4 is 36 + dataSize. For example, stereo
  // gives blockAlign 4, so at most (4294967295 - 36) / 4 = 1073741814 samples per channel are
  // accepted.
  if (byteRate > kMax32 || samplesPerChannel > (kMax32 - 36) / blockAlign) {
    return base::Error("audio too long for a WAV file");
  }
  const auto dataSize = static_cast<std::uint32_t>(samplesPerChannel * blockAlign);

  std::array<std::uint8_t, kWavHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  base::WriteLE32(h, 4, 36 + dataSize);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  base::WriteLE32(h, 16, 16);
  base::WriteLE16(h, 20, 1);
  base::WriteLE16(h, 22, static_cast<std::uint16_t>(channels));
  base::WriteLE32(h, 24, static_cast<std::uint32_t>(sampleRate));
  base::WriteLE32(h, 28, static_cast<std::uint32_t>(byteRate));
  base::WriteLE16(h, 32, static_cast<std::uint16_t>(blockAlign));
  base::WriteLE16(h, 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  base::WriteLE32(h, 40, dataSize);
  return h;
}

}  // namespace bridge::audiotracer
