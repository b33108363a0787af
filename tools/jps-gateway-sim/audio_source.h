#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Messages the simulated gateway plays: 100 ms packets of 800 mu-law code words at 8000 Hz.
namespace jps_gateway_sim {

using Payload = std::vector<std::uint8_t>;

inline constexpr int kSampleRate = 8000;
inline constexpr std::size_t kPayloadLen = 800;

// Standard G.711 mu-law of one 16-bit sample.
std::uint8_t encodeSample(std::int16_t sample);

// A tone of `hz` at `level` (peak sample value) lasting ms milliseconds, rounded up to whole
// packets. `phase` carries the tone across calls, so packets of a long talk join smoothly.
std::vector<Payload> tonePackets(double hz, int level, int ms, double& phase);

// The packets of a WAV file: 16-bit PCM at 8000 Hz (of several channels the first is used);
// the last packet is padded with silence. An empty result and error text on failure.
std::vector<Payload> wavPackets(const std::string& path, std::string& error);

}  // namespace jps_gateway_sim
