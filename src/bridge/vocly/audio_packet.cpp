/*
 * Builds and splits binary audio messages: a nine-byte header with a type byte and two big-endian
 * 32-bit ids, followed by one Opus packet.
 */
#include "bridge/vocly/audio_packet.h"

#include <algorithm>

#include "base/byte_order.h"

namespace bridge::vocly {

std::vector<std::uint8_t> buildAudioPacket(std::uint32_t streamId, std::uint32_t packetId,
                                           std::span<const std::uint8_t> opus) {
  std::vector<std::uint8_t> out(kAudioHeaderSize + opus.size());
  out[0] = 1;
  base::WriteBE32(out, 1, streamId);
  base::WriteBE32(out, 5, packetId);
  std::copy(opus.begin(), opus.end(), out.begin() + kAudioHeaderSize);
  return out;
}

std::optional<AudioPacketView> splitAudioPacket(std::span<const std::uint8_t> message) {
  if (message.size() < kAudioHeaderSize)
    return std::nullopt;
  AudioPacketView view;
  view.streamId = base::ReadBE32(message, 1);
  view.packetId = base::ReadBE32(message, 5);
  // A view into message, so message must outlive it; a nine-byte message gives an empty opus.
  view.opus = message.subspan(kAudioHeaderSize);
  return view;
}

}  // namespace bridge::vocly
