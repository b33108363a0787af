#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

// The base record of a file-backed configuration: where its files are, which startup options
// were given, and the key for its secret values. None of these fields is read from or written
// to JSON.
namespace config {

using PrivateKey = std::array<std::uint8_t, 32>;

// Where LoadKey found the key.
enum class KeySource { kNone, kEnvironment, kFile, kGenerated };

struct JsonFileConfiguration {
  std::string FileName;         // file name stem, without extension (option -c)
  std::int64_t InstanceId = 0;  // option -i; carried, not used
  std::string Environment;
  bool ExtendedLogging = false;
  std::string AppName;
  std::optional<PrivateKey> Key;
  // The stored (encrypted) text of each secret value that was read with Key, by its clear
  // text, so that writing an unchanged value keeps the file's bytes.
  std::map<std::string, std::string> SealedSecrets;

  // True when the environment is empty or "prod".
  bool IsProduction() const;
  bool CanEncrypt() const { return Key.has_value(); }

  std::string MainFileName() const;
  std::string EnvironmentFileName() const;
  std::string RuntimeFileName() const;
  std::string KeyFileName() const;
  // The stem plus ".key": looked for outside production when KeyFileName does not exist, and
  // where a generated key is stored.
  std::string FallbackKeyFileName() const;

  // The main file's bytes, or the operating system's error.
  base::Result<std::string> Read() const;
  // An overlay file parsed as a JSON object, or why it could not be.
  base::Result<boost::json::object> ReadEnvironmentConfig() const;
  base::Result<boost::json::object> ReadRuntimeConfig() const;

  // Loads Key from CONFIG_KEY when it is set and not empty, otherwise from the key file (with
  // the fallback outside production). A missing or unreadable file leaves Key empty.
  KeySource LoadKey();

  // Makes sure a key is loaded: as LoadKey does, or, when no key file exists at all, by
  // generating a random key into FallbackKeyFileName (owner-only permissions). A key file that
  // exists but cannot be read is an error.
  base::Result<KeySource> EnsureKey();

  // Sets up the auxiliary logger on standard error and writes its "Starting" entry.
  void ConfigureLogger() const;
};

// The startup record: the parsed startup options (default stem appName) and AppName.
JsonFileConfiguration NewJsonConfig(const std::string& appName);

}  // namespace config
