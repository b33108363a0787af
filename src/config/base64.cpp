/*
 * Encodes bytes to standard padded base64 and decodes it back, in two modes that share one
 * decoder. Strict decoding rejects any flaw. Prefix decoding skips line breaks and keeps the bytes
 * of the complete groups before the first flaw.
 */
#include "config/base64.h"

#include <array>

namespace config {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet character to its 6-bit value and every other byte to -1, built at compile
// time.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kDecode = makeDecodeTable();

struct Decoded {
  std::vector<std::uint8_t> bytes;
  bool complete = true;  // the whole text was valid
};

// Decodes group by group; skipLineBreaks lets \r and \n pass anywhere.
Decoded decode(std::string_view text, bool skipLineBreaks) {
  Decoded out;
  std::array<int, 4> group{};
  std::size_t filled = 0;
  std::size_t padding = 0;
  bool ended = false;  // a padded group has been seen
  for (const char c : text) {
    if (skipLineBreaks && (c == '\r' || c == '\n'))
      continue;
    if (ended) {
      // Nothing may follow a padded group; its bytes are not taken either.
      out.bytes.resize(out.bytes.size() - (3 - padding));
      out.complete = false;
      return out;
    }
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (filled < 2) {
        out.complete = false;
        return out;
      }
      group[filled++] = 0;
      ++padding;
    } else {
      const int v = kDecode[static_cast<unsigned char>(c)];
      // A data character after "=" in the same group, as in "QQ=Q", is rejected.
      if (v < 0 || padding > 0) {
        out.complete = false;
        return out;
      }
      group[filled++] = v;
    }
    if (filled == 4) {
      // Four 6-bit values make 24 bits, the first character highest: "TQ==" gives 0x4D0000 and so
      // the single byte 0x4D.
      const std::uint32_t bits = (static_cast<std::uint32_t>(group[0]) << 18) |
                                 (static_cast<std::uint32_t>(group[1]) << 12) |
                                 (static_cast<std::uint32_t>(group[2]) << 6) |
                                 static_cast<std::uint32_t>(group[3]);
      out.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      if (padding < 2)
        out.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      if (padding < 1)
        out.bytes.push_back(static_cast<std::uint8_t>(bits));
      filled = 0;
      ended = padding > 0;
    }
  }
  // Trailing characters that do not fill a group, as in "TQ", make the text invalid, and their
  // bits are dropped.
  if (filled != 0)
    out.complete = false;
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kAlphabet[(bits >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", and two bytes give three characters and "="; "M"
  // encodes to "TQ==".
  if (rest > 0) {
    std::uint32_t bits = bytes[i] << 16;
    if (rest == 2)
      bits |= bytes[i + 1] << 8;
    out += kAlphabet[(bits >> 18) & 0x3F];
    out += kAlphabet[(bits >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  Decoded decoded = decode(text, false);
  if (!decoded.complete)
    return std::nullopt;
  return std::move(decoded.bytes);
}

std::vector<std::uint8_t> Base64DecodePrefix(std::string_view text) {
  return decode(text, true).bytes;
}

}  // namespace config
