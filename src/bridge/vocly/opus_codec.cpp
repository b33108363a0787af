/*
 * Wraps libopus encoder and decoder states in memory this code allocates. Create sizes and
 * initializes the state. Encode and Decode cast that memory back and handle one packet per call,
 * turning negative library codes into errors through opus_strerror.
 */
#include "bridge/vocly/opus_codec.h"

#include <opus.h>

#include <limits>

namespace bridge::vocly {
namespace {

base::Error opusError(int code) {
  return base::Error(opus_strerror(code));
}

std::unique_ptr<std::max_align_t[]> allocate(int bytes) {
  // Rounds the byte count up to whole max_align_t cells so the state is suitably aligned. For
  // example, 100 bytes with 16-byte cells gives 7 cells, or 112 bytes.
  const std::size_t cells =
      (static_cast<std::size_t>(bytes) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  return std::make_unique<std::max_align_t[]>(cells);
}

bool fitsInt(std::int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

}  // namespace

base::Result<OpusStreamEncoder> OpusStreamEncoder::Create(int sampleRate, int channels) {
  const int size = opus_encoder_get_size(channels);
  // The library reports no positive size for an unsupported channel count.
  if (size <= 0)
    return opusError(OPUS_BAD_ARG);
  auto memory = allocate(size);
  auto* encoder = reinterpret_cast<OpusEncoder*>(memory.get());
  const int rc = opus_encoder_init(encoder, sampleRate, channels, OPUS_APPLICATION_VOIP);
  if (rc != OPUS_OK)
    return opusError(rc);
  return OpusStreamEncoder(std::move(memory), channels);
}

base::Result<std::vector<std::uint8_t>> OpusStreamEncoder::Encode(
    std::span<const std::int16_t> pcm) const {
  // The library declares its buffers never null; an empty frame is refused as it would be.
  if (pcm.empty() ||
      pcm.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return opusError(OPUS_BAD_ARG);
  }
  // Output capacity equals the value count. For example, 1920 interleaved stereo values give
  // frameSize 960 and room for up to 1920 bytes of output.
  std::vector<std::uint8_t> out(pcm.size());
  auto* encoder = reinterpret_cast<OpusEncoder*>(memory_.get());
  const int frameSize = static_cast<int>(pcm.size()) / channels_;
  const opus_int32 n =
      opus_encode(encoder, pcm.data(), frameSize, out.data(), static_cast<opus_int32>(out.size()));
  if (n < 0)
    return opusError(n);
  if (n == 0)
    return base::Error("empty encoder output");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Result<OpusStreamDecoder> OpusStreamDecoder::Create(std::int64_t sampleRate,
                                                          std::int64_t channels) {
  // The 64-bit values come from outside, so they are range-checked before the narrowing casts
  // below change them.
  if (!fitsInt(sampleRate) || !fitsInt(channels))
    return opusError(OPUS_BAD_ARG);
  const int size = opus_decoder_get_size(static_cast<int>(channels));
  if (size <= 0)
    return opusError(OPUS_BAD_ARG);
  auto memory = allocate(size);
  auto* decoder = reinterpret_cast<OpusDecoder*>(memory.get());
  const int rc =
      opus_decoder_init(decoder, static_cast<opus_int32>(sampleRate), static_cast<int>(channels));
  if (rc != OPUS_OK)
    return opusError(rc);
  return OpusStreamDecoder(std::move(memory), static_cast<int>(channels));
}

base::Result<std::vector<std::int16_t>> OpusStreamDecoder::Decode(
    std::span<const std::uint8_t> packet, std::size_t bufferValues) const {
  // An empty packet would ask the library for loss concealment, which is not a decoded packet.
  if (packet.empty())
    return base::Error("no data supplied");
  // Capacity counts frames, meaning one value per channel. For example, 5760 values with 2
  // channels give 2880 frames, and a result of n frames is resized to n × 2 values.
  const std::size_t frames = bufferValues / static_cast<std::size_t>(channels_);
  if (frames == 0)
    return base::Error("target buffer empty");
  if (frames > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return opusError(OPUS_BAD_ARG);
  }
  std::vector<std::int16_t> pcm(frames * static_cast<std::size_t>(channels_));
  auto* decoder = reinterpret_cast<OpusDecoder*>(memory_.get());
  // The final 0 tells the decoder not to decode in-band forward error correction data.
  const int n = opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                            pcm.data(), static_cast<int>(frames), 0);
  if (n < 0)
    return opusError(n);
  if (n == 0)
    return base::Error("empty decoder output");
  pcm.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_));
  return pcm;
}

}  // namespace bridge::vocly
