// One received 20 ms packet handed through a three-connector link. Each destination passes the
// packet to its own output task over a hand-over channel and waits for the answer on a reply
// channel, the way real connectors do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/reply.h"
#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/connector.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/radio_client.h"
#include "bridge/core/radio_link.h"

namespace {

using bridge::config::ConnectorConfig;
using bridge::core::BridgeService;
using bridge::core::ClientStatus;
using bridge::core::PacketReader;
using bridge::core::PcmPacketPtr;

// One hand-over from WritePacket to the output task; the caller blocks on reply until the task
// answers with the write's Error.
struct PacketWrite {
  PcmPacketPtr packet;
  bool priority = false;
  base::Reply<base::Error> reply;
};

// Connector whose every write crosses threads twice: the packet goes over an unbuffered channel
// (capacity 0) to output_, and the answer comes back over a fresh reply channel made for each
// write.
class QueuedClient : public bridge::core::RadioClient {
 public:
  explicit QueuedClient(ConnectorConfig config) : config_(std::move(config)) {
    output_ = std::jthread([this] { outputLoop(); });
  }
  // Closing writes_ makes Recv in outputLoop return empty, so the loop ends and output_ can be
  // joined when the members are destroyed.
  ~QueuedClient() override { writes_->Close(); }

  std::string GetDisplayName() override { return config_.name; }
  std::string GetID() override { return config_.id; }
  std::string GetType() override { return config_.type; }
  bool IsFullDuplex() override { return false; }
  bool IsReady() override { return true; }
  ClientStatus StatusSnapshot() override {
    return bridge::core::BasicClientStatus(true, false, false, 0, {});
  }
  void Stop(base::Error) override { writes_->Close(); }
  // Returns "connector stopped" both when the send is refused by a closed channel and when the
  // reply ends without an answer.
  base::Error WritePacket(PcmPacketPtr packet, bool priority) override {
    auto reply = base::MakeReply<base::Error>();
    if (!writes_->Send(PacketWrite{std::move(packet), priority, reply})) {
      return base::Error("connector stopped");
    }
    auto answer = reply->Recv();
    return answer ? *answer : base::Error("connector stopped");
  }

 private:
  // Runs on output_ until the channel is closed; a null packet is still answered with an empty
  // Error.
  void outputLoop() {
    while (auto write = writes_->Recv()) {
      if (write->packet) {
        // Touch the samples the way an encoder would read them.
        const auto& data = write->packet->GetData();
        sink_ += std::accumulate(data.begin(), data.end(), std::int64_t{0});
      }
      write->reply->Send(base::Error());
    }
  }

  ConnectorConfig config_;
  std::shared_ptr<base::Channel<PacketWrite>> writes_ = base::MakeChannel<PacketWrite>(0);
  std::int64_t sink_ = 0;
  std::jthread output_;  // last: joined before the channel goes away
};

void BM_FanOut(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // 8000 Hz gives 8000 / 50 = 160 samples per packet, 48000 Hz gives 960.
  const std::size_t samples = static_cast<std::size_t>(rate / 50);  // 20 ms mono

  // Registers the bench-queued type for this function's scope, so each connector of that type in
  // the link is built as a QueuedClient.
  bridge::config::ScopedConnectorRegistration registration(
      "bench-queued",
      bridge::core::Connector{
          [](BridgeService&, ConnectorConfig& config, std::shared_ptr<PacketReader>,
             const std::string&, bool) { return std::make_shared<QueuedClient>(config); },
          {}});
  BridgeService service("bench");
  bridge::config::LinkConfig link;
  link.id = "bench-link";
  link.name = "bench";
  // Three connectors, named A, B and C.
  link.connectors = std::vector<ConnectorConfig>(3);
  for (int i = 0; i < 3; ++i) {
    (*link.connectors)[i].type = "bench-queued";
    (*link.connectors)[i].name = std::string(1, static_cast<char>('A' + i));
  }
  auto radioLink = bridge::core::NewRadioLink(service, link, false);
  // Each iteration reads the same packet through the reader at index 1; a non-empty Error stops
  // the run as skipped.
  const auto& receiver = radioLink->Readers()[1];

  std::vector<std::int16_t> data(samples);
  std::iota(data.begin(), data.end(), std::int16_t{0});
  PcmPacketPtr packet = bridge::core::NewPcmPacket(data, 1, rate);
  for (auto _ : state) {
    if (base::Error err = receiver->Read(packet)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  // Stopped outside the timed loop; the link is destroyed before service and registration, as
  // locals go in reverse order.
  radioLink->Stop(base::Error());
}

// Real time is measured because the work runs on the connectors' output threads, not just the
// benchmark thread.
BENCHMARK(BM_FanOut)->Arg(8000)->Arg(48000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
