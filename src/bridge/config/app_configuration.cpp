/*
 * Loads the application configuration from its files and writes it back. A process-wide store
 * holds the startup record, read once under one mutex, and a second mutex that serializes edits.
 * NewAppConfiguration copies that record into a fresh configuration. InitConfiguration then
 * decodes the main file, applies the environment overlay and then the runtime overlay, loads the
 * key and opens the secrets. writeUpdatedConfigToFile seals the secrets before an atomic write.
 */
#include "bridge/config/app_configuration.h"

#include <mutex>
#include <optional>

#include "bridge/config/config_codec.h"
#include "bridge/config/config_secrets.h"
#include "bridge/config/config_validation.h"
#include "config/atomic_file.h"

namespace bridge::config {
namespace {

constexpr const char* kAppName = "rezaridezur";

// The store's process-wide state: the startup record (file names and options, read once) and
// the editing turn.
struct Store {
  std::mutex mu;
  std::optional<JsonFileConfiguration> record;
  std::mutex editTurn;
};

Store& store() {
  // A function-local static, so it is constructed once, on first use, and its construction is
  // thread-safe.
  static Store instance;
  return instance;
}

}  // namespace

LoadedConfiguration NewAppConfiguration(const logging::Logger& logger) {
  LoadedConfiguration loaded;
  {
    Store& s = store();
    const std::lock_guard lock(s.mu);
    if (!s.record) {
      logger.Println("Config not loaded, create new");
      s.record = ::config::NewJsonConfig(kAppName);
    }
    // Copies only the JsonFileConfiguration base (file names and options) into the fresh
    // configuration. Its other members keep their defaults until InitConfiguration fills them.
    static_cast<JsonFileConfiguration&>(loaded.configuration) = *s.record;
  }
  logger.Printf("Loading config file {}.json", loaded.configuration.FileName);
  loaded.error = InitConfiguration(loaded.configuration);
  // Keeping the error inside the configuration lets writeUpdatedConfigToFile refuse to write a
  // partly loaded configuration later.
  loaded.configuration.LoadError = loaded.error;
  if (loaded.error)
    logger.Println("Configuration read failed: ", loaded.error.message());
  VerifyConfiguration(loaded.configuration);
  return loaded;
}

base::Error InitConfiguration(AppConfiguration& target) {
  auto bytes = target.Read();
  if (!bytes)
    return bytes.error();
  if (base::Error err = DecodeAppConfiguration(*bytes, target)) {
    // What was decoded is still used, so its secrets must be usable too.
    target.LoadKey();
    OpenSecrets(target);
    return err;
  }
  // The runtime overlay is applied after the environment overlay, so where both set a member, the
  // runtime value is the one that remains.
  if (auto overlay = target.ReadEnvironmentConfig())
    ApplyOverlay(target, *overlay);
  if (auto overlay = target.ReadRuntimeConfig())
    ApplyOverlay(target, *overlay);
  const ::config::KeySource source = target.LoadKey();
  OpenSecrets(target);
  if (source != ::config::KeySource::kEnvironment)
    target.ConfigureLogger();
  return {};
}

base::Error writeUpdatedConfigToFile(const AppConfiguration& configuration,
                                     const std::string& path) {
  if (configuration.LoadError) {
    return configuration.LoadError.Wrap(
        "the configuration is not written because loading it failed: ");
  }
  auto sealed = SealSecrets(configuration, path);
  if (!sealed)
    return sealed.error();
  return ::config::WriteFileAtomically(
      path, EncodeAppConfiguration(*sealed, ::config::JsonStyle::kIndented));
}

logging::LogSettings LogSettingsOf(const LogConfig& log) {
  return {log.log_file, log.max_size_mb, log.max_backups, log.disable_logging_to_file};
}

std::unique_lock<std::mutex> AcquireEditTurn() {
  return std::unique_lock(store().editTurn);
}

void ResetStartupConfigForTesting() {
  Store& s = store();
  const std::lock_guard lock(s.mu);
  s.record.reset();
}

}  // namespace bridge::config
