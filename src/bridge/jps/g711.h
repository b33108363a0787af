#pragma once

#include <cstdint>

// G.711 mu-law code words as the JPS gateway uses them.
namespace bridge::jps {

// Largest magnitude held by the compression table (the 14-bit scale plus headroom).
inline constexpr int kMulawMaxMagnitude = 8192;

// The mu-law code word, positive sign, of a magnitude 0..8192 on the 14-bit scale
// (magnitudes above 8159 clip to the top code word 0x80).
std::uint8_t MulawCodeOfMagnitude(int magnitude);

// Encodes one sample for sending. The magnitude is shifted by 4, not by the 2 that maps 16 bits
// onto the 14-bit scale: gateways expect the quieter level (-12 dB) that this gives.
std::uint8_t EncodeJpsSample(std::int16_t sample);

// Standard mu-law expansion of a received code word to a 16-bit sample (0x00 -> -32124,
// 0x80 -> 32124, 0x7F and 0xFF -> 0).
std::int16_t DecodeMulaw(std::uint8_t code);

}  // namespace bridge::jps
