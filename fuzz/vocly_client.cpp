// The Channel API connector itself against a server in memory: after the logon and the channel's
// "online", every message of the input (text or binary) reaches the client as from a WebSocket.
// Stream starts and stops, audio of the active and of other streams, responses to unsent commands,
// refusals and kicks all go through the real state machine; the link's other connector checks each
// packet it is handed, and every connector ends cleanly.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"
#include "bridge/vocly/client.h"
#include "bridge/vocly/websocket.h"
#include "fuzz_support.h"
#include "support/memory_connection.h"

namespace {

namespace core = bridge::core;
namespace vocly = bridge::vocly;
using namespace std::chrono_literals;

constexpr std::size_t kMaxMessages = 48;

// The server side: the input's messages, which the client receives in order; drained once the
// client waits for more with nothing left, or once the connection has been closed. The client's
// writes are taken and dropped.
class MemoryServer final : public testsupport::MemoryConnection {
 public:
  explicit MemoryServer(const std::deque<vocly::WsMessage>& messages) {
    for (const vocly::WsMessage& message : messages)
      Push(message.data, message.binary);
  }
  base::Error Queue(vocly::WsMessage) override { return {}; }
};

// The link's other connector: every packet it is handed must be decoded audio of an Opus rate.
class Destination final : public core::RadioClient {
 public:
  std::string GetDisplayName() override { return "destination"; }
  std::string GetID() override { return "destination"; }
  std::string GetType() override { return "destination"; }
  bool IsFullDuplex() override { return true; }
  bool IsReady() override { return true; }
  core::ClientStatus StatusSnapshot() override { return {}; }
  void Stop(base::Error) override {}
  base::Error WritePacket(core::PcmPacketPtr packet, bool) override {
    if (!packet)
      return {};
    const int rate = packet->GetSampleRate();
    const int channels = packet->GetChannelsNum();
    FUZZ_CHECK(rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000);
    FUZZ_CHECK(channels == 1 || channels == 2);
    const std::size_t values = packet->GetData().size();
    FUZZ_CHECK(values > 0 && values % static_cast<std::size_t>(channels) == 0);
    FUZZ_CHECK(values <= static_cast<std::size_t>(rate / 1000 * 120 * channels));
    return {};
  }
};

std::deque<vocly::WsMessage> messagesOf(const std::uint8_t* data, std::size_t size) {
  std::deque<vocly::WsMessage> messages = {
      {false, R"({"seq":1,"success":true})"},
      {false, R"({"command":"on_channel_status","channel":"dispatch","status":"online"})"},
  };
  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes() > 0 && messages.size() < kMaxMessages) {
    const bool binary = input.ConsumeBool();
    messages.push_back({binary, input.ConsumeRandomLengthString()});
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto server = std::make_shared<MemoryServer>(messagesOf(data, size));
  core::BridgeService service("fuzz");
  auto reader = std::make_shared<core::PacketReader>();
  reader->AddLinkedClient(std::make_shared<Destination>());

  bridge::config::ConnectorConfig config;
  config.type = vocly::kConnectorType;
  config.name = "Vocly";
  config.channel_api_url = "ws://memory/";
  config.username = "bridge";
  config.password = "secret";
  config.channel = "dispatch";
  vocly::Timing timing;
  timing.firstAttempt = 0ms;
  // One connection per input: no reconnection within it.
  timing.reconnectDelay = std::chrono::hours(1);
  timing.backoffFirst = std::chrono::hours(1);
  bool dialed = false;
  auto client = vocly::NewClientWithTiming(
      service, config, reader, "Fuzz", false, timing,
      [&](std::string_view,
          const vocly::DialOptions&) -> base::Result<std::shared_ptr<vocly::WebSocketConnection>> {
        FUZZ_CHECK(!dialed);
        dialed = true;
        return std::shared_ptr<vocly::WebSocketConnection>(server);
      });
  server->WaitDrained();
  client->Stop({});
  client.reset();
  reader->Release();
  service.Jobs.Wait();
  return 0;
}
