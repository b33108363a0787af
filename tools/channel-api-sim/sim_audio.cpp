/*
 * Reads and writes 16-bit PCM WAV files by hand, builds sine tones, and wraps libopus encoder and
 * decoder handles. readWav walks the RIFF chunk list after the 12-byte header, needs a "fmt "
 * chunk before the "data" chunk, and returns at the first data chunk. Encoder and Decoder each
 * hold an opaque libopus state pointer that stays null when creation fails, so ok() reports
 * whether the handle is usable; the destructor frees it. Decoded values are appended to the
 * caller's vector, so a recording grows packet by packet.
 */
#include "sim_audio.h"

#include <opus.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace channel_api_sim {
namespace {

// Little-endian 32-bit read at byte offset at; the caller keeps at+3 inside b. The top byte is
// widened to uint32 before its shift so bit 31 never lands in a signed int.
std::uint32_t le32(const std::vector<char>& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8) |
         (static_cast<std::uint8_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24);
}

std::uint16_t le16(const std::vector<char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

// Writes v least significant byte first, as RIFF requires.
void put32(std::ofstream& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.write(b, 4);
}

void put16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.write(b, 2);
}

}  // namespace

std::optional<Pcm> readWav(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  // The whole file is loaded into memory, and every chunk offset below indexes this buffer.
  const std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    error = "not a WAV file";
    return std::nullopt;
  }
  Pcm pcm;
  bool haveFormat = false;
  std::size_t at = 12;
  // Each chunk is a 4-byte id, a 4-byte little-endian size, then size bytes of body; a chunk whose
  // body runs past the end stops the scan.
  while (at + 8 <= b.size()) {
    const std::string id(b.data() + at, 4);
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (body + size > b.size())
      break;
    if (id == "fmt " && size >= 16) {
      // Format tag 1 means uncompressed PCM, and offset 14 holds bits per sample, so float or
      // 24-bit files are refused.
      if (le16(b, body) != 1 || le16(b, body + 14) != 16) {
        error = "only 16-bit PCM is supported";
        return std::nullopt;
      }
      pcm.channels = le16(b, body + 2);
      pcm.rate = static_cast<int>(le32(b, body + 4));
      haveFormat = true;
    } else if (id == "data" && haveFormat) {
      // size/2 values; an odd trailing byte is dropped, and the samples stay interleaved as
      // stored.
      pcm.samples.resize(size / 2);
      for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
        pcm.samples[i] = static_cast<std::int16_t>(le16(b, body + 2 * i));
      }
      return pcm;
    }
    // Chunk bodies are padded to an even length, so a 7-byte chunk advances 8 + 7 + 1 = 16 bytes.
    at = body + size + (size & 1);
  }
  error = "no PCM data in WAV file";
  return std::nullopt;
}

bool writeWav(const std::string& path, const Pcm& pcm) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  // Each value takes 2 bytes, so 16000 mono samples give 32000. The RIFF size is 36 + data: the
  // 4-byte WAVE tag, the 24-byte fmt chunk and the 8-byte data header.
  const auto data = static_cast<std::uint32_t>(pcm.samples.size() * 2);
  out.write("RIFF", 4);
  put32(out, 36 + data);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(pcm.channels));
  put32(out, static_cast<std::uint32_t>(pcm.rate));
  // Byte rate and block align follow from 16-bit samples: 16000 Hz stereo gives 64000 bytes per
  // second and 4 bytes per frame.
  put32(out, static_cast<std::uint32_t>(pcm.rate * pcm.channels * 2));
  put16(out, static_cast<std::uint16_t>(pcm.channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, data);
  for (std::int16_t s : pcm.samples)
    put16(out, static_cast<std::uint16_t>(s));
  return static_cast<bool>(out);
}

Pcm makeTone(double frequency, int milliseconds, int rate, int channels, double amplitude) {
  Pcm pcm;
  pcm.rate = rate;
  pcm.channels = channels;
  // The frame count truncates: 1000 ms at 16000 Hz gives 16000 frames, 1 ms at 44100 Hz gives 44.
  // Each frame repeats the same value on every channel.
  const std::size_t frames = static_cast<std::size_t>(rate) * milliseconds / 1000;
  pcm.samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate);
    for (int c = 0; c < channels; ++c) {
      pcm.samples[i * channels + c] = static_cast<std::int16_t>(std::lround(v));
    }
  }
  return pcm;
}

Encoder::Encoder(int rate, int channels) {
  int err = 0;
  // VOIP application mode; on any error the state is left null and ok() reports false.
  state_ = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK)
    state_ = nullptr;
}

Encoder::~Encoder() {
  if (state_ != nullptr)
    opus_encoder_destroy(static_cast<OpusEncoder*>(state_));
}

std::vector<std::uint8_t> Encoder::encode(const std::int16_t* pcm, int frameSize) {
  // 4000 bytes is the room given to opus_encode; an error or a zero-length result yields an empty
  // vector.
  std::vector<std::uint8_t> out(4000);
  const int n = opus_encode(static_cast<OpusEncoder*>(state_), pcm, frameSize, out.data(),
                            static_cast<opus_int32>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Decoder::Decoder(int rate, int channels) : channels_(channels) {
  int err = 0;
  state_ = opus_decoder_create(rate, channels, &err);
  if (err != OPUS_OK)
    state_ = nullptr;
}

Decoder::~Decoder() {
  if (state_ != nullptr)
    opus_decoder_destroy(static_cast<OpusDecoder*>(state_));
}

int Decoder::decode(const std::uint8_t* data, int size, std::vector<std::int16_t>& out, int rate) {
  // Room for the longest Opus packet (120 ms).
  const int frames = rate * 120 / 1000;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * channels_);
  const int n = opus_decode(static_cast<OpusDecoder*>(state_), data, size, pcm.data(), frames, 0);
  // Zero decoded frames is reported as -1, so callers can treat every non-positive result as
  // failure.
  if (n <= 0)
    return n < 0 ? n : -1;
  // n counts frames per channel, so n times channels values are appended, and that count is
  // returned.
  out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(n) * channels_);
  return n * channels_;
}

}  // namespace channel_api_sim
