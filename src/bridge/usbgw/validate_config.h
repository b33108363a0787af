#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/config/config_model.h"

namespace bridge::usbgw {

// Checks and completes a "vocly-usb-gateway" connector: fills absent settings with their
// defaults, pulls out-of-range values back into range and rejects settings the connector
// cannot run with. raw is the connector's JSON object, used to tell which keys are present.
// On success every default and correction is logged on the "vocly-usb-gateway:<name>" logger.
base::Error ValidateConfig(config::ConnectorConfig& config, const boost::json::object& raw);

// ValidateConfig without the logging: the notices it would log are appended to notices.
base::Error CheckConfig(config::ConnectorConfig& config, const boost::json::object& raw,
                        std::vector<std::string>& notices);

// Sets the default of one key; keys without a default are left alone.
void setDefaultValue(config::ConnectorConfig& config, std::string_view key);

}  // namespace bridge::usbgw
