/*
 * Gives each editing test a fresh folder in the system temporary folder, named by process id and a
 * counter, and startup options whose "-c" names the stem "rezaridezur" in that folder with
 * environment "dev". CONFIG_KEY is cleared for the test and set back afterwards if it held a
 * non-empty value. EditTypes registers "jps-roip" and "vocly-channel-api" connector types that
 * build started fake clients. A test writes JSON with writeConfig, then reads it through load or
 * loadOk, which pass the fixture's capturing logger to NewAppConfiguration. kTwoLinks is a ready
 * sample configuration, and ConnectorNames lists a link's connector names.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/config/app_configuration.h"
#include "bridge/config/config_validation.h"
#include "bridge/core/connector.h"
#include "config/startup_options.h"
#include "log/logs.h"
#include "support/capturing_sink.h"
#include "support/env_vars.h"
#include "support/fake_connector.h"

// A scratch configuration for the editing tests: a folder with the main file of stem
// "rezaridezur", the startup options pointing at it, and stand-ins for the connector types.
namespace edittest {

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// "jps-roip" and "vocly-channel-api" stand-ins: connectors that start at once (so that the
// link check passes) and a validator that wants a remote_ip for JPS and fills a default.
class EditTypes {
 public:
  // The JPS validator refuses a connector whose remote_ip is empty, and sets jitter_buffer_size to
  // 1000 when it is 0. The Channel API type gets an empty validator.
  EditTypes()
      : jps_("jps-roip", bridge::core::Connector{creator(),
                                                 [](bridge::config::ConnectorConfig& c,
                                                    const boost::json::object&) {
                                                   if (c.remote_ip.empty())
                                                     return base::Error("remote_ip is required");
                                                   if (c.jitter_buffer_size == 0)
                                                     c.jitter_buffer_size = 1000;
                                                   return base::Error{};
                                                 }}),
        vocly_("vocly-channel-api", bridge::core::Connector{creator(), {}}) {}

 private:
  // Each client is started before the creator returns, so it counts as running at once. It shares
  // the journal of this EditTypes.
  bridge::core::ConnectorCreator creator() {
    return
        [journal = journal_](bridge::core::BridgeService&, bridge::config::ConnectorConfig& config,
                             std::shared_ptr<bridge::core::PacketReader> reader, const std::string&,
                             bool) -> std::shared_ptr<bridge::core::RadioClient> {
          auto client = std::make_shared<bridge::core::testing::FakeClient>(
              config, bridge::core::testing::FakeBehaviour{}, journal);
          client->Start(std::move(reader));
          return client;
        };
  }

  // Declared before jps_ and vocly_ so that it is built before creator() copies it in their
  // initialisers.
  std::shared_ptr<bridge::core::testing::Journal> journal_ =
      std::make_shared<bridge::core::testing::Journal>();
  bridge::config::ScopedConnectorRegistration jps_;
  bridge::config::ScopedConnectorRegistration vocly_;
};

class EditFixture : public ::testing::Test {
 protected:
  EditFixture() {
    // The counter keeps fixtures in one process apart, and the pid keeps test programs running at
    // once apart.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("rez-edit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~EditFixture() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void SetUp() override {
    bridge::config::ResetStartupConfigForTesting();
    // "-c" takes the stem without extension. With dir_ "/tmp/rez-edit-42-0" the stem is
    // "/tmp/rez-edit-42-0/rezaridezur", and path() adds ".json".
    config::SetStartupArgs(std::vector<std::string>{"rezaridezur", "-c", stem(), "-e", "dev"});
    if (const char* key = std::getenv("CONFIG_KEY"))
      savedKey_ = key;
    testsupport::UnsetEnvVar("CONFIG_KEY");
  }
  void TearDown() override {
    bridge::config::ResetStartupConfigForTesting();
    config::SetStartupArgs(std::vector<std::string>{});
    // A key that was unset or empty before the test stays unset.
    if (!savedKey_.empty())
      testsupport::SetEnvVar("CONFIG_KEY", savedKey_);
  }

  std::string stem() const { return (dir_ / "rezaridezur").string(); }
  std::string path() const { return stem() + ".json"; }
  std::string fileText() const { return ReadFile(path()); }
  void writeConfig(const std::string& text) const { WriteFile(path(), text); }

  bridge::config::LoadedConfiguration load() const {
    return bridge::config::NewAppConfiguration(logger_);
  }
  bridge::config::AppConfiguration loadOk() const {
    bridge::config::LoadedConfiguration loaded = load();
    // EXPECT rather than ASSERT: the test goes on, and the configuration is returned even when
    // loading failed.
    EXPECT_FALSE(loaded.error) << loaded.error.message();
    return std::move(loaded.configuration);
  }

  std::filesystem::path dir_;
  logging::Logger logger_{std::make_shared<testsupport::CapturingSink>()};
  EditTypes types_;

 private:
  std::string savedKey_;
};

// Two links: L1 with JPS connectors C1 and C2, L2 with C3.
inline const char* kTwoLinks = R"({
  "links": [
    {"id": "L1", "name": "First", "priority": "jps-roip", "connectors": [
      {"id": "C1", "type": "jps-roip", "name": "one", "remote_ip": "10.0.0.1", "remote_port": 1221},
      {"id": "C2", "type": "jps-roip", "name": "two", "remote_ip": "10.0.0.2", "remote_port": 1222}
    ]},
    {"id": "L2", "name": "Second", "connectors": [
      {"id": "C3", "type": "jps-roip", "name": "three", "remote_ip": "10.0.0.3"}
    ]}
  ]
})";

inline std::vector<std::string> ConnectorNames(const bridge::config::LinkConfig& link) {
  std::vector<std::string> names;
  // connectors is optional; a link without it yields an empty list.
  if (link.connectors) {
    for (const auto& c : *link.connectors)
      names.push_back(c.name);
  }
  return names;
}

}  // namespace edittest
