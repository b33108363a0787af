/*
 * Encodes and decodes standard Base64. Encoding packs each three bytes into 24 bits and emits four
 * alphabet characters, padding the tail. Decoding uses a reverse table built at compile time and
 * rejects a bad length, bad characters or misplaced padding.
 */
#include "bridge/vocly/base64.h"

#include <array>

namespace bridge::vocly {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which DecodeBase64 rejects; '=' is handled before
// the lookup.
constexpr std::array<std::int8_t, 256> makeReverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table)
    entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kReverse = makeReverse();

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte yields two characters and "==": the byte 0x4D becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n')
      clean += c;
  }
  // Checked after dropping line breaks; empty input passes and decodes to no bytes.
  if (clean.size() % 4 != 0)
    return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int padding = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=') {
        // Padding only closes the last quantum and only in its last two places.
        if (!last || j < 2)
          return std::nullopt;
        ++padding;
        // Shifting for each '=' keeps the real digits in the high bits, so "TQ==" yields v =
        // 0x4D0000.
        v <<= 6;
        continue;
      }
      if (padding > 0)
        return std::nullopt;
      const std::int8_t digit = kReverse[static_cast<unsigned char>(c)];
      if (digit < 0)
        return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // One '=' drops the last byte, and two drop the last two.
    if (padding < 2)
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1)
      out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace bridge::vocly
