#include "bridge/jps/validate_config.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <string_view>

#include "bridge/config/config_validation.h"

namespace bridge::jps {
namespace {

constexpr std::string_view kType = "jps-roip";
constexpr std::uint16_t kDefaultPort = 1221;
constexpr int kDefaultJitterBufferSize = 10;
constexpr int kPacketMs = 100;

}  // namespace

bool IsLiteralAddress(const std::string& text) {
  if (text.find('%') != std::string::npos)
    return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec)
    return false;
  // Windows' parser also takes the classic short forms ("192.0.2" for 192.0.0.2); only the
  // dotted quad, which prints back as written, is an IPv4 literal.
  return !address.is_v4() || address.to_string() == text;
}

std::string BindAddress(const std::string& localIp) {
  return IsLiteralAddress(localIp) ? localIp : std::string();
}

base::Error CheckConfig(config::ConnectorConfig& config, const boost::json::object& raw,
                        std::vector<std::string>& notices) {
  for (std::string_view key : {"remote_ip", "local_ip", "remote_port", "local_port"}) {
    const boost::json::value* value = config::FindConfigMember(raw, key);
    if (value == nullptr) {
      return base::Errorf("JPS connector {} missing required param {}", config.name, key);
    }
    const bool isAddress = key == "remote_ip" || key == "local_ip";
    if (isAddress && (!value->is_string() || value->get_string().empty())) {
      return base::Errorf("JPS connector {} required param {} is empty", config.name, key);
    }
  }

  config::JpsConfig& jps = config;
  std::vector<std::string> collected;
  if (!jps.is_full_duplex.has_value()) {
    jps.is_full_duplex = false;
    collected.emplace_back("'is_full_duplex' attribute not set, will use value 'false'");
  }
  if (!IsLiteralAddress(jps.remote_ip)) {
    return base::Errorf("JPS connector remote IP misconfigured: '{}'", jps.remote_ip);
  }
  // The text stays in the configuration, so that writing it back keeps the connector loadable;
  // the client binds to every local address for it (BindAddress).
  if (!IsLiteralAddress(jps.local_ip)) {
    collected.push_back(fmt::format(
        "Unable to parse 'local_ip' value '{}', will use default address", jps.local_ip));
  }
  if (jps.local_port == 0) {
    jps.local_port = kDefaultPort;
    collected.push_back(
        fmt::format("Parsed '0' value for 'local_port' attribute, override with default value {}",
                    kDefaultPort));
  }
  if (jps.remote_port == 0) {
    jps.remote_port = kDefaultPort;
    collected.push_back(
        fmt::format("Parsed '0' value for 'remote_port' attribute, override with default value {}",
                    kDefaultPort));
  }
  // A negative size would give the jitter buffer a negative capacity, so it is treated like an
  // unusable zero.
  if (jps.jitter_buffer_size <= 0) {
    if (config::FindConfigMember(raw, "jitter_buffer_size") != nullptr) {
      collected.push_back(fmt::format(
          "Parsed '{}' value for 'jitter_buffer_size' attribute, override with default value "
          "{}({}ms)",
          jps.jitter_buffer_size, kDefaultJitterBufferSize, kDefaultJitterBufferSize * kPacketMs));
    } else {
      collected.push_back(fmt::format(
          "'jitter_buffer_size' attribute not set, override with default value {}({}ms)",
          kDefaultJitterBufferSize, kDefaultJitterBufferSize * kPacketMs));
    }
    jps.jitter_buffer_size = kDefaultJitterBufferSize;
  }
  notices.insert(notices.end(), collected.begin(), collected.end());
  return {};
}

base::Error ValidateConfig(config::ConnectorConfig& config, const boost::json::object& raw) {
  return config::CheckAndLogNotices(CheckConfig, kType, config, raw);
}

}  // namespace bridge::jps
