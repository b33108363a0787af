#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "bridge/config/config_model.h"
#include "bridge/config/secret_masking.h"

// The edit operations of the management API on a freshly loaded configuration. Identifiers
// are compared exactly; the operations that take a path write the whole configuration there
// with writeUpdatedConfigToFile when they change it. Callers hold the store's editing turn
// (AcquireEditTurn) from the load to the write.
namespace bridge::config {

// Tries a new link before it is added (the runtime's link check); may assign missing
// connector identifiers.
using LinkCheck = std::function<base::Error(LinkConfig& link)>;

// Decodes, verifies (as the first link) and checks a link given as JSON, then appends it.
// Writes nothing: the caller stores the configuration.
base::Error AddNewLinkToConfig(AppConfiguration& configuration, std::string_view body,
                               const LinkCheck& check);

// Appends a connector given as JSON to the first link with the id. A link id that matches no
// link fails with "no link with ID <id> found" and writes nothing.
base::Error AddNewConnectorToConfig(AppConfiguration& configuration, std::string_view body,
                                    const std::string& linkID, const std::string& path);

// Removes every link with the id (none is not an error) and writes the file.
base::Error RemoveLinkFromConfig(AppConfiguration& configuration, const std::string& linkID,
                                 const std::string& path);

// Renames the first link with the id; "no link with ID <id> found" when there is none.
base::Error UpdateLinkName(AppConfiguration& configuration, const std::string& linkID,
                           const std::string& name, const std::string& path);

// A copy of the first connector with connectorID in the first link with linkID.
base::Result<ConnectorConfig> GetConnectorByID(const AppConfiguration& configuration,
                                               const std::string& linkID,
                                               const std::string& connectorID);

// Replaces, in the first link with linkID, every connector with connectorID by the connector
// given as JSON. A secret given as kSecretMask, and a URL given as its masked form, keep the
// replaced connector's stored value.
// A link or connector that matches nothing fails ("no link with ID <link> found", "connector
// with ID <connector> not found in link with ID <link>") and writes nothing.
base::Error UpdateConnector(AppConfiguration& configuration, std::string_view body,
                            const std::string& linkID, const std::string& connectorID,
                            const std::string& path);

// Drops the connector from every link with linkID; a link left without connectors is removed
// as a whole. Missing links or connectors are not an error. Writes the file.
base::Error RemoveConnectorFromConfig(AppConfiguration& configuration, const std::string& linkID,
                                      const std::string& connectorID, const std::string& path);

// The connector as the management API shows it: a set password and token replaced by
// kSecretMask (empty ones stay empty), and the user information of its URL masked.
ConnectorConfig MaskConnectorSecrets(ConnectorConfig connector);

}  // namespace bridge::config
