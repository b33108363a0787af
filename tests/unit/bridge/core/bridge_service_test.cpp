/*
 * Tests BridgeService start-up, status and shutdown with fake connectors. NewBridgeService skips
 * links whose Error is set, starts the others, writes assigned ids to the configuration file, and
 * takes the audio device lists from the callback it is given. Test connector types are registered
 * by name so the service builds FakeClient instances. Each instance counts itself in the service's
 * Jobs until stopped, which lets the tests check how many connectors run and that Stop lets every
 * job end. One test holds a status answer open to show that Stop does not wait for it.
 */
#include "bridge/core/bridge_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bridge/core/connector.h"
#include "support/fake_client.h"

namespace bridge::core {
namespace {

// A connector counted in the service's jobs until stopped, like a real connector's tasks.
std::shared_ptr<RadioClient> countedClient(BridgeService& service,
                                           const config::ConnectorConfig& config,
                                           testing::FakeBehaviour behaviour = {}) {
  // The behaviour defaults to an empty FakeBehaviour when none is given.
  auto client = std::make_shared<testing::FakeClient>(config, std::move(behaviour));
  // Adds this client to the service's job count, so Jobs.Count shows one job per running
  // connector.
  client->CountIn(service);
  return client;
}

// A status answer that waits until the test lets it go, like a connector whose tasks are busy.
struct StatusGate {
  // Set by the connector as its status answer begins, so the test knows the service is inside that
  // call.
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, so the status lambda can wait on release while the test keeps the promise to fulfil
  // later.
  std::shared_future<void> released = release.get_future().share();
};

class BridgeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes out of each other's folders.
    dir = std::filesystem::temp_directory_path() /
          ("bridge_service_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  config::AppConfiguration configuration(int links) {
    config::AppConfiguration c;
    // Given without an extension. The status reports the file as "bridge.json".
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
  // Every test gets the "test-counted" type, whose factory ignores the reader and the string and
  // boolean arguments.
  config::ScopedConnectorRegistration counted{
      "test-counted", Connector{[](BridgeService& service, config::ConnectorConfig& config,
                                   std::shared_ptr<PacketReader>, const std::string&,
                                   bool) { return countedClient(service, config); },
                                nullptr}};
};

// A device lister that always fails.
base::Result<AudioDeviceNames> noAudio() {
  return base::Error("no audio back-end");
}

TEST_F(BridgeServiceTest, LinksWithAnErrorAreSkippedAndTheOthersRun) {
  auto c = configuration(3);
  (*c.links)[1].Error = base::Error("invalid priority 'x'");
  // Link 1 carries an error, so only links 0 and 2 start.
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
  // Bounded so a job that never ends fails the test instead of hanging it.
  EXPECT_TRUE(service->Jobs.WaitFor(std::chrono::seconds(30)));
}

// The service and its links hold no lock while a connector answers, so a stop is never held
// up behind a status request that waits for a busy connector.
TEST_F(BridgeServiceTest, StopDoesNotWaitForAStatusAnswerInProgress) {
  StatusGate gate;
  config::ScopedConnectorRegistration gated{
      "test-gated", Connector{[&gate](BridgeService& service, config::ConnectorConfig& config,
                                      std::shared_ptr<PacketReader>, const std::string&, bool) {
                                testing::FakeBehaviour gated;
                                gated.status = [&gate](int) {
                                  gate.entered.set_value();
                                  gate.released.wait();
                                  return BasicClientStatus(true, false, false, 0, LastError{});
                                };
                                return countedClient(service, config, std::move(gated));
                              },
                              nullptr}};
  auto c = configuration(1);
  (*c.links)[0].connectors->front().type = "test-gated";
  auto service = NewBridgeService(c, "1", noAudio);

  // Status runs on its own thread, and the test waits until the connector is inside its answer
  // before Stop starts on a third thread.
  auto status = std::async(std::launch::async, [&] { return service->Status(); });
  gate.entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { service->Stop(base::Error{}); });
  const bool stoppedWhileBusy =
      stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before the assertions, so both threads can finish even when the check fails.
  gate.release.set_value();
  EXPECT_TRUE(stoppedWhileBusy) << "Stop waited for a connector's status answer";
  // The held-up status call still completes and reports the one link.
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
  // The lister ran exactly once by the time the lists were read.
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
  // With no links, no connector job is started.
  EXPECT_EQ(service->Jobs.Count(), 0);
}

}  // namespace
}  // namespace bridge::core
