/*
 * Turns between the four-byte codec header and the stream fields. outgoingStreamFormat builds the
 * header and packet_duration from a first packet. parseOpusStreamFormat rebuilds rate, channel
 * count and duration from a received event, and decodeBufferValues sizes the decode buffer from
 * that result.
 */
#include "bridge/vocly/stream_format.h"

#include <algorithm>

#include "bridge/vocly/base64.h"

namespace bridge::vocly {

OutgoingStreamFormat outgoingStreamFormat(std::size_t values, int sampleRate, int channels) {
  OutgoingStreamFormat format;
  std::int64_t frameMs = 0;
  if (sampleRate > 0 && channels > 0) {
    // Example: 1920 values at 48000 Hz in 2 channels gives 1920*1000/48000 = 40, then 40/2 = 20
    // ms.
    frameMs = static_cast<std::int64_t>(values) * 1000 / sampleRate / channels;
  }
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  format.header = {static_cast<std::uint8_t>(rate & 0xff), static_cast<std::uint8_t>(rate >> 8), 1,
                   static_cast<std::uint8_t>(frameMs & 0xff)};
  format.codecHeader = EncodeBase64(format.header);
  // For the example above this is 40, which parseOpusStreamFormat turns back into 40/20/1 = 2
  // channels.
  format.packetDuration = frameMs * channels;
  return format;
}

std::size_t decodeBufferValues(const OpusStreamFormat& f) {
  constexpr std::int64_t kMaxOpusPacketMs = 120;
  // Example: 48000 Hz, duration 40 and 2 channels give 7680 from the rule, against a cap of
  // 48000*120/1000*2 = 11520, so 7680 is used.
  const std::int64_t rule = f.sampleRate * f.duration * f.channelsNum * 2 / 1000;
  const std::int64_t largest = f.sampleRate * kMaxOpusPacketMs / 1000 * f.channelsNum;
  return static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(rule, largest)));
}

std::optional<OpusStreamFormat> parseOpusStreamFormat(const ResponseJson& event) {
  if (event.codec_header.empty() || event.packet_duration == 0)
    return std::nullopt;
  const auto header = DecodeBase64(event.codec_header);
  if (!header || header->size() < 4)
    return std::nullopt;
  const std::int64_t framesPerPacket = (*header)[2];
  const std::int64_t frameMs = (*header)[3];
  if (framesPerPacket == 0 || frameMs == 0)
    return std::nullopt;

  OpusStreamFormat format;
  format.sampleRate = std::int64_t{(*header)[0]} | (std::int64_t{(*header)[1]} << 8);
  // Integer division: a packet_duration that is not a multiple of frameMs times frames loses its
  // remainder here.
  format.channelsNum = event.packet_duration / frameMs / framesPerPacket;
  format.duration = event.packet_duration;
  return format;
}

}  // namespace bridge::vocly
