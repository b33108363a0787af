// JPS datagrams from a gateway: parseJpsPacket judges every byte string a UDP socket can hand
// over. An accepted audio datagram must decode sample by sample, and what the bridge sends
// (generateJpsPacket) must read back as the audio it was made from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bridge/jps/context.h"
#include "bridge/jps/g711.h"
#include "bridge/jps/jps_packet.h"
#include "fuzz_support.h"

namespace {

using bridge::jps::Context;
using bridge::jps::JitterBuffer;

constexpr std::size_t kAudioDatagram = Context::headerLen + Context::payloadLen;

struct Fixture {
  Fixture() { config.jitter_buffer_size = 10; }
  bridge::config::JpsConfig config;
  bridge::jps::ClientState state;
  Context ctx{config, bridge::jps::Timing{}, state, fuzz::SilentLogger(), nullptr};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// What a datagram that parsed as audio must hold.
void checkAudio(std::span<const std::uint8_t> datagram, const bridge::core::PcmPacket& packet) {
  FUZZ_CHECK(datagram.size() == kAudioDatagram);
  FUZZ_CHECK(datagram[1] == Context::vocoder && datagram[3] == Context::framesCount);
  FUZZ_CHECK((datagram[4] & Context::statusCor) != 0);
  FUZZ_CHECK(packet.GetSampleRate() == JitterBuffer::kSampleRate);
  FUZZ_CHECK(packet.GetChannelsNum() == JitterBuffer::kChannelsNum);
  const auto& samples = packet.GetData();
  FUZZ_CHECK(samples.size() == Context::payloadLen);
  for (std::size_t i = 0; i < samples.size(); ++i)
    FUZZ_CHECK(samples[i] == bridge::jps::DecodeMulaw(datagram[Context::headerLen + i]));
}

// Sends packet the way the write task does and reads the datagram back.
void checkSendsBack(Context& ctx, const bridge::core::PcmPacketPtr& packet, std::uint8_t number) {
  ctx.packetNum = number;
  const std::vector<std::uint8_t> sent = bridge::jps::generateJpsPacket(ctx, packet);
  FUZZ_CHECK(ctx.packetNum == static_cast<std::uint8_t>(number + 1));
  FUZZ_CHECK(sent.size() >= Context::headerLen);
  FUZZ_CHECK(sent[0] == number && sent[1] == Context::vocoder);
  const bridge::jps::ParsedPacket back = bridge::jps::parseJpsPacket(ctx, sent);
  if (!packet) {
    // The keep-alive / end-of-message header.
    FUZZ_CHECK(sent.size() == Context::headerLen);
    FUZZ_CHECK(!back.packet && !back.err);
    return;
  }
  const auto& samples = packet->GetData();
  FUZZ_CHECK(sent.size() == Context::headerLen + samples.size());
  if (samples.size() != Context::payloadLen) {
    // Only whole 100 ms packets are audio to a gateway.
    FUZZ_CHECK(!back.packet && back.err);
    return;
  }
  FUZZ_CHECK(back.packet && !back.err);
  checkAudio(sent, *back.packet);
  const auto& decoded = back.packet->GetData();
  for (std::size_t i = 0; i < samples.size(); ++i)
    FUZZ_CHECK(decoded[i] == bridge::jps::DecodeMulaw(bridge::jps::EncodeJpsSample(samples[i])));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Context& ctx = fixture().ctx;
  const std::span<const std::uint8_t> datagram(data, size);
  const bridge::jps::ParsedPacket parsed = bridge::jps::parseJpsPacket(ctx, datagram);
  FUZZ_CHECK(!(parsed.packet && parsed.err));
  if (parsed.packet) {
    checkAudio(datagram, *parsed.packet);
    checkSendsBack(ctx, parsed.packet, datagram[0]);
  } else if (parsed.err) {
    // Rejected only when the gateway claims audio (COR set) in a datagram that is not audio.
    FUZZ_CHECK(size >= Context::headerLen && (datagram[4] & Context::statusCor) != 0);
  } else {
    // Accepted without audio: too short to judge, a keep-alive, or COR clear.
    FUZZ_CHECK(size < Context::headerLen || (size == Context::headerLen && datagram[3] == 0) ||
               (datagram[4] & Context::statusCor) == 0);
  }

  // The same bytes read as the samples of a packet the link hands over for sending.
  std::vector<std::int16_t> samples(size / 2);
  if (!samples.empty())
    std::memcpy(samples.data(), data, samples.size() * sizeof(std::int16_t));
  checkSendsBack(ctx, bridge::core::NewPcmPacket(std::move(samples), 1, JitterBuffer::kSampleRate),
                 size > 0 ? data[0] : 0);
  checkSendsBack(ctx, nullptr, 255);
  return 0;
}
