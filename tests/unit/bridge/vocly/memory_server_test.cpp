#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bridge/vocly/audio_packet.h"
#include "bridge/vocly/opus_codec.h"
#include "bridge/vocly/stream_format.h"
#include "client_fixture.h"
#include "support/memory_channel_api.h"

// The connector against the in-memory Channel API server, handed to it through its dialer seam:
// the message flow without a network or a simulator process.
namespace bridge::vocly::testing {
namespace {

using ::testing::ElementsAre;
using testsupport::MemoryChannelApi;

class MemoryServerTest : public ClientTest {
 protected:
  void SetUp() override {}

  void StartInMemory() {
    if (!linked) {
      reader->AddLinkedClient(recorder);
      linked = true;
    }
    config::ConnectorConfig settings = VoclySettings("ws://memory/");
    client = NewClientWithTiming(service, settings, reader, "Link", false, FastTiming(),
                                 [this](std::string_view, const DialOptions&) {
                                   ++dials;
                                   return base::Result<std::shared_ptr<WebSocketConnection>>(
                                       std::shared_ptr<WebSocketConnection>(server));
                                 });
  }

  std::shared_ptr<MemoryChannelApi> server = std::make_shared<MemoryChannelApi>();
  std::atomic<int> dials{0};
};

TEST_F(MemoryServerTest, OutgoingMessageStartsSendsAndStopsAStream) {
  StartInMemory();
  ASSERT_TRUE(WaitReady());
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return server->Commands().size() == 3; }));
  EXPECT_THAT(server->Commands(), ElementsAre("logon", "start_stream", "stop_stream"));
  EXPECT_EQ(server->BinaryMessages(), 2);
  EXPECT_EQ(dials, 1);
}

TEST_F(MemoryServerTest, IncomingAudioReachesTheLink) {
  StartInMemory();
  ASSERT_TRUE(WaitReady());
  const auto format = outgoingStreamFormat(960, 16000, 1);
  server->Push(
      boost::json::serialize(boost::json::object{{"command", "on_stream_start"},
                                                 {"stream_id", 9},
                                                 {"codec_header", format.codecHeader},
                                                 {"packet_duration", format.packetDuration}}));
  auto encoder = OpusStreamEncoder::Create(16000, 1);
  ASSERT_TRUE(encoder);
  auto encoded = encoder->Encode(Tone()->GetData());
  ASSERT_TRUE(encoded);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const auto bytes = buildAudioPacket(9, id, *encoded);
    server->Push(std::string(bytes.begin(), bytes.end()), true);
  }
  ASSERT_TRUE(Eventually([&] { return recorder->Packets().size() == 3; }));
  EXPECT_EQ(recorder->Packets()[0]->GetSampleRate(), 16000);
}

// Stop holds no lock while it waits for the loops: a status request and a write from other
// tasks are answered while a stop is under way, and both Stops return.
TEST_F(MemoryServerTest, ConcurrentStopsStatusAndWritesAllReturn) {
  StartInMemory();
  ASSERT_TRUE(WaitReady());
  auto first = std::async(std::launch::async, [&] { client->Stop({}); });
  auto second = std::async(std::launch::async, [&] { client->Stop({}); });
  auto status = std::async(std::launch::async, [&] { return client->StatusSnapshot(); });
  auto write = std::async(std::launch::async, [&] { return client->WritePacket(Tone(), false); });
  first.get();
  second.get();
  status.get();
  write.get();
  EXPECT_FALSE(Ready());
  EXPECT_EQ(client->WritePacket(Tone(), false).message(), "Client is not running");
  EXPECT_TRUE(server->Closed());
}

}  // namespace
}  // namespace bridge::vocly::testing
