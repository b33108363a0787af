#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/config/config_model.h"
#include "bridge/vocly/stream_format.h"

namespace bridge::vocly {

// The command texts the connector sends: compact JSON, members in the protocol's order, every
// member written even when empty.

// The logon that opens every connection. In check mode the platform type tells the server that
// the connection only verifies the settings.
std::string LogonJson(std::int64_t seq, const config::VoclyConfig& settings,
                      std::string_view version, bool checkMode);

std::string StartStreamJson(std::int64_t seq, const OutgoingStreamFormat& format);

// Note the order: "command" comes before "seq" here.
std::string StopStreamJson(std::int64_t seq, std::int64_t streamId);

}  // namespace bridge::vocly
