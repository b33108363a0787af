#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bridge::vocly {

// One binary audio message: type byte (1), stream id and packet id (32-bit big-endian), then one
// Opus packet.
inline constexpr std::size_t kAudioHeaderSize = 9;

std::vector<std::uint8_t> buildAudioPacket(std::uint32_t streamId, std::uint32_t packetId,
                                           std::span<const std::uint8_t> opus);

struct AudioPacketView {
  std::uint32_t streamId = 0;
  std::uint32_t packetId = 0;
  std::span<const std::uint8_t> opus;
};

// nullopt for messages shorter than the header; the type byte is not examined.
std::optional<AudioPacketView> splitAudioPacket(std::span<const std::uint8_t> message);

}  // namespace bridge::vocly
