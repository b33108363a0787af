#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "bridge/config/config_model.h"
#include "log/log_settings.h"
#include "log/logs.h"

// Loading the configuration from its files and writing it back: the one way in and the one way
// out for the rest of the program.
namespace bridge::config {

// A loaded configuration and the error met while reading it. The configuration is always
// usable: it holds what could be read, completed with the defaults.
struct LoadedConfiguration {
  AppConfiguration configuration;
  base::Error error;
};

// Reads the configuration afresh from its files (main file, overlays, key), completes and
// verifies it. The first call of the process parses the startup options.
LoadedConfiguration NewAppConfiguration(const logging::Logger& logger);

// Fills target from its files: decodes the main file, applies the environment and runtime
// overlays, loads the key and opens the secret values.
base::Error InitConfiguration(AppConfiguration& target);

// Takes the store's editing turn: one load-change-write at a time, so that two edits neither
// interleave their writes nor lose one another's change. Hold it from the load to the write.
std::unique_lock<std::mutex> AcquireEditTurn();

// Writes the configuration to path as tab-indented JSON, secret values encrypted, replacing the
// file atomically. When a secret must be written and no key is loaded, a key is generated into
// the configuration's fallback key file first. A configuration whose loading failed is refused:
// it holds only part of the file.
base::Error writeUpdatedConfigToFile(const AppConfiguration& configuration,
                                     const std::string& path);

// The log output's settings from the configuration's "log" member.
logging::LogSettings LogSettingsOf(const LogConfig& log);

// Forgets the startup record so that the next NewAppConfiguration parses the startup options
// again. For tests.
void ResetStartupConfigForTesting();

}  // namespace bridge::config
