/*
 * Shared fixture and helpers for the Channel API connector tests: fast timing, a base connector
 * config, polling, a square-wave packet, and ClientTest. ClientTest links a recording FakeClient
 * to a PacketReader and builds the connector through NewClientWithTiming on a shared
 * BridgeService. A test calls Start after SetUp has checked that the simulator exists. TearDown
 * stops the client, releases the reader and waits for the service's jobs.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"
#include "bridge/vocly/client.h"
#include "bridge/vocly/timing.h"
#include "sim_process.h"
#include "support/fake_client.h"
#include "support/wait_until.h"

namespace bridge::vocly::testing {

using namespace std::chrono_literals;

// Scaled timing: fast connection steps, generous waits for everything that must not fire by
// accident on a loaded machine.
inline Timing FastTiming() {
  // Starts from the default Timing and overrides every field that the tests measure or must keep
  // from firing.
  Timing t;
  t.firstAttempt = 10ms;
  t.backoffFirst = 100ms;
  t.backoffMax = 800ms;
  t.reconnectDelay = 100ms;
  t.handshakeTimeout = 10s;
  t.writeTimeout = 10s;
  t.logonTimeout = 20s;
  t.onlineTimeout = 20s;
  t.streamStartTimeout = 20s;
  t.channelNotReadyReconnectAfter = 80s;
  return t;
}

inline config::ConnectorConfig VoclySettings(const std::string& url) {
  config::ConnectorConfig c;
  c.type = kConnectorType;
  c.name = "Vocly";
  c.id = "11111111-2222-4333-8444-555555555555";
  c.channel_api_url = url;
  c.username = "radio1";
  c.password = "secret";
  c.channel = "Dispatch";
  // Guard 0 turns off the stream guard, so tests can start streams back to back; the guard tests
  // set their own value.
  c.stream_guard_timeout_ms = 0;
  return c;
}

// Polls until the condition holds; false after the (generous) limit.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 20s) {
  return testsupport::WaitUntil(condition, limit);
}

// Square wave of 8 frames high and 8 frames low at ±4000. The defaults of 960 values at 16000 Hz
// mono make one 60 ms packet.
inline core::PcmPacketPtr Tone(int values = 960, int rate = 16000, int channels = 1) {
  std::vector<std::int16_t> data(static_cast<std::size_t>(values));
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::int16_t>(
        ((i / static_cast<std::size_t>(channels)) % 16 < 8) ? 4000 : -4000);
  }
  return core::NewPcmPacket(std::move(data), channels, rate);
}

// One Channel API connector in a link with a recording connector, against a simulator.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator is built with these tests; without it they fail rather than pass unseen.
    ASSERT_FALSE(SimProcess::Path().empty()) << "channel-api-sim is not built";
  }

  // The client is stopped and dropped before the reader is released. The test then waits up to 20
  // s for all service jobs, so none of them outlives the fixture.
  void TearDown() override {
    if (client)
      client->Stop({});
    client.reset();
    reader->Release();
    // A false result here marks the test failed even though every assertion in its body passed.
    EXPECT_TRUE(service.Jobs.WaitFor(20s));
  }

  void Start(config::ConnectorConfig config, Timing timing = FastTiming(), bool checkMode = false) {
    // The recorder is linked once per test, even when Start runs again to build a new client
    // within the same test.
    if (!linked) {
      reader->AddLinkedClient(recorder);
      linked = true;
    }
    client = NewClientWithTiming(service, config, reader, "Link", checkMode, timing);
  }

  // Valid only while client holds a connector made by Start.
  Client& vocly() { return static_cast<Client&>(*client); }
  ClientState State() { return vocly().GetState(); }
  bool Ready() { return client->StatusSnapshot().IsReady(); }
  bool WaitReady() {
    return Eventually([&] { return Ready(); });
  }
  bool WaitError(int code) {
    return Eventually([&] { return State().lastError.Code == code; });
  }

  core::BridgeService service{"test-version"};
  std::shared_ptr<core::PacketReader> reader = std::make_shared<core::PacketReader>();
  std::shared_ptr<core::testing::FakeClient> recorder =
      std::make_shared<core::testing::FakeClient>();
  std::shared_ptr<core::RadioClient> client;
  bool linked = false;
};

}  // namespace bridge::vocly::testing
