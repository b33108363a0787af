#include "bridge/core/bridge_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bridge/core/connector.h"

namespace bridge::core {
namespace {

// Counts itself in the service's jobs until stopped, like a real connector's tasks.
class CountedClient : public RadioClient {
 public:
  CountedClient(BridgeService& service, config::ConnectorConfig config)
      : service_(service), config_(std::move(config)) {
    service_.Jobs.Add(1);
  }
  std::string GetDisplayName() override { return config_.name; }
  std::string GetID() override { return config_.id; }
  std::string GetType() override { return config_.type; }
  bool IsFullDuplex() override { return false; }
  bool IsReady() override { return true; }
  ClientStatus StatusSnapshot() override {
    return BasicClientStatus(true, false, false, 0, LastError{});
  }
  void Stop(base::Error) override {
    if (!stopped_.exchange(true))
      service_.Jobs.Done();
  }
  base::Error WritePacket(PcmPacketPtr, bool) override { return {}; }

 private:
  BridgeService& service_;
  config::ConnectorConfig config_;
  std::atomic<bool> stopped_{false};
};

// A status answer that waits until the test lets it go, like a connector whose tasks are busy.
struct StatusGate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

class GatedStatusClient : public CountedClient {
 public:
  GatedStatusClient(BridgeService& service, config::ConnectorConfig config, StatusGate& gate)
      : CountedClient(service, std::move(config)), gate_(gate) {}
  ClientStatus StatusSnapshot() override {
    gate_.entered.set_value();
    gate_.released.wait();
    return CountedClient::StatusSnapshot();
  }

 private:
  StatusGate& gate_;
};

class BridgeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("bridge_service_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  config::AppConfiguration configuration(int links) {
    config::AppConfiguration c;
    c.FileName = (dir / "bridge").string();
    c.links.emplace();
    for (int i = 0; i < links; ++i) {
      config::LinkConfig link;
      link.name = "L" + std::to_string(i);
      link.connectors.emplace();
      config::ConnectorConfig connector;
      connector.type = "test-counted";
      connector.name = "c" + std::to_string(i);
      link.connectors->push_back(connector);
      c.links->push_back(link);
    }
    return c;
  }

  std::filesystem::path dir;
  config::ScopedConnectorRegistration counted{
      "test-counted", Connector{[](BridgeService& service, config::ConnectorConfig& config,
                                   std::shared_ptr<PacketReader>, const std::string&, bool) {
                                  return std::make_shared<CountedClient>(service, config);
                                },
                                nullptr}};
};

base::Result<AudioDeviceNames> noAudio() {
  return base::Error("no audio back-end");
}

TEST_F(BridgeServiceTest, LinksWithAnErrorAreSkippedAndTheOthersRun) {
  auto c = configuration(3);
  (*c.links)[1].Error = base::Error("invalid priority 'x'");
  auto service = NewBridgeService(c, "1.28.1", noAudio);

  auto status = service->Status();
  ASSERT_EQ(status.links.size(), 2u);
  EXPECT_EQ(status.links[0].name, "L0");
  EXPECT_EQ(status.links[1].name, "L2");
  EXPECT_EQ(status.app_version, "1.28.1");
  EXPECT_EQ(status.config_file, (dir / "bridge.json").string());
  EXPECT_EQ(service->Jobs.Count(), 2);

  // Identifiers were assigned and written back to the file.
  EXPECT_EQ(status.links[0].id.size(), 36u);
  EXPECT_TRUE(std::filesystem::exists(dir / "bridge.json"));

  service->Stop(base::Error{});
  EXPECT_TRUE(service->Jobs.WaitFor(std::chrono::seconds(30)));
}

// The service and its links hold no lock while a connector answers, so a stop is never held
// up behind a status request that waits for a busy connector.
TEST_F(BridgeServiceTest, StopDoesNotWaitForAStatusAnswerInProgress) {
  StatusGate gate;
  config::ScopedConnectorRegistration gated{
      "test-gated", Connector{[&gate](BridgeService& service, config::ConnectorConfig& config,
                                      std::shared_ptr<PacketReader>, const std::string&, bool) {
                                return std::make_shared<GatedStatusClient>(service, config, gate);
                              },
                              nullptr}};
  auto c = configuration(1);
  (*c.links)[0].connectors->front().type = "test-gated";
  auto service = NewBridgeService(c, "1", noAudio);

  auto status = std::async(std::launch::async, [&] { return service->Status(); });
  gate.entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { service->Stop(base::Error{}); });
  const bool stoppedWhileBusy =
      stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.release.set_value();
  EXPECT_TRUE(stoppedWhileBusy) << "Stop waited for a connector's status answer";
  EXPECT_EQ(status.get().links.size(), 1u);
  EXPECT_TRUE(service->Jobs.WaitFor(std::chrono::seconds(30)));
}

TEST_F(BridgeServiceTest, DeviceListsAreTheOnesListedAtTheStart) {
  auto c = configuration(0);
  int listed = 0;
  auto service = NewBridgeService(c, "1", [&]() -> base::Result<AudioDeviceNames> {
    ++listed;
    return AudioDeviceNames{{"Speakers", "Headset"}, {"Microphone"}};
  });
  auto [playbacks, captures] = service->GetAudioDevices();
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(playbacks, (std::vector<std::string>{"Speakers", "Headset"}));
  EXPECT_EQ(captures, std::vector<std::string>{"Microphone"});
}

TEST_F(BridgeServiceTest, DeviceListsAreEmptyWhenDevicesCannotBeListed) {
  auto c = configuration(0);
  auto service = NewBridgeService(c, "1", noAudio);
  auto [playbacks, captures] = service->GetAudioDevices();
  EXPECT_TRUE(playbacks.empty());
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(service->Jobs.Count(), 0);
}

}  // namespace
}  // namespace bridge::core
