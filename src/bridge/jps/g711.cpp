#include "bridge/jps/g711.h"

#include <array>
#include <cstddef>

namespace bridge::jps {

namespace {

constexpr int kBias = 33;
constexpr int kClip = 8159;

// Compression of one magnitude: bias it, find the segment (the position of its highest set bit
// above bit 5), keep the four bits below that bit, and invert the whole code word.
constexpr std::uint8_t compress(int magnitude) {
  const int biased = (magnitude > kClip ? kClip : magnitude) + kBias;
  int segment = 0;
  while (segment < 8 && biased >= (0x40 << segment)) {
    ++segment;
  }
  int code = 0x7F;  // beyond the last segment: the top code word
  if (segment < 8) {
    code = (segment << 4) | ((biased >> (segment + 1)) & 0x0F);
  }
  return static_cast<std::uint8_t>(~code & 0xFF);
}

// Expansion of one code word: undo the inversion, rebuild the biased magnitude from segment and
// mantissa on the 16-bit scale (bias 132 = 33 << 2) and apply the sign.
constexpr std::int16_t expand(std::uint8_t code) {
  const int inverted = ~code & 0xFF;
  const int segment = (inverted >> 4) & 0x07;
  const int magnitude = (((inverted & 0x0F) << 3) + 0x84) << segment;
  return static_cast<std::int16_t>((inverted & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

constexpr auto kCompressTable = [] {
  std::array<std::uint8_t, kMulawMaxMagnitude + 1> table{};
  for (std::size_t m = 0; m < table.size(); ++m) {
    table[m] = compress(static_cast<int>(m));
  }
  return table;
}();

constexpr auto kExpandTable = [] {
  std::array<std::int16_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = expand(static_cast<std::uint8_t>(c));
  }
  return table;
}();

}  // namespace

std::uint8_t MulawCodeOfMagnitude(int magnitude) {
  if (magnitude < 0) {
    magnitude = 0;
  } else if (magnitude > kMulawMaxMagnitude) {
    magnitude = kMulawMaxMagnitude;
  }
  return kCompressTable[static_cast<std::size_t>(magnitude)];
}

std::uint8_t EncodeJpsSample(std::int16_t sample) {
  if (sample >= 0) {
    return kCompressTable[static_cast<std::size_t>(sample >> 4)];
  }
  const int magnitude = -static_cast<int>(sample);
  return static_cast<std::uint8_t>(kCompressTable[static_cast<std::size_t>(magnitude >> 4)] & 0x7F);
}

std::int16_t DecodeMulaw(std::uint8_t code) {
  return kExpandTable[code];
}

}  // namespace bridge::jps
