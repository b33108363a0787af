#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"

// Channel API connectors among the link's other connectors: what the link does with the audio
// they receive must never hold up their own reading.
namespace bridge::vocly::testing {
namespace {

// The link's connectors each with its own reader, as the bridge builds them; every one is the
// link's priority type.
class ClientLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimProcess::Path().empty()) << "channel-api-sim is not built";
  }

  void TearDown() override {
    for (const auto& client : clients)
      client->Stop({});
    for (const auto& reader : readers)
      reader->Release();
    clients.clear();
    EXPECT_TRUE(service.Jobs.WaitFor(20s));
  }

  std::shared_ptr<core::PacketReader> NewReader() {
    auto reader = std::make_shared<core::PacketReader>();
    reader->SetPrimary(true);
    readers.push_back(reader);
    return reader;
  }

  Client& Connect(const SimProcess& sim, std::shared_ptr<core::PacketReader> reader,
                  const Timing& timing) {
    config::ConnectorConfig config = VoclySettings(sim.url());
    config.name = "Vocly " + std::to_string(clients.size() + 1);
    clients.push_back(
        NewClientWithTiming(service, config, std::move(reader), "Link", false, timing));
    return static_cast<Client&>(*clients.back());
  }

  static bool WaitReady(Client& client) {
    return Eventually([&] { return client.StatusSnapshot().IsReady(); });
  }

  core::BridgeService service{"test-version"};
  std::vector<std::shared_ptr<core::PacketReader>> readers;
  std::vector<std::shared_ptr<core::RadioClient>> clients;
};

// Opens once, when asked or when it goes out of scope, so that a failed assertion never leaves
// a connector's task waiting on it.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }

  std::shared_future<void> Opened() { return opened_; }
  void Open() {
    if (!open_) {
      open_ = true;
      promise_.set_value();
    }
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool open_ = false;
};

// Starts answer late, so that a first packet still waits for its stream id when the other
// connector's first packet arrives; short enough that a wait for a blocked reader shows as a
// stream start that timed out, well before the test's own limits.
Timing LinkTiming() {
  Timing t = FastTiming();
  t.streamStartTimeout = 3s;
  return t;
}

TEST_F(ClientLinkTest, TwoConnectorsStartingOnEachOthersAudioAtOnceBothSend) {
  SimProcess simA;
  SimProcess simB;
  ASSERT_TRUE(simA.ok());
  ASSERT_TRUE(simB.ok());
  auto readerA = NewReader();
  auto readerB = NewReader();
  Client& a = Connect(simA, readerA, LinkTiming());
  Client& b = Connect(simB, readerB, LinkTiming());
  readerA->AddLinkedClient(clients[1]);
  readerB->AddLinkedClient(clients[0]);
  ASSERT_TRUE(WaitReady(a));
  ASSERT_TRUE(WaitReady(b));
  simA.Command("startdelay 200");
  simB.Command("startdelay 200");

  // Both connectors take their incoming message first; its audio follows after a lead, so both
  // first packets reach the other connector, each as a priority start over the message that
  // other one is receiving, at nearly the same moment.
  simA.Command("play 31 tone:1000:600 60 16000 1 0 300");
  simB.Command("play 32 tone:1000:600 60 16000 1 0 300");

  for (SimProcess* sim : {&simA, &simB}) {
    const auto stopped = sim->WaitForEvent("stream_stopped");
    ASSERT_TRUE(stopped) << "an outgoing message never ended";
    EXPECT_EQ(stopped->at("packets").to_number<std::int64_t>(), 10);
    EXPECT_EQ(stopped->at("failures").to_number<std::int64_t>(), 0);
  }
  EXPECT_NE(a.GetState().lastError.Code, 3006) << a.GetState().lastError.Err.message();
  EXPECT_NE(b.GetState().lastError.Code, 3006) << b.GetState().lastError.Err.message();
}

TEST_F(ClientLinkTest, SlowConnectorOfTheLinkDoesNotHoldUpReading) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  // The link's other connector takes nothing until the gate opens, at the latest when the test
  // body ends.
  Gate gate;
  auto entered = std::make_shared<std::atomic<int>>(0);
  core::testing::FakeBehaviour slow;
  slow.convert = [entered, opened = gate.Opened()](core::PcmPacket&) {
    ++*entered;
    opened.wait();
  };
  auto recorder = std::make_shared<core::testing::FakeClient>(
      core::testing::MakeConnectorConfig("recorder", "recorder"), slow);
  auto reader = NewReader();
  Client& client = Connect(sim, reader, LinkTiming());
  reader->AddLinkedClient(recorder);
  ASSERT_TRUE(WaitReady(client));

  sim.Command("play 41 tone:1000:600 60 16000 1");
  ASSERT_TRUE(Eventually([&] { return *entered == 1; }));
  // The stream id comes through this connector's reading while the link holds its first packet.
  const base::Error started = client.WritePacket(Tone(), true);
  gate.Open();
  EXPECT_FALSE(started) << started.message();
  EXPECT_FALSE(client.WritePacket(nullptr, true));

  // Nothing received meanwhile is lost or reordered.
  ASSERT_TRUE(sim.WaitForEvent("play_done"));
  ASSERT_TRUE(Eventually([&] { return recorder->Ends() == 1; }));
  EXPECT_EQ(recorder->Packets().size(), 10u);
}

TEST_F(ClientLinkTest, AMessageWhoseDeliveryFailsIsDroppedToItsEndOnEitherTask) {
  // Connectors that never wait take the audio from the connection's I/O task, the others from
  // its delivery task; the rules are the same.
  struct Case {
    bool withoutWaiting;
    bool refuse;
    std::size_t packetsPerMessage;
    int endsPerMessage;
  };
  for (const Case c : {Case{true, false, 10, 1}, Case{true, true, 1, 0}, Case{false, false, 10, 1},
                       Case{false, true, 1, 0}}) {
    SCOPED_TRACE(::testing::Message()
                 << "without waiting " << c.withoutWaiting << ", refuse " << c.refuse);
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    core::testing::FakeBehaviour behaviour;
    behaviour.writesWithoutWaiting = c.withoutWaiting;
    if (c.refuse)
      behaviour.refuse = base::Error("refused");
    auto recorder = std::make_shared<core::testing::FakeClient>(
        core::testing::MakeConnectorConfig("recorder", "recorder"), behaviour);
    auto reader = NewReader();
    reader->AddLinkedClient(recorder);
    Client& client = Connect(sim, reader, FastTiming());
    ASSERT_TRUE(WaitReady(client));

    for (int message = 1; message <= 2; ++message) {
      sim.Command("play " + std::to_string(50 + message) + " tone:1000:600 60 16000 1");
      ASSERT_TRUE(sim.WaitForEvent("play_done"));
      ASSERT_TRUE(Eventually([&] { return !client.GetState().isReceiving; }));
      ASSERT_TRUE(Eventually([&] {
        return recorder->Packets().size() == c.packetsPerMessage * message &&
               recorder->Ends() == c.endsPerMessage * message;
      })) << recorder->Packets().size()
          << " packets, " << recorder->Ends() << " ends after message " << message;
    }
    client.Stop({});
  }
}

}  // namespace
}  // namespace bridge::vocly::testing
