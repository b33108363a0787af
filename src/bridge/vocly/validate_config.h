#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/config/config_model.h"

namespace bridge::vocly {

// Checks and completes a "vocly-channel-api" connector: the URL, channel and credentials are
// required, and the stream guard time-out is completed. raw is the connector's JSON object.
// The notes go to the process's standard logger.
base::Error ValidateConfig(config::ConnectorConfig& config, const boost::json::object& raw);

// ValidateConfig without the logging: the lines it would log are appended to notices.
base::Error CheckConfig(config::ConnectorConfig& config, const boost::json::object& raw,
                        std::vector<std::string>& notices);

}  // namespace bridge::vocly
