#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/vocly/response.h"

namespace bridge::vocly {

// What start_stream announces about an outgoing stream, derived from its first packet.
struct OutgoingStreamFormat {
  // Sample rate (16 bits, little-endian), frames per packet (1), frame duration in ms.
  std::array<std::uint8_t, 4> header{};
  // Base64 of header: always 8 characters.
  std::string codecHeader;
  // Frame duration in ms times channel count.
  std::int64_t packetDuration = 0;
};

// values counts the 16-bit values of the first packet, all channels together. The frame
// duration is (values * 1000 / sampleRate) / channels with the fractions cut off; rates or
// channel counts below 1 give a zero duration.
OutgoingStreamFormat outgoingStreamFormat(std::size_t values, int sampleRate, int channels);

// The audio format of an incoming stream.
struct OpusStreamFormat {
  std::int64_t sampleRate = 0;
  std::int64_t channelsNum = 0;
  // The stream's packet_duration: frames per packet x frame ms x channels.
  std::int64_t duration = 0;
};

// The decoding buffer of an incoming stream, in values: sampleRate x duration x channels x 2 /
// 1000. Opus never decodes more than 120 ms from one packet, so the buffer is not made larger
// than that: every packet that fits the rule's buffer still decodes, every other still fails.
std::size_t decodeBufferValues(const OpusStreamFormat& format);

// nullopt when the codec header is missing or not Base64, shorter than 4 bytes, announces zero
// frames or a zero frame duration, or packet_duration is 0.
std::optional<OpusStreamFormat> parseOpusStreamFormat(const ResponseJson& event);

}  // namespace bridge::vocly
