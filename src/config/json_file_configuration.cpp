#include "config/json_file_configuration.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/aux_logger.h"
#include "config/json_text.h"
#include "config/secret_cipher.h"
#include "config/startup_options.h"

namespace config {
namespace {

base::Error systemError(std::string_view what, const std::string& path, int code) {
  const std::error_code ec(code, std::generic_category());
  return base::Error(fmt::format("{} {}: {}", what, path, ec.message()), ec);
}

base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return systemError("open", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return systemError("read", path, code);
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

base::Result<boost::json::object> readObject(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes)
    return bytes.error();
  auto parsed = ParseJson(*bytes);
  if (!parsed)
    return parsed.error().Wrap(path + ": ");
  if (!parsed->is_object())
    return base::Errorf("{}: not a JSON object", path);
  return std::move(parsed->get_object());
}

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

// Creates path with the key, readable and writable by its owner only; never replaces a file.
base::Error createKeyFile(const std::string& path, const PrivateKey& key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return systemError("create", path, errno);
  const std::string text = KeyToText(key) + "\n";
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  const int code = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    return systemError("write", path, ok ? errno : code);
  }
  return {};
}

}  // namespace

bool JsonFileConfiguration::IsProduction() const {
  return Environment.empty() || Environment == "prod";
}

std::string JsonFileConfiguration::MainFileName() const {
  return FileName + ".json";
}

std::string JsonFileConfiguration::EnvironmentFileName() const {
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
  return readFile(MainFileName());
}

base::Result<boost::json::object> JsonFileConfiguration::ReadEnvironmentConfig() const {
  return readObject(EnvironmentFileName());
}

base::Result<boost::json::object> JsonFileConfiguration::ReadRuntimeConfig() const {
  return readObject(RuntimeFileName());
}

KeySource JsonFileConfiguration::LoadKey() {
  if (const char* fromEnvironment = std::getenv("CONFIG_KEY");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    Key = KeyFromText(fromEnvironment);
    return KeySource::kEnvironment;
  }
  if (auto text = readFile(chosenKeyFile(*this))) {
    Key = KeyFromText(*text);
    return KeySource::kFile;
  }
  return KeySource::kNone;
}

base::Result<KeySource> JsonFileConfiguration::EnsureKey() {
  if (Key)
    return KeySource::kFile;
  if (const KeySource source = LoadKey(); source != KeySource::kNone)
    return source;
  const std::string file = chosenKeyFile(*this);
  if (exists(file)) {
    return base::Errorf("the configuration key file {} cannot be read", file);
  }
  auto key = GenerateKey();
  if (!key)
    return key.error();
  const std::string target = FallbackKeyFileName();
  if (base::Error err = createKeyFile(target, *key)) {
    // Another writer may have created it meanwhile: use that key.
    if (err.cause() != std::errc::file_exists)
      return err;
    auto text = readFile(target);
    if (!text)
      return text.error();
    Key = KeyFromText(*text);
    return KeySource::kFile;
  }
  Key = *key;
  return KeySource::kGenerated;
}

void JsonFileConfiguration::ConfigureLogger() const {
  ConfigureAuxLogger(ExtendedLogging, AppName, Environment);
  AuxLog(AuxLevel::kInfo, fmt::format("Starting {} in {} environment...", AppName, Environment));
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
