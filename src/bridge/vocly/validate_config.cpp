/*
 * Checks a connector's raw JSON object and fills in the stream guard time-out on the config.
 * CheckConfig stops at the first required string member that is missing or empty, or that is not a
 * string. When those all pass, it settles the guard value and collects the text notes.
 * ValidateConfig runs CheckConfig and prints those notes only when it succeeds, so a failed check
 * logs nothing.
 */
#include "bridge/vocly/validate_config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "bridge/config/config_validation.h"
#include "log/logs.h"

namespace bridge::vocly {
namespace {

constexpr std::int64_t kDefaultStreamGuardMs = 1500;

// The whole milliseconds of a JSON number; a fraction is cut off.
std::int64_t wholeMilliseconds(const boost::json::value& value) {
  if (value.is_int64())
    return value.get_int64();
  if (value.is_uint64()) {
    const std::uint64_t v = value.get_uint64();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
  }
  // Reached only for doubles, because the caller passes only numbers; trunc moves toward zero, so
  // 1500.9 becomes 1500.
  const double v = std::trunc(value.get_double());
  // 2^63 is exactly representable as a double; anything at or above it does not fit.
  if (v >= 9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

}  // namespace

base::Error CheckConfig(config::ConnectorConfig& config, const boost::json::object& raw,
                        std::vector<std::string>& notices) {
  // The members are checked in this order, and the first failure is the error returned; a
  // non-string value such as 5 is reported as empty.
  for (std::string_view key : {"channel_api_url", "channel", "username", "password"}) {
    const boost::json::value* value = config::FindConfigMember(raw, key);
    if (value == nullptr) {
      return base::Errorf("vocly connector {} missing required param {}", config.name, key);
    }
    if (!value->is_string() || value->get_string().empty()) {
      return base::Errorf("vocly connector {} required param {} is empty", config.name, key);
    }
  }

  config::VoclyConfig& vocly = config;
  const boost::json::value* guard = config::FindConfigMember(raw, "stream_guard_timeout_ms");
  // A string such as "2000" is not a number, so it silently gets the default, with no notice other
  // than the final one.
  if (guard == nullptr || !guard->is_number()) {
    // A null member decodes as nothing, so it counts as absent.
    vocly.stream_guard_timeout_ms = kDefaultStreamGuardMs;
  } else if (guard->to_number<double>() < 0) {
    notices.push_back(
        fmt::format("stream_guard_timeout_ms is negative ({:f}), setting to default {}",
                    guard->to_number<double>(), kDefaultStreamGuardMs));
    vocly.stream_guard_timeout_ms = kDefaultStreamGuardMs;
  } else {
    vocly.stream_guard_timeout_ms = wholeMilliseconds(*guard);
  }
  // This note is added on every successful check, whether the value was taken from the config or
  // defaulted.
  notices.push_back(fmt::format("Setting stream guard to {}", *vocly.stream_guard_timeout_ms));
  return {};
}

base::Error ValidateConfig(config::ConnectorConfig& config, const boost::json::object& raw) {
  std::vector<std::string> notices;
  if (base::Error err = CheckConfig(config, raw, notices))
    return err;
  auto& log = logging::StdLogger();
  for (const std::string& notice : notices)
    log.Println(notice);
  return {};
}

}  // namespace bridge::vocly
