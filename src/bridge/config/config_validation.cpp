/*
 * Completes a decoded configuration with defaults, checks its links, and gives links and
 * connectors lasting identifiers. VerifyConfiguration fills the log and management-server
 * defaults, ensures the link list exists and caps names. It then stores each link's
 * VerifyLinkConfiguration result in that link's Error. InitLinkAndConnectorIDs writes the file
 * only when an identifier was new. FindConfigMember and CheckAndLogNotices serve the connector
 * type checks.
 */
#include "bridge/config/config_validation.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/uuid.h"
#include "bridge/config/app_configuration.h"
#include "bridge/config/name_limits.h"
#include "config/json_text.h"
#include "log/log_files.h"
#include "log/log_output.h"
#include "log/logs.h"
#include "platform/service_host.h"

namespace bridge::config {
namespace {

constexpr std::string_view kDefaultListenAddress = ":8810";
constexpr int kDefaultMaxSizeMb = 100;
constexpr int kDefaultMaxBackups = 5;
// The only values a non-empty link priority may name; an empty priority passes.
constexpr std::array<std::string_view, 3> kPriorityTypes = {"vocly-channel-api", "jps-roip",
                                                            "vocly-usb-gateway"};

// The log file used when the configuration names none; fixed at first use, like the log
// output's own choice, and written in clean form ("rezaridezur.log", not "./rezaridezur.log").
const std::string& defaultLogFile() {
  // The lambda runs once, on the first call. When running as a Windows service, the log locations
  // are chosen with the user cache directory.
  static const std::string file = [] {
    const bool service = platform::IsRunningAsWindowsService();
    const logging::LogLocations locations =
        logging::ChooseLogLocations(service, service ? platform::UserCacheDir() : std::nullopt);
    // lexically_normal drops a leading "./", which gives the clean form.
    return logging::PathToUtf8(locations.defaultFile.lexically_normal());
  }();
  return file;
}

// Gives every connector of the link without an identifier a new one; true when any was given.
bool assignConnectorIds(LinkConfig& link) {
  bool assigned = false;
  if (!link.connectors)
    return false;
  for (ConnectorConfig& connector : *link.connectors) {
    if (connector.id.empty()) {
      // Only empty identifiers are replaced; existing ones are kept, so identifiers stay the same
      // across loads.
      connector.id = base::NewUUID();
      assigned = true;
    }
  }
  return assigned;
}

}  // namespace

void VerifyConfiguration(AppConfiguration& configuration) {
  LogConfig& log = configuration.log;
  if (log.log_file.empty())
    log.log_file = defaultLogFile();
  // Zero and negative values, including the records' default 0, become 100 MB and 5 backups.
  if (log.max_size_mb < 1)
    log.max_size_mb = kDefaultMaxSizeMb;
  if (log.max_backups < 1)
    log.max_backups = kDefaultMaxBackups;

  if (configuration.rest_server.listen_address.empty()) {
    configuration.rest_server.listen_address = kDefaultListenAddress;
  }
  // A missing list becomes an empty one, so the loop below can dereference links.
  if (!configuration.links)
    configuration.links.emplace();
  CapConfigurationNames(configuration);

  std::size_t index = 0;
  for (LinkConfig& link : *configuration.links) {
    // Each link gets its own result, and an error on one link does not stop the others. The index
    // counts from 0 in list order.
    link.Error = VerifyLinkConfiguration(link, index++);
  }
}

base::Error VerifyLinkConfiguration(LinkConfig& link, std::size_t index) {
  if (link.name.empty())
    link.name = "Link #" + std::to_string(index);
  // The match is exact, letter case included, so "JPS-ROIP" is refused.
  if (!link.priority.empty() && std::find(kPriorityTypes.begin(), kPriorityTypes.end(),
                                          link.priority) == kPriorityTypes.end()) {
    return base::Errorf("invalid priority connector type '{}'", link.priority);
  }
  return {};
}

base::Error InitLinkAndConnectorIDs(AppConfiguration& configuration, const std::string& path) {
  bool assigned = false;
  if (configuration.links) {
    for (LinkConfig& link : *configuration.links) {
      if (link.id.empty()) {
        link.id = base::NewUUID();
        assigned = true;
      }
      // The call comes before ||, so every link's connectors get identifiers even after an earlier
      // assignment.
      assigned = assignConnectorIds(link) || assigned;
    }
  }
  if (!assigned)
    return {};
  // One write covers all new identifiers; when none were assigned, the file is not touched.
  return writeUpdatedConfigToFile(configuration, path);
}

void initConnectorIds(LinkConfig& link) {
  assignConnectorIds(link);
}

const boost::json::value* FindConfigMember(const boost::json::object& raw, std::string_view key) {
  // An exact name wins even if an earlier member differs only in case. Otherwise the first member
  // matching without regard to case, in object order, is returned.
  if (const boost::json::value* exact = raw.if_contains(key))
    return exact;
  for (const auto& member : raw) {
    if (::config::EqualFold(member.key(), key))
      return &member.value();
  }
  return nullptr;
}

base::Error CheckAndLogNotices(ConnectorCheck check, std::string_view type, ConnectorConfig& config,
                               const boost::json::object& raw) {
  std::vector<std::string> notices;
  // When the check fails, its error is returned and its notices are not logged.
  if (base::Error err = check(config, raw, notices))
    return err;
  if (!notices.empty()) {
    // The logger name uses the capped name, e.g. type "jps-roip" and name "Radio" give
    // "jps-roip:Radio".
    auto log = logging::NewLogger(std::string(type) + ":" + std::string(CapName(config.name)));
    for (const std::string& notice : notices)
      log.Println(notice);
  }
  return {};
}

}  // namespace bridge::config
