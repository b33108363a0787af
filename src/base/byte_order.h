/*
 * Each function calls CheckRange first and then builds or splits the value byte by byte with
 * shifts, so the result does not depend on the host's own byte order.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace base {

// Big- and little-endian 16/32-bit integers at a byte offset. Reading or writing past the end of
// the span is a programming fault (callers check lengths first) and throws std::out_of_range.

namespace detail {
inline void CheckRange(std::size_t size, std::size_t offset, std::size_t width) {
  // The check is written as size - offset < width only after offset > size is ruled out, so no sum
  // can overflow: with offset 3, width 2 and size 4, 4 - 3 = 1 < 2, and it throws.
  if (offset > size || size - offset < width)
    throw std::out_of_range("byte order: out of range");
}
}  // namespace detail

inline std::uint16_t ReadBE16(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  detail::CheckRange(bytes.size(), offset, 2);
  // The bytes {0x12, 0x34} give 0x1234; each byte is promoted to int before the shift.
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline std::uint16_t ReadLE16(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  detail::CheckRange(bytes.size(), offset, 2);
  // The same bytes read little-endian give 0x3412.
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t ReadBE32(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  detail::CheckRange(bytes.size(), offset, 4);
  // Each byte is widened to uint32_t before shifting, so a shift by 24 cannot reach an int's sign
  // bit.
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

inline std::uint32_t ReadLE32(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  detail::CheckRange(bytes.size(), offset, 4);
  return std::uint32_t{bytes[offset]} | (std::uint32_t{bytes[offset + 1]} << 8) |
         (std::uint32_t{bytes[offset + 2]} << 16) | (std::uint32_t{bytes[offset + 3]} << 24);
}

inline void WriteBE16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  detail::CheckRange(bytes.size(), offset, 2);
  // 0x1234 is stored as 0x12 and then 0x34; each cast keeps the low eight bits of its shift.
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

inline void WriteLE16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  detail::CheckRange(bytes.size(), offset, 2);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void WriteBE32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  detail::CheckRange(bytes.size(), offset, 4);
  bytes[offset] = static_cast<std::uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<std::uint8_t>(value);
}

inline void WriteLE32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  detail::CheckRange(bytes.size(), offset, 4);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 2] = static_cast<std::uint8_t>(value >> 16);
  bytes[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace base
