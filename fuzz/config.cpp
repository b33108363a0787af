// The configuration file as a hand or an older version wrote it, with its environment and
// runtime overlays: decoding with each connector type's validation, the overlays, the secret
// values opened with the key, completion and verification; then the writer. What is written
// (secrets sealed) must read back as the same configuration, link verdicts included.
//
// Input: the main file, then optionally a NUL byte and the environment overlay, then a NUL byte
// and the runtime overlay.
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config/config_codec.h"
#include "bridge/config/config_model.h"
#include "bridge/config/config_secrets.h"
#include "bridge/config/config_validation.h"
#include "bridge/config/connector_types.h"
#include "bridge/jps/validate_config.h"
#include "bridge/usbgw/validate_config.h"
#include "bridge/vocly/validate_config.h"
#include "config/json_text.h"
#include "config/secret_cipher.h"
#include "fuzz_support.h"

namespace {

namespace bc = bridge::config;
using bc::AppConfiguration;

// The key of the test fixtures, so that their sealed values open.
constexpr std::string_view kKeyText = "VyJxFXvs2kaTvnq2VtBmt8zxbONIMiyOCrd0W5kYCg4=";

// The connector types with their real checks; their notices are not logged here.
void registerTypes() {
  using Check =
      base::Error (*)(bc::ConnectorConfig&, const boost::json::object&, std::vector<std::string>&);
  const std::pair<const char*, Check> types[] = {
      {"jps-roip", bridge::jps::CheckConfig},
      {"vocly-channel-api", bridge::vocly::CheckConfig},
      {"vocly-usb-gateway", bridge::usbgw::CheckConfig},
  };
  for (const auto& [type, check] : types) {
    auto record = std::make_shared<bc::ConnectorType>();
    record->Validator = [check = check](bc::ConnectorConfig& config,
                                        const boost::json::object& raw) {
      std::vector<std::string> notices;
      return check(config, raw, notices);
    };
    bc::RegisterConnectorType(type, std::move(record));
  }
}

AppConfiguration withKey() {
  AppConfiguration configuration;
  configuration.Key = config::KeyFromText(kKeyText);
  return configuration;
}

// Loading as the program does it, from texts instead of files.
base::Error load(std::string_view main, const std::vector<std::string_view>& overlays,
                 AppConfiguration& configuration) {
  base::Error err = bc::DecodeAppConfiguration(main, configuration);
  if (!err) {
    for (std::string_view text : overlays) {
      auto overlay = config::ParseJson(text);
      if (overlay && overlay->is_object())
        bc::ApplyOverlay(configuration, overlay->get_object());
    }
  }
  bc::OpenSecrets(configuration);
  bc::VerifyConfiguration(configuration);
  return err;
}

std::vector<std::string> verdicts(const AppConfiguration& configuration) {
  std::vector<std::string> out;
  for (const auto& link : *configuration.links)
    out.push_back(link.Error ? "error: " + link.Error.message() : "ok");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  registerTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitAtNul(data, size, 3);
  const std::vector<std::string_view> overlays(parts.begin() + 1, parts.end());

  AppConfiguration first = withKey();
  const base::Error err = load(parts[0], overlays, first);
  FUZZ_CHECK(first.links.has_value());
  const std::string compact = bc::EncodeAppConfiguration(first, config::JsonStyle::kCompact);
  FUZZ_CHECK(config::ParseJson(compact));
  if (err)
    return 0;  // only part of the file was read; the program never writes such a configuration

  auto sealed = bc::SealSecrets(first, "unused.json");
  FUZZ_CHECK(sealed);
  const std::string written = bc::EncodeAppConfiguration(*sealed, config::JsonStyle::kIndented);

  AppConfiguration second = withKey();
  const base::Error again = load(written, {}, second);
  if (again) {
    std::fprintf(stderr, "written configuration does not read back: %s\n", again.message().c_str());
    FUZZ_CHECK(!again);
  }
  const std::string reread = bc::EncodeAppConfiguration(second, config::JsonStyle::kCompact);
  if (reread != compact)
    std::fprintf(stderr, "read:\n%s\nread back:\n%s\n", compact.c_str(), reread.c_str());
  FUZZ_CHECK(reread == compact);
  FUZZ_CHECK(verdicts(second) == verdicts(first));
  return 0;
}
