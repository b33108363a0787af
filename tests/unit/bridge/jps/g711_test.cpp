#include "bridge/jps/g711.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace bridge::jps {
namespace {

struct MagnitudeCase {
  int magnitude;
  std::uint8_t code;
};

// Known code words of the 14-bit compression, segment edges included.
TEST(G711Test, CompressesKnownMagnitudes) {
  const MagnitudeCase cases[] = {
      {0, 0xFF},    {1, 0xFE},    {2, 0xFE},    {3, 0xFD},    {30, 0xF0},   {31, 0xEF},
      {94, 0xE0},   {95, 0xDF},   {2007, 0xA0}, {2047, 0x9F}, {2048, 0x9F}, {7902, 0x81},
      {7903, 0x80}, {8158, 0x80}, {8159, 0x80}, {8192, 0x80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MulawCodeOfMagnitude(c.magnitude), c.code) << "magnitude " << c.magnitude;
  }
}

struct SampleCase {
  std::int16_t sample;
  std::uint8_t code;
};

// The sender shifts by 4: one quarter of a standard encoding's level.
TEST(G711Test, EncodesSamplesForTheGateway) {
  const SampleCase cases[] = {
      {0, 0xFF},     {15, 0xFF}, {16, 0xFE},  {496, 0xEF},  {32124, 0xA0},
      {32767, 0x9F}, {-1, 0x7F}, {-16, 0x7E}, {-496, 0x6F}, {-32768, 0x1F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJpsSample(c.sample), c.code) << "sample " << c.sample;
  }
}

struct CodeCase {
  std::uint8_t code;
  std::int16_t sample;
};

TEST(G711Test, ExpandsKnownCodeWords) {
  const CodeCase cases[] = {
      {0x00, -32124}, {0x7F, 0},   {0x80, 32124}, {0xFF, 0},    {0xFE, 8},    {0x7E, -8},
      {0xEF, 132},    {0xE0, 372}, {0xDF, 396},   {0xA0, 7932}, {0x9F, 8316}, {0x1F, -8316},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeMulaw(c.code), c.sample) << "code " << int{c.code};
  }
}

// Every positive code word expands to a level that compresses back to itself, and the negative
// half mirrors the positive one.
TEST(G711Test, ExpansionAndCompressionAgreeOnEveryCodeWord) {
  for (int code = 0x80; code <= 0xFF; ++code) {
    const std::int16_t level = DecodeMulaw(static_cast<std::uint8_t>(code));
    EXPECT_EQ(MulawCodeOfMagnitude(level >> 2), code) << "code " << code;
    EXPECT_EQ(DecodeMulaw(static_cast<std::uint8_t>(code & 0x7F)), -level) << "code " << code;
  }
}

TEST(G711Test, CompressionIsMonotonic) {
  for (int m = 1; m <= kMulawMaxMagnitude; ++m) {
    EXPECT_LE(MulawCodeOfMagnitude(m), MulawCodeOfMagnitude(m - 1)) << "magnitude " << m;
  }
}

}  // namespace
}  // namespace bridge::jps
