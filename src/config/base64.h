#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard base64 (RFC 4648 alphabet, with = padding).
namespace config {

std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Decodes text whole; nullopt when it is not exactly valid base64.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// Decodes as far as the text is valid: line breaks are skipped, and decoding stops before the
// first four-character group that holds an invalid character or is incomplete.
std::vector<std::uint8_t> Base64DecodePrefix(std::string_view text);

}  // namespace config
