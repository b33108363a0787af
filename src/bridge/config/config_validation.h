#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/config/config_model.h"

// Completion and verification of a decoded configuration, and the lasting identifiers of
// links and connectors.
namespace bridge::config {

// Fills the log, management server and link defaults and verifies every link, storing each
// link's result in its Error.
void VerifyConfiguration(AppConfiguration& configuration);

// Gives an unnamed link the name "Link #<index>" and checks its priority type.
base::Error VerifyLinkConfiguration(LinkConfig& link, std::size_t index);

// Assigns an identifier to every link and connector that has none and, when at least one was
// assigned, writes the whole configuration to path. After a failed load the identifiers stay in
// memory only and the writer's refusal is returned.
base::Error InitLinkAndConnectorIDs(AppConfiguration& configuration, const std::string& path);

// Assigns identifiers to the connectors of one link that have none; writes nothing.
void initConnectorIds(LinkConfig& link);

// Looks a member up in a connector's raw JSON object the way the decoder matches members:
// an exact name first, otherwise the first name equal without regard to letter case.
// Returns null when the object has no such member.
const boost::json::value* FindConfigMember(const boost::json::object& raw, std::string_view key);

// A connector type's check: completes config from its raw JSON object, collecting notices.
using ConnectorCheck = base::Error (*)(ConnectorConfig& config, const boost::json::object& raw,
                                       std::vector<std::string>& notices);

// Runs check and, when it passes, logs its notices on the "<type>:<connector name>" logger.
base::Error CheckAndLogNotices(ConnectorCheck check, std::string_view type, ConnectorConfig& config,
                               const boost::json::object& raw);

}  // namespace bridge::config
