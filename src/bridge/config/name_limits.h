#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/config/config_model.h"

// Link and connector names go into every log line of their connectors and into the status, so
// their length is bounded: the management API refuses longer ones, and a configuration file
// that holds one has it cut when it is loaded.
namespace bridge::config {

// In characters (UTF-8 code points).
inline constexpr std::size_t kMaxNameLength = 256;

// The name cut after kMaxNameLength characters; shorter names are returned whole.
std::string_view CapName(std::string_view name);

// Cuts every link and connector name that is too long, logging a notice for each.
void CapConfigurationNames(AppConfiguration& configuration);

// The error for an edit body (a link, a connector, or a link's new name, as JSON) that names a
// link or connector with more than kMaxNameLength characters. Names are found the way the
// configuration reader finds members; a body that is not JSON passes, for its decoding to
// report.
base::Error CheckNameLengths(std::string_view body);

}  // namespace bridge::config
