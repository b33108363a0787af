/*
 * Converts between gateway datagrams and PCM packets. parseJpsPacket checks the length, the
 * keep-alive form, the COR status bit and the vocoder and frames fields, and decodes the payload
 * only for a COR-set datagram of exactly header plus payload length. generateJpsPacket builds the
 * reverse, numbering each datagram from ctx.packetNum. Both report malformed input through
 * logBadJpsPacket, which prints the header fields when the datagram is long enough to hold them.
 */
#include "bridge/jps/jps_packet.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "bridge/jps/g711.h"

namespace bridge::jps {

namespace {

// Byte offsets of the header fields that are read or written here; the other header bytes stay
// zero in sent datagrams.
constexpr std::size_t kPacketNumAt = 0;
constexpr std::size_t kVocoderAt = 1;
constexpr std::size_t kFramesAt = 3;
constexpr std::size_t kStatusAt = 4;

}  // namespace

ParsedPacket parseJpsPacket(Context& ctx, std::span<const std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  const std::size_t h = Context::headerLen;
  const std::size_t full = h + Context::payloadLen;
  if (n < h) {
    logBadJpsPacket(ctx, datagram,
                    fmt::format("Short packet length {} (expected at least {})", n, h));
    return {};
  }
  // A header-only datagram with a zero frames count is accepted with neither packet nor error. A
  // header-only datagram with frames set falls through to the COR and length checks.
  if (n == h && datagram[kFramesAt] == 0) {
    return {};  // keep-alive
  }
  const std::uint8_t vocoder = datagram[kVocoderAt];
  const std::uint8_t frames = datagram[kFramesAt];
  const bool formatOk = vocoder == Context::vocoder && frames == Context::framesCount;
  // With COR clear there is no audio to play, so a malformed datagram is only logged and still
  // answered like a keep-alive.
  if ((datagram[kStatusAt] & Context::statusCor) == 0) {
    if (n != full) {
      logBadJpsPacket(ctx, datagram,
                      fmt::format("COR=0: Bad packet length {} (expected {})", n, full));
    }
    if (!formatOk) {
      logBadJpsPacket(
          ctx, datagram,
          fmt::format("COR=0: Unexpected vocoder {} or frames count {}", vocoder, frames));
    }
    return {};
  }
  // Only COR-set datagrams are rejected with an error.
  if (n != full) {
    logBadJpsPacket(ctx, datagram, fmt::format("Bad packet length {} (expected {})", n, full));
    return {nullptr, base::Error("not a JPS packet")};
  }
  if (!formatOk) {
    logBadJpsPacket(ctx, datagram,
                    fmt::format("Unexpected vocoder {} or frames count {}", vocoder, frames));
    return {nullptr, base::Error("audio format is not supported")};
  }
  // One sample per payload byte, each decoded by DecodeMulaw into a 16-bit sample.
  std::vector<std::int16_t> samples(n - h);
  for (std::size_t i = h; i < n; ++i) {
    samples[i - h] = DecodeMulaw(datagram[i]);
  }
  return {
      core::NewPcmPacket(std::move(samples), JitterBuffer::kChannelsNum, JitterBuffer::kSampleRate),
      {}};
}

std::vector<std::uint8_t> generateJpsPacket(Context& ctx, const core::PcmPacketPtr& packet) {
  // A null packet gives a header-only datagram with the frames count and status left zero, which
  // parseJpsPacket takes as a keep-alive.
  const std::size_t samples = packet ? packet->GetData().size() : 0;
  std::vector<std::uint8_t> out(Context::headerLen + samples, 0);
  out[kPacketNumAt] = ctx.packetNum;
  out[kVocoderAt] = Context::vocoder;
  if (packet) {
    out[kFramesAt] = Context::framesCount;
    out[kStatusAt] = Context::statusCor;
    const auto& data = packet->GetData();
    for (std::size_t i = 0; i < samples; ++i) {
      out[Context::headerLen + i] = EncodeJpsSample(data[i]);
    }
  }
  ++ctx.packetNum;  // wraps from 255 to 0
  return out;
}

void logBadJpsPacket(Context& ctx, std::span<const std::uint8_t> datagram,
                     const std::string& reason) {
  // Indices 0 to 4 are read, so the fields are printed only when the datagram holds at least five
  // bytes.
  if (datagram.size() > 4) {
    ctx.log.Printf(
        "Bad JPS packet: len={}, packetNum={}, vocoder={}, frames={}, status=0x{:02x}, reason={}",
        datagram.size(), datagram[kPacketNumAt], datagram[kVocoderAt], datagram[kFramesAt],
        datagram[kStatusAt], reason);
    return;
  }
  ctx.log.Printf("Bad JPS packet: len={}, reason={}", datagram.size(), reason);
}

}  // namespace bridge::jps
