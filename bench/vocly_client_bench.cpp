// The Channel API connector's cost per 20 ms packet, outgoing (WritePacket on the caller's
// thread: Opus encoding, framing, queueing the write) and incoming (a binary message handed to
// the connector on the connection's task, which decodes it and, the link's other connector
// never waiting, hands the packet to the link on the same task), next to bare libopus encoding
// and decoding of the same audio. The server is an in-memory peer, so no network time is
// counted.
#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <opus.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/radio_client.h"
#include "bridge/vocly/audio_packet.h"
#include "bridge/vocly/client.h"
#include "bridge/vocly/stream_format.h"
#include "support/memory_channel_api.h"

namespace {

using namespace std::chrono_literals;
namespace core = bridge::core;
namespace vocly = bridge::vocly;

constexpr int kRate = 16000;
constexpr int kValues = 320;  // 20 ms mono

std::vector<std::int16_t> toneFrame(int offset, int rate = kRate) {
  const int values = rate / 50;  // 20 ms mono
  std::vector<std::int16_t> v(values);
  for (int i = 0; i < values; ++i) {
    v[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 1000 * (offset + i) / rate));
  }
  return v;
}

using MemoryServer = testsupport::MemoryChannelApi;

// The link's other connector: counts what arrives, under a lock of its own only, as a JPS
// connector takes a packet.
class CountingClient final : public bridge::core::RadioClient {
 public:
  std::string GetDisplayName() override { return "counter"; }
  std::string GetID() override { return "counter"; }
  std::string GetType() override { return "counter"; }
  bool IsFullDuplex() override { return true; }
  bool IsReady() override { return true; }
  bridge::core::ClientStatus StatusSnapshot() override { return {}; }
  void Stop(base::Error) override {}
  bool WritesWithoutWaiting() override { return true; }
  base::Error WritePacket(bridge::core::PcmPacketPtr, bool) override {
    std::lock_guard lock(mu_);
    if (++count_ == target_)
      cv_.notify_all();
    return {};
  }
  void WaitFor(long count) {
    std::unique_lock lock(mu_);
    target_ = count;
    cv_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
  long target_ = 0;
};

struct Connected {
  Connected() {
    bridge::config::ConnectorConfig config;
    config.type = vocly::kConnectorType;
    config.name = "Vocly";
    config.channel_api_url = "ws://memory/";
    config.username = "bench";
    config.channel = "Dispatch";
    reader->AddLinkedClient(counter);
    vocly::Timing timing;
    timing.firstAttempt = 0ms;
    client = vocly::NewClientWithTiming(
        service, config, reader, "Bench", false, timing,
        [this](std::string_view, const vocly::DialOptions&)
            -> base::Result<std::shared_ptr<vocly::WebSocketConnection>> {
          return std::shared_ptr<vocly::WebSocketConnection>(server);
        });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!client->StatusSnapshot().IsReady()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("not ready");
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Connected() {
    client->Stop({});
    client.reset();
    reader->Release();
    service.Jobs.Wait();
  }

  bridge::core::BridgeService service{"bench"};
  std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
  std::shared_ptr<CountingClient> counter = std::make_shared<CountingClient>();
  std::shared_ptr<bridge::core::PacketReader> reader =
      std::make_shared<bridge::core::PacketReader>();
  std::shared_ptr<bridge::core::RadioClient> client;
};

void BM_OpusEncodeBare(benchmark::State& state) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<unsigned char> out(kValues);
  int offset = 0;
  for (auto _ : state) {
    const auto frame = toneFrame(offset);
    offset += kValues;
    benchmark::DoNotOptimize(
        opus_encode(enc, frame.data(), kValues, out.data(), static_cast<opus_int32>(out.size())));
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncodeBare)->UseRealTime()->MeasureProcessCPUTime();

void BM_ClientOutgoingPacket(benchmark::State& state) {
  Connected c;
  int offset = 0;
  if (c.client->WritePacket(bridge::core::NewPcmPacket(toneFrame(offset), 1, kRate), false)) {
    state.SkipWithError("stream did not start");
    return;
  }
  for (auto _ : state) {
    offset += kValues;
    // The packet is made the same way as the bare benchmark's frame.
    auto packet = bridge::core::NewPcmPacket(toneFrame(offset), 1, kRate);
    if (c.client->WritePacket(std::move(packet), false))
      state.SkipWithError("write failed");
  }
  static_cast<void>(c.client->WritePacket(nullptr, false));
}
BENCHMARK(BM_ClientOutgoingPacket)->UseRealTime()->MeasureProcessCPUTime();

std::vector<std::vector<std::uint8_t>> encodedFrames(int count, int rate = kRate) {
  const int values = rate / 50;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < count; ++i) {
    const auto pcm = toneFrame(i * values, rate);
    std::vector<std::uint8_t> out(values);
    const int n = opus_encode(enc, pcm.data(), values, out.data(), values);
    out.resize(static_cast<std::size_t>(n));
    frames.push_back(std::move(out));
  }
  opus_encoder_destroy(enc);
  return frames;
}

// Incoming audio is pipelined (the pushing thread, the connection's task), so its
// cost per packet is measured over one second of audio, 50 packets, with the bare decoder doing
// the same batches.
constexpr int kBatch = 50;

void BM_OpusDecodeBare(benchmark::State& state) {
  const auto frames = encodedFrames(kBatch);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  for (auto _ : state) {
    for (const auto& f : frames) {
      // A fresh buffer per packet, sized as the connector sizes it (twice the packet).
      std::vector<std::int16_t> pcm(2 * kValues);
      benchmark::DoNotOptimize(opus_decode(dec, f.data(), static_cast<opus_int32>(f.size()),
                                           pcm.data(), 2 * kValues, 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusDecodeBare)->UseRealTime()->MeasureProcessCPUTime();

// One 20 ms mono frame through bare libopus at rate range(0), encoded (range(1) = 1) or
// decoded (0), one frame per iteration, with the connector's settings and buffer sizes: the
// reference that the load scripts set the bridge's CPU time against.
void BM_OpusFrameBare(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int values = rate / 50;
  const bool encoding = state.range(1) != 0;
  const auto frames = encodedFrames(kBatch, rate);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder* dec = opus_decoder_create(rate, 1, &err);
  std::vector<std::vector<std::int16_t>> tone;
  for (int i = 0; i < kBatch; ++i) {
    tone.push_back(toneFrame(i * values, rate));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (encoding) {
      std::vector<unsigned char> out(static_cast<std::size_t>(values));
      benchmark::DoNotOptimize(opus_encode(enc, tone[i].data(), values, out.data(), values));
    } else {
      std::vector<std::int16_t> pcm(2 * static_cast<std::size_t>(values));
      benchmark::DoNotOptimize(opus_decode(dec, frames[i].data(),
                                           static_cast<opus_int32>(frames[i].size()), pcm.data(),
                                           2 * values, 0));
    }
    i = (i + 1) % frames.size();
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusFrameBare)
    ->ArgsProduct({{8000, 16000}, {1, 0}})
    ->ArgNames({"rate", "encode"})
    ->MeasureProcessCPUTime();

void BM_ClientIncomingPacket(benchmark::State& state) {
  Connected c;
  const auto frames = encodedFrames(kBatch);
  const auto format = vocly::outgoingStreamFormat(kValues, kRate, 1);
  c.server->Push(
      boost::json::serialize(boost::json::object{{"command", "on_stream_start"},
                                                 {"stream_id", 9},
                                                 {"codec_header", format.codecHeader},
                                                 {"packet_duration", format.packetDuration}}));
  long sent = 0;
  std::uint32_t packetId = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      const auto bytes = vocly::buildAudioPacket(9, ++packetId, f);
      c.server->Push(std::string(bytes.begin(), bytes.end()), true);
    }
    sent += kBatch;
    c.counter->WaitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ClientIncomingPacket)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
