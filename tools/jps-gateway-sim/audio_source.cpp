/*
 * Turns tones and WAV files into 800-byte mu-law payloads for a gateway to play. tonePackets and
 * wavPackets each build 16-bit samples and pass them to packetize, which cuts them into payloads
 * and encodes every sample with encodeSample. A tone's phase lives in the caller's variable, so
 * successive calls continue one wave.
 */
#include "audio_source.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "bridge/jps/g711.h"

namespace jps_gateway_sim {

namespace {

// Reads little-endian bytes from `at`, which the caller has bounds-checked. Each char goes through
// unsigned char so bytes above 0x7F do not sign-extend into the upper bits.
std::uint32_t le32(const std::vector<char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(const std::vector<char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// The last payload keeps silence codes past the final sample, so 1000 samples give two payloads,
// the second with 600 silent bytes; no samples give no payloads.
std::vector<Payload> packetize(const std::vector<std::int16_t>& samples) {
  std::vector<Payload> packets;
  for (std::size_t at = 0; at < samples.size(); at += kPayloadLen) {
    Payload p(kPayloadLen, encodeSample(0));
    for (std::size_t i = 0; i < kPayloadLen && at + i < samples.size(); ++i) {
      p[i] = encodeSample(samples[at + i]);
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace

std::uint8_t encodeSample(std::int16_t sample) {
  // The 16-bit sample on the 14-bit scale of the compression table.
  if (sample >= 0) {
    // For example, 1000 becomes 250 before the lookup.
    return bridge::jps::MulawCodeOfMagnitude(sample >> 2);
  }
  // A negative sample takes its magnitude's code with bit 7 cleared; the negation happens in int,
  // so -32768 gives 8192 without overflow.
  return static_cast<std::uint8_t>(bridge::jps::MulawCodeOfMagnitude((-sample) >> 2) & 0x7F);
}

std::vector<Payload> tonePackets(double hz, int level, int ms, double& phase) {
  // 250 ms is 2000 samples, and (2000 + 799) / 800 = 3 packets of 2400 samples; 0 ms gives none.
  const std::size_t count = (static_cast<std::size_t>(ms) * kSampleRate / 1000 + kPayloadLen - 1) /
                            kPayloadLen * kPayloadLen;
  std::vector<std::int16_t> samples(count);
  const double step = 2.0 * std::numbers::pi * hz / kSampleRate;
  for (auto& s : samples) {
    s = static_cast<std::int16_t>(std::lround(level * std::sin(phase)));
    phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
  }
  return packetize(samples);
}

std::vector<Payload> wavPackets(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return {};
  }
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::string(b.data(), 4) != "RIFF" ||
      std::string(b.data() + 8, 4) != "WAVE") {
    error = "not a WAV file";
    return {};
  }
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t rate = 0;
  std::uint16_t format = 0;
  // Walks the chunks after the 12-byte RIFF header and stops at one whose length runs past the
  // file. The fmt chunk must precede data, or format is still 0 and the data is refused.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.data() + at, 4);
    const std::uint32_t len = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (body + len > b.size()) {
      break;
    }
    if (id == "fmt " && len >= 16) {
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
    } else if (id == "data") {
      if (format != 1 || bits != 16 || rate != kSampleRate || channels == 0) {
        error = "need 16-bit PCM at 8000 Hz";
        return {};
      }
      std::vector<std::int16_t> samples;
      // Steps one frame of 2 bytes per channel and keeps the first channel; a partial last frame
      // is dropped.
      for (std::size_t s = body; s + 2u * channels <= body + len; s += 2u * channels) {
        samples.push_back(static_cast<std::int16_t>(le16(b, s)));
      }
      return packetize(samples);
    }
    // An odd-length chunk body is followed by one pad byte.
    at = body + len + (len & 1);
  }
  error = "no audio data in " + path;
  return {};
}

}  // namespace jps_gateway_sim
