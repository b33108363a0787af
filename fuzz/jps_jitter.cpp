// The jitter buffer of a JPS connection fed a sequence: datagrams as the read task pushes them,
// packets of any rate and channel count as the link hands them over, play-out pops, the state
// queries and resets. A plain queue of frames kept beside it must agree after every step.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "bridge/jps/context.h"
#include "bridge/jps/jitter_buffer.h"
#include "bridge/jps/jps_packet.h"
#include "fuzz_support.h"

namespace {

using bridge::jps::Context;
using bridge::jps::JitterBuffer;
using Frame = std::array<std::int16_t, JitterBuffer::kFrameSamples>;

// The model: frames, or nullopt for the last-frame marker, oldest first.
class ModelQueue {
 public:
  explicit ModelQueue(int capacity) : capacity_(capacity) {}

  void Append(const std::optional<Frame>& entry) {
    if (entries_.size() == JitterBuffer::kFramesCapacityMax)
      entries_.pop_front();
    entries_.push_back(entry);
  }
  void AppendMarker() {
    if (!entries_.empty())
      Append(std::nullopt);
  }
  // The samples PopPacket must return, or nullopt for a null packet.
  std::optional<std::vector<std::int16_t>> Pop(std::chrono::microseconds duration) {
    const auto n = static_cast<std::size_t>(duration / JitterBuffer::kFrameDuration);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < n; ++i) {
      if (entries_.empty())
        return std::nullopt;
      const std::optional<Frame> front = entries_.front();
      entries_.pop_front();
      if (!front)
        return std::nullopt;
      samples.insert(samples.end(), front->begin(), front->end());
    }
    return samples;
  }
  bool IsFull() const { return static_cast<long long>(entries_.size()) >= capacity_; }
  bool ContainsLastFrame() const { return !entries_.empty() && !entries_.back(); }
  bool IsStarving(std::chrono::microseconds duration) const {
    if (entries_.empty())
      return true;
    if (ContainsLastFrame())
      return false;
    return static_cast<long long>(entries_.size()) < duration / JitterBuffer::kFrameDuration;
  }
  void Reset() { entries_.clear(); }
  std::size_t Size() const { return entries_.size(); }

 private:
  long long capacity_;
  std::deque<std::optional<Frame>> entries_;
};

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

// Pushes a packet (null: the end of a message) and mirrors what the buffer must have done.
void push(JitterBuffer& buffer, ModelQueue& model, const bridge::core::PcmPacketPtr& packet) {
  const base::Error err = buffer.PushPacket(packet);
  if (!packet) {
    FUZZ_CHECK(!err);
    model.AppendMarker();
    return;
  }
  if (err)
    return;
  // Converted in place: 8000 Hz mono, cut into whole frames.
  FUZZ_CHECK(packet->GetSampleRate() == JitterBuffer::kSampleRate);
  FUZZ_CHECK(packet->GetChannelsNum() == JitterBuffer::kChannelsNum);
  const auto& data = packet->GetData();
  for (std::size_t at = 0; at + JitterBuffer::kFrameSamples <= data.size();
       at += JitterBuffer::kFrameSamples) {
    Frame frame;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), frame.size(), frame.begin());
    model.Append(frame);
  }
}

std::vector<std::int16_t> samplesFrom(FuzzedDataProvider& input, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (auto& sample : samples)
    sample = input.ConsumeIntegral<std::int16_t>();
  return samples;
}

// An 808-byte audio datagram whose code words come from the input.
std::vector<std::uint8_t> audioDatagram(FuzzedDataProvider& input) {
  std::vector<std::uint8_t> bytes(Context::headerLen + Context::payloadLen, 0xFF);
  bytes[0] = input.ConsumeIntegral<std::uint8_t>();
  bytes[1] = Context::vocoder;
  bytes[3] = Context::framesCount;
  bytes[4] = Context::statusCor;
  const std::vector<std::uint8_t> codes = input.ConsumeBytes<std::uint8_t>(Context::payloadLen);
  std::copy(codes.begin(), codes.end(), bytes.begin() + Context::headerLen);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int configured = input.ConsumeIntegral<int>();
  JitterBuffer buffer(configured);
  ModelQueue model(buffer.FramesCapacity());
  FUZZ_CHECK(buffer.FramesCapacity() ==
             static_cast<int>(std::min<long long>(
                 static_cast<long long>(configured) * JitterBuffer::kFramesPerSizeUnit,
                 std::numeric_limits<int>::max())));
  Context& ctx = fixture().ctx;

  // Enough audio to pass the hard limit, and no more, so that inputs stay quick.
  std::size_t budget = 5 * JitterBuffer::kFramesCapacityMax * JitterBuffer::kFrameSamples / 4;
  while (input.remaining_bytes() > 0 && budget > 0) {
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0: {  // any datagram, as the read task handles it
        const auto bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 1000));
        const bridge::jps::ParsedPacket parsed = bridge::jps::parseJpsPacket(ctx, bytes);
        if (!parsed.err)
          push(buffer, model, parsed.packet);
        break;
      }
      case 1: {  // an audio datagram
        budget -= std::min(budget, Context::payloadLen);
        const bridge::jps::ParsedPacket parsed =
            bridge::jps::parseJpsPacket(ctx, audioDatagram(input));
        FUZZ_CHECK(parsed.packet && !parsed.err);
        push(buffer, model, parsed.packet);
        break;
      }
      case 2: {  // a run of whole packets, enough to reach the hard limit
        const int count = input.ConsumeIntegralInRange(1, 400);
        const std::int16_t level = input.ConsumeIntegral<std::int16_t>();
        for (int i = 0; i < count && budget >= Context::payloadLen; ++i) {
          budget -= Context::payloadLen;
          push(buffer, model,
               bridge::core::NewPcmPacket(std::vector<std::int16_t>(Context::payloadLen, level), 1,
                                          JitterBuffer::kSampleRate));
        }
        break;
      }
      case 3: {  // a packet from another connector of the link
        const int rate = input.ConsumeIntegral<int>();
        const int channels = input.ConsumeIntegralInRange(-1, 8);
        auto samples = samplesFrom(input, input.ConsumeIntegralInRange<std::size_t>(0, 1000));
        budget -= std::min(budget, samples.size());
        push(buffer, model, bridge::core::NewPcmPacket(std::move(samples), channels, rate));
        break;
      }
      case 4:  // the end of a message
        push(buffer, model, nullptr);
        break;
      case 5: {  // play-out
        const std::chrono::microseconds duration(input.ConsumeIntegralInRange(0, 200000));
        const auto expected = model.Pop(duration);
        const bridge::core::PcmPacketPtr popped = buffer.PopPacket(duration);
        FUZZ_CHECK(expected.has_value() == (popped != nullptr));
        if (popped) {
          FUZZ_CHECK(popped->GetData() == *expected);
          FUZZ_CHECK(popped->GetSampleRate() == JitterBuffer::kSampleRate);
          FUZZ_CHECK(popped->GetChannelsNum() == JitterBuffer::kChannelsNum);
        }
        break;
      }
      case 6: {  // the read and play-out tasks' questions
        const std::chrono::microseconds duration(input.ConsumeIntegralInRange(0, 200000));
        FUZZ_CHECK(buffer.IsStarving(duration) == model.IsStarving(duration));
        break;
      }
      default:
        buffer.Reset();
        model.Reset();
        break;
    }
    FUZZ_CHECK(buffer.Size() == model.Size());
    FUZZ_CHECK(buffer.Size() <= JitterBuffer::kFramesCapacityMax);
    FUZZ_CHECK(buffer.IsFull() == model.IsFull());
    FUZZ_CHECK(buffer.ContainsLastFrame() == model.ContainsLastFrame());
  }
  return 0;
}
