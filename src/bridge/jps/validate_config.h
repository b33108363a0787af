#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/config/config_model.h"

namespace bridge::jps {

// Checks and completes a "jps-roip" connector: the gateway and local addresses and ports are
// required, zero ports and an unset jitter buffer size get their defaults. raw is the
// connector's JSON object. Notices are logged on the "jps-roip:<name>" logger.
base::Error ValidateConfig(config::ConnectorConfig& config, const boost::json::object& raw);

// True for a literal IPv4 or IPv6 address; host names and zoned IPv6 addresses are not.
bool IsLiteralAddress(const std::string& text);

// The address a connector binds to for its local_ip: the literal itself, or empty (every local
// address) for text that is no literal address.
std::string BindAddress(const std::string& localIp);

// ValidateConfig without the logging: the notices it would log are appended to notices.
base::Error CheckConfig(config::ConnectorConfig& config, const boost::json::object& raw,
                        std::vector<std::string>& notices);

}  // namespace bridge::jps
