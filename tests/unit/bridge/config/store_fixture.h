#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/config/app_configuration.h"
#include "config/startup_options.h"
#include "support/config_test_support.h"
#include "support/connector_types.h"

namespace configtest {

// A scratch folder holding the configuration files of stem "rezaridezur", a capturing logger,
// no CONFIG_KEY, and a fresh startup record for every test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterConnectorTypes();
    bridge::config::ResetStartupConfigForTesting();
  }
  void TearDown() override {
    bridge::config::ResetStartupConfigForTesting();
    config::SetStartupArgs(std::vector<std::string>{});
  }

  // Moves to a new empty folder inside the scratch folder, with a fresh startup record.
  void freshFolder() {
    folder_ = dir.path() / ("case" + std::to_string(++cases_));
    std::filesystem::create_directories(folder_);
    bridge::config::ResetStartupConfigForTesting();
  }

  std::string stem() const { return (folder_ / "rezaridezur").string(); }
  std::string file(const std::string& suffix) const { return stem() + suffix; }
  void write(const std::string& suffix, const std::string& text) const {
    WriteAll(file(suffix), text);
  }

  bridge::config::LoadedConfiguration load(const std::string& environment = "dev",
                                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"rezaridezur", "-c", stem(), "-e", environment};
    args.insert(args.end(), extra.begin(), extra.end());
    config::SetStartupArgs(args);
    return bridge::config::NewAppConfiguration(log.logger);
  }

  ScratchDir dir;
  std::filesystem::path folder_ = dir.path();
  int cases_ = 0;
  CapturingLogger log;
  ScopedEnv noKey{"CONFIG_KEY", std::nullopt};
};

}  // namespace configtest
