#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::vocly {

// Standard Base64 alphabet with "=" padding.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);

// Strict decoding: padding is required, line breaks are skipped, anything else outside the
// alphabet fails. nullopt on failure.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace bridge::vocly
