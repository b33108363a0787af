/*
 * Locates, reads and keys the JSON configuration of one application. Every file name derives from
 * FileName and Environment, where production means an empty Environment or "prod". The key comes
 * from CONFIG_KEY, then from the key file; failing both, it is generated and written owner-only to
 * FileName.key. NewJsonConfig fills the names from the startup options but loads no key; LoadKey
 * or EnsureKey set Key.
 */
#include "config/json_file_configuration.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/file_io.h"
#include "config/json_text.h"
#include "config/secret_cipher.h"
#include "config/startup_options.h"
#include "log/aux_logger.h"

namespace config {
namespace {

// Read failures pass through unchanged, parse failures get the path in front, and valid JSON that
// is not an object is an error too.
base::Result<boost::json::object> readObject(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes)
    return bytes.error();
  auto parsed = ParseJson(*bytes);
  if (!parsed)
    return parsed.error().Wrap(path + ": ");
  if (!parsed->is_object())
    return base::Errorf("{}: not a JSON object", path);
  return std::move(parsed->get_object());
}

// Used to choose and guard the key file: a file found this way is never replaced by a generated
// key.
bool exists(const std::string& path) {
  std::error_code ec;
  const bool found = std::filesystem::exists(path, ec);
  // A file that cannot even be looked at is there as far as the caller can tell.
  return found || (ec && ec != std::errc::no_such_file_or_directory);
}

// The key file LoadKey reads: the environment's, or outside production the fallback when the
// environment's does not exist.
std::string chosenKeyFile(const JsonFileConfiguration& files) {
  std::string file = files.KeyFileName();
  if (!exists(file) && !files.IsProduction())
    file = files.FallbackKeyFileName();
  return file;
}

}  // namespace

bool JsonFileConfiguration::IsProduction() const {
  return Environment.empty() || Environment == "prod";
}

std::string JsonFileConfiguration::MainFileName() const {
  return FileName + ".json";
}

std::string JsonFileConfiguration::EnvironmentFileName() const {
  // With FileName "app", production reads app.json, app.runtime.json and app.key. Environment
  // "dev" reads app.dev.json, app.dev.runtime.json and app.dev.key, while MainFileName stays
  // app.json.
  return IsProduction() ? FileName + ".json" : FileName + "." + Environment + ".json";
}

std::string JsonFileConfiguration::RuntimeFileName() const {
  return IsProduction() ? FileName + ".runtime.json"
                        : FileName + "." + Environment + ".runtime.json";
}

std::string JsonFileConfiguration::KeyFileName() const {
  return IsProduction() ? FileName + ".key" : FileName + "." + Environment + ".key";
}

std::string JsonFileConfiguration::FallbackKeyFileName() const {
  return FileName + ".key";
}

base::Result<std::string> JsonFileConfiguration::Read() const {
  return ReadWholeFile(MainFileName());
}

base::Result<boost::json::object> JsonFileConfiguration::ReadEnvironmentConfig() const {
  return readObject(EnvironmentFileName());
}

base::Result<boost::json::object> JsonFileConfiguration::ReadRuntimeConfig() const {
  return readObject(RuntimeFileName());
}

KeySource JsonFileConfiguration::LoadKey() {
  // A non-empty CONFIG_KEY wins over any key file.
  if (const char* fromEnvironment = std::getenv("CONFIG_KEY");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    Key = KeyFromText(fromEnvironment);
    return KeySource::kEnvironment;
  }
  if (auto text = ReadWholeFile(chosenKeyFile(*this))) {
    Key = KeyFromText(*text);
    return KeySource::kFile;
  }
  // A key file that is missing or unreadable gives kNone. The read error is dropped, and EnsureKey
  // tells the two cases apart.
  return KeySource::kNone;
}

base::Result<KeySource> JsonFileConfiguration::EnsureKey() {
  if (Key)
    return KeySource::kFile;
  if (const KeySource source = LoadKey(); source != KeySource::kNone)
    return source;
  const std::string file = chosenKeyFile(*this);
  // LoadKey found nothing, so an existing file here cannot be read; failing keeps its key from
  // being replaced.
  if (exists(file)) {
    return base::Errorf("the configuration key file {} cannot be read", file);
  }
  auto key = GenerateKey();
  if (!key)
    return key.error();
  // A generated key always goes to FileName.key, also outside production, where chosenKeyFile then
  // finds it as the fallback on later runs.
  const std::string target = FallbackKeyFileName();
  if (base::Error err = CreateOwnerOnlyFile(target, KeyToText(*key) + "\n")) {
    // Another writer may have created it meanwhile: use that key.
    if (err.cause() != std::errc::file_exists)
      return err;
    auto text = ReadWholeFile(target);
    if (!text)
      return text.error();
    Key = KeyFromText(*text);
    return KeySource::kFile;
  }
  // Key is set only after the file holds it, so a failed write leaves no key that later runs would
  // not find.
  Key = *key;
  return KeySource::kGenerated;
}

void JsonFileConfiguration::ConfigureLogger() const {
  logging::ConfigureAuxLogger(ExtendedLogging, AppName, Environment);
  logging::AuxLog(logging::AuxLevel::kInfo,
                  fmt::format("Starting {} in {} environment...", AppName, Environment));
}

JsonFileConfiguration NewJsonConfig(const std::string& appName) {
  const StartupOptions options = GetStartupConfig(appName);
  JsonFileConfiguration record;
  record.FileName = options.FileName;
  record.InstanceId = options.InstanceId;
  record.Environment = options.Environment;
  record.ExtendedLogging = options.ExtendedLogging;
  record.AppName = appName;
  return record;
}

}  // namespace config
