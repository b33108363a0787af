#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Audio helpers of the Channel API server simulator: its own WAV reader and writer, a tone
// source, and Opus coding straight through libopus.
namespace channel_api_sim {

struct Pcm {
  int rate = 16000;
  int channels = 1;
  std::vector<std::int16_t> samples;  // interleaved
};

// A 16-bit PCM WAV file; nullopt with a message on failure.
std::optional<Pcm> readWav(const std::string& path, std::string& error);
bool writeWav(const std::string& path, const Pcm& pcm);

// A sine tone at the given level (0..32767).
Pcm makeTone(double frequency, int milliseconds, int rate, int channels, double amplitude);

class Encoder {
 public:
  Encoder(int rate, int channels);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  bool ok() const { return state_ != nullptr; }
  std::vector<std::uint8_t> encode(const std::int16_t* pcm, int frameSize);

 private:
  void* state_ = nullptr;
};

class Decoder {
 public:
  Decoder(int rate, int channels);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ok() const { return state_ != nullptr; }
  int channels() const { return channels_; }
  // Decoded values (all channels); a negative count on failure.
  int decode(const std::uint8_t* data, int size, std::vector<std::int16_t>& out, int rate);

 private:
  void* state_ = nullptr;
  int channels_ = 1;
};

}  // namespace channel_api_sim
