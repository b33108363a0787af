/*
 * Tests duration text, UUID creation and checking, and big- and little-endian byte access with its
 * range checks. Table cases run each input through the function and print the input on a mismatch,
 * and the byte-order tests read back what they wrote.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "base/byte_order.h"
#include "base/duration_text.h"
#include "base/uuid.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Each value uses the largest unit that fits, with trailing zeros trimmed. From a minute up, every
// smaller unit is written out, so 10 min gives "10m0s". The int64 minimum and maximum check both
// ends of the range.
TEST(DurationTextTest, CompactForms) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {100ms, "100ms"},
      {1500us, "1.5ms"},
      {2s, "2s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {10min, "10m0s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 40ms, "1h2m3.04s"},
      {100h, "100h0m0s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(UuidTest, NewUuidsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  // 200 draws; a set size of 200 shows that none of them repeated.
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(IsCanonicalUUID(id)) << id;
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, CanonicalFormCheck) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", false},   // upper case
      {"3f2504e04f8941d39a0c0305e82c3301", false},       // no hyphens
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},    // short
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},  // long
      {"3f2504e0-4f89-41d3-9a0c_0305e82c3301", false},   // wrong separator
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},   // not hex
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c33}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCanonicalUUID(c.text), c.want) << c.text;
  }
}

TEST(ByteOrderTest, ReadsAndWritesBothOrders) {
  // At offset 1, BE16 reads 0x12 then 0x34 to give 0x1234; LE takes the same two bytes in reverse
  // order.
  const std::array<std::uint8_t, 6> bytes{0x00, 0x12, 0x34, 0x56, 0x78, 0xff};
  EXPECT_EQ(ReadBE16(bytes, 1), 0x1234);
  EXPECT_EQ(ReadLE16(bytes, 1), 0x3412);
  EXPECT_EQ(ReadBE32(bytes, 1), 0x12345678u);
  EXPECT_EQ(ReadLE32(bytes, 1), 0x78563412u);
  EXPECT_EQ(ReadBE32(bytes, 2), 0x345678ffu);  // high byte set: no sign extension
  EXPECT_EQ(ReadLE16(bytes, 4), 0xff78);

  std::array<std::uint8_t, 6> out{};
  WriteBE16(out, 0, 0xabcd);
  WriteLE16(out, 2, 0xabcd);
  EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0xab, 0xcd, 0xcd, 0xab, 0, 0}));
  // ReadBE32 is checked before the next write, because WriteLE32 at offset 2 overwrites bytes 2
  // and 3. Then out[2] == 0xd4 and out[5] == 0xa1 show the low byte is written first.
  WriteBE32(out, 0, 0x01020304);
  EXPECT_EQ(ReadBE32(out), 0x01020304u);
  WriteLE32(out, 2, 0xa1b2c3d4);
  EXPECT_EQ(ReadLE32(out, 2), 0xa1b2c3d4u);
  EXPECT_EQ(out[2], 0xd4);
  EXPECT_EQ(out[5], 0xa1);
}

// An offset the optimiser cannot see: with constant offsets GCC 12 warns about the accesses
// behind the range check (-Warray-bounds) in some inlining contexts, although they never run.
std::size_t Unknown(std::size_t offset) {
  volatile std::size_t hidden = offset;
  return hidden;
}

// Every call runs past four bytes: offset 3 plus 2, offset 1 plus 4, a 4-byte read from 3 bytes.
// size_t(-1) plus 4 wraps to 3, below the size, yet the write must still throw. Offset 0 with
// width 4 fits exactly.
TEST(ByteOrderTest, OutOfRangeThrows) {
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_THROW(ReadBE16(bytes, Unknown(3)), std::out_of_range);
  EXPECT_THROW(ReadLE32(bytes, Unknown(1)), std::out_of_range);
  EXPECT_THROW(ReadBE32(std::span<const std::uint8_t>(bytes).first(3)), std::out_of_range);
  EXPECT_THROW(WriteLE16(bytes, Unknown(5), 1), std::out_of_range);
  EXPECT_THROW(WriteBE32(bytes, Unknown(std::size_t(-1)), 1), std::out_of_range);
  EXPECT_NO_THROW(WriteBE32(bytes, 0, 1));
}

}  // namespace
}  // namespace base
