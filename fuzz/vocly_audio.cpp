// An incoming Channel API stream: the on_stream_start event that announces its format, then
// binary audio messages, handled in the client's order: the format and the decoder from the
// event, each message split and decoded, then kept only when it belongs to the active stream.
// Splitting must agree with the message builder, decoding must stay inside its buffer (never
// more than 120 ms), and only packets of the active stream go on to the link.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/core/pcm_packet.h"
#include "bridge/vocly/audio_packet.h"
#include "bridge/vocly/opus_codec.h"
#include "bridge/vocly/response.h"
#include "bridge/vocly/stream_format.h"
#include "fuzz_support.h"

namespace {

using bridge::vocly::OpusStreamFormat;

constexpr std::size_t kMaxMessages = 64;

void checkSplit(std::span<const std::uint8_t> message,
                const std::optional<bridge::vocly::AudioPacketView>& view) {
  FUZZ_CHECK(view.has_value() == (message.size() >= bridge::vocly::kAudioHeaderSize));
  if (!view)
    return;
  FUZZ_CHECK(view->opus.size() == message.size() - bridge::vocly::kAudioHeaderSize);
  FUZZ_CHECK(view->opus.data() == message.data() + bridge::vocly::kAudioHeaderSize);
  // The type byte is not examined; everything after it is the builder's.
  const std::vector<std::uint8_t> built =
      bridge::vocly::buildAudioPacket(view->streamId, view->packetId, view->opus);
  FUZZ_CHECK(built.size() == message.size() && built[0] == 1);
  FUZZ_CHECK(std::equal(built.begin() + 1, built.end(), message.begin() + 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string startText = input.ConsumeRandomLengthString();
  const auto event = bridge::vocly::parseResponse(startText);

  std::optional<OpusStreamFormat> format;
  std::optional<bridge::vocly::OpusStreamDecoder> decoder;
  std::int64_t activeStream = 0;
  if (event) {
    activeStream = event->stream_id;
    format = bridge::vocly::parseOpusStreamFormat(*event);
    if (format) {
      auto made = bridge::vocly::OpusStreamDecoder::Create(format->sampleRate, format->channelsNum);
      if (made) {
        FUZZ_CHECK(format->channelsNum == 1 || format->channelsNum == 2);
        decoder = std::move(*made);
      }
    }
  }

  for (std::size_t i = 0; i < kMaxMessages && input.remaining_bytes() > 0; ++i) {
    const std::string bytes = input.ConsumeRandomLengthString();
    const std::span message(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto view = bridge::vocly::splitAudioPacket(message);
    checkSplit(message, view);
    if (!view || !decoder)
      continue;
    const std::size_t bufferValues = bridge::vocly::decodeBufferValues(*format);
    FUZZ_CHECK(bufferValues <=
               static_cast<std::size_t>(format->sampleRate * 120 / 1000 * format->channelsNum));
    auto pcm = decoder->Decode(view->opus, bufferValues);
    if (!pcm)
      continue;
    FUZZ_CHECK(!pcm->empty() && pcm->size() <= bufferValues);
    FUZZ_CHECK(pcm->size() % static_cast<std::size_t>(format->channelsNum) == 0);
    const auto packet =
        bridge::core::NewPcmPacket(std::move(*pcm), static_cast<int>(format->channelsNum),
                                   static_cast<int>(format->sampleRate));
    // The stream guard: a packet of another stream is decoded but not passed on.
    if (static_cast<std::int64_t>(view->streamId) != activeStream)
      continue;
    FUZZ_CHECK(packet->GetSampleRate() == format->sampleRate);
  }
  return 0;
}
