#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/jps/context.h"

namespace bridge::jps {

// What a received datagram carried: decoded audio, an error (the datagram was rejected), or
// neither (accepted without audio: a keep-alive, COR clear, or a short datagram that was only
// logged).
struct ParsedPacket {
  core::PcmPacketPtr packet;
  base::Error err;
};

// Judges and decodes one datagram from the gateway; malformed ones are logged.
ParsedPacket parseJpsPacket(Context& ctx, std::span<const std::uint8_t> datagram);

// Builds the next datagram to send: an audio packet from every sample of packet, or the
// 8-byte keep-alive / end-of-message header when packet is null. Advances the send counter.
std::vector<std::uint8_t> generateJpsPacket(Context& ctx, const core::PcmPacketPtr& packet);

// Writes one "Bad JPS packet" line for datagram on the context's logger.
void logBadJpsPacket(Context& ctx, std::span<const std::uint8_t> datagram,
                     const std::string& reason);

}  // namespace bridge::jps
