/*
 * Implements the management API's edits on a loaded configuration. Request bodies are parsed and
 * decoded, with connectors validated by type, and links are found by exact id. Each change is made
 * in memory, and the whole configuration is written back through writeUpdatedConfigToFile;
 * AddNewLinkToConfig is the exception and writes nothing. MaskConnectorSecrets hides secrets on
 * the way out and keepMaskedSecrets restores them on the way in, so a masked value sent back does
 * not overwrite the stored one.
 */
#include "bridge/config/config_editing.h"

#include <algorithm>
#include <utility>

#include "bridge/config/app_configuration.h"
#include "bridge/config/config_codec.h"
#include "bridge/config/config_validation.h"
#include "config/json_text.h"

namespace bridge::config {

namespace {

base::Result<boost::json::value> parseBody(std::string_view body) {
  auto parsed = ::config::ParseJson(body);
  // Any parse error is replaced by one fixed message, so callers never see parser detail.
  if (!parsed)
    return base::Error("invalid json received");
  return parsed;
}

base::Result<ConnectorConfig> decodeConnector(std::string_view body) {
  auto parsed = parseBody(body);
  if (!parsed)
    return parsed.error();
  ConnectorConfig connector;
  if (base::Error err = DecodeConnectorConfigValue(*parsed, connector))
    return err.Wrap("unable to unmarshal connector config: ");
  return connector;
}

// The first link with the id, or null; const or not as the configuration is.
template <typename Configuration>
auto findLink(Configuration& configuration, const std::string& linkID)
    -> decltype(&configuration.links->front()) {
  // An absent links list is treated like an empty one: null is returned.
  if (!configuration.links)
    return nullptr;
  for (auto& link : *configuration.links) {
    if (link.id == linkID)
      return &link;
  }
  return nullptr;
}

base::Error noLink(const std::string& linkID) {
  return base::Errorf("no link with ID {} found", linkID);
}

base::Error noConnector(const std::string& connectorID, const std::string& linkID) {
  return base::Errorf("connector with ID {} not found in link with ID {}", connectorID, linkID);
}

// A secret, or a URL's user information, posted back as the mask keeps what the file holds.
// A mask stands for the stored secret. Where none is stored it stands for nothing and is taken
// as given: the connector's check accepted it, and an empty secret could make the written file
// fail that check when it is loaded.
void keepMaskedSecrets(ConnectorConfig& posted, const ConnectorConfig& stored) {
  if (posted.password == kSecretMask && !stored.password.empty())
    posted.password = stored.password;
  if (posted.token == kSecretMask && !stored.token.empty())
    posted.token = stored.token;
  // Unlike the secrets, the URL needs no emptiness test. A posted URL equal to the stored URL's
  // masked form is replaced by the stored URL, which restores any user information the mask hid.
  if (posted.channel_api_url == MaskUrlUserInfo(stored.channel_api_url))
    posted.channel_api_url = stored.channel_api_url;
}

}  // namespace

base::Error AddNewLinkToConfig(AppConfiguration& configuration, std::string_view body,
                               const LinkCheck& check) {
  auto parsed = parseBody(body);
  if (!parsed)
    return parsed.error();
  LinkConfig link;
  if (base::Error err = DecodeLinkConfigValue(*parsed, link))
    return err.Wrap("unable to unmarshal link config: ");
  // Verified as the first link whatever its place: an unnamed link becomes "Link #1".
  if (base::Error err = VerifyLinkConfiguration(link, 1))
    return err;
  if (base::Error err = check(link))
    return err;
  // The links list may be absent; it is created on the first add so that the new link is kept.
  if (!configuration.links)
    configuration.links.emplace();
  configuration.links->push_back(std::move(link));
  return {};
}

base::Error AddNewConnectorToConfig(AppConfiguration& configuration, std::string_view body,
                                    const std::string& linkID, const std::string& path) {
  // Decoding comes before the link lookup, so a malformed body fails with the decode error even
  // when the link does not exist.
  auto connector = decodeConnector(body);
  if (!connector)
    return connector.error();
  LinkConfig* link = findLink(configuration, linkID);
  if (link == nullptr)
    return noLink(linkID);
  if (!link->connectors)
    link->connectors.emplace();
  link->connectors->push_back(std::move(*connector));
  return writeUpdatedConfigToFile(configuration, path);
}

base::Error RemoveLinkFromConfig(AppConfiguration& configuration, const std::string& linkID,
                                 const std::string& path) {
  if (configuration.links) {
    // Erases every link with the id; the file is written even when none matched.
    std::erase_if(*configuration.links,
                  [&linkID](const LinkConfig& link) { return link.id == linkID; });
  }
  return writeUpdatedConfigToFile(configuration, path);
}

base::Error UpdateLinkName(AppConfiguration& configuration, const std::string& linkID,
                           const std::string& name, const std::string& path) {
  LinkConfig* link = findLink(configuration, linkID);
  if (link == nullptr)
    return noLink(linkID);
  link->name = name;
  return writeUpdatedConfigToFile(configuration, path);
}

base::Result<ConnectorConfig> GetConnectorByID(const AppConfiguration& configuration,
                                               const std::string& linkID,
                                               const std::string& connectorID) {
  const LinkConfig* link = findLink(configuration, linkID);
  if (link == nullptr)
    return base::Errorf("link with ID {} not found", linkID);
  if (link->connectors) {
    for (const ConnectorConfig& connector : *link->connectors) {
      if (connector.id == connectorID)
        return connector;
    }
  }
  return noConnector(connectorID, linkID);
}

base::Error UpdateConnector(AppConfiguration& configuration, std::string_view body,
                            const std::string& linkID, const std::string& connectorID,
                            const std::string& path) {
  auto posted = decodeConnector(body);
  if (!posted)
    return posted.error();
  LinkConfig* link = findLink(configuration, linkID);
  if (link == nullptr)
    return noLink(linkID);
  bool replaced = false;
  if (link->connectors) {
    for (ConnectorConfig& connector : *link->connectors) {
      if (connector.id != connectorID)
        continue;
      // A fresh copy of the posted connector is made for each match, so every matching connector
      // gets its own stored secrets back through keepMaskedSecrets. The loop continues after a
      // match, so duplicate ids are all replaced.
      ConnectorConfig replacement = *posted;
      keepMaskedSecrets(replacement, connector);
      connector = std::move(replacement);
      replaced = true;
    }
  }
  if (!replaced)
    return noConnector(connectorID, linkID);
  return writeUpdatedConfigToFile(configuration, path);
}

base::Error RemoveConnectorFromConfig(AppConfiguration& configuration, const std::string& linkID,
                                      const std::string& connectorID, const std::string& path) {
  if (configuration.links) {
    for (LinkConfig& link : *configuration.links) {
      if (link.id != linkID)
        continue;
      if (link.connectors) {
        std::erase_if(*link.connectors, [&connectorID](const ConnectorConfig& connector) {
          return connector.id == connectorID;
        });
      }
      // A link with no connectors list at all is removed as well. RemoveLinkFromConfig erases
      // every link with this id and writes the file, so returning here ends the loop before it
      // visits later links with the same id.
      if (!link.connectors || link.connectors->empty())
        return RemoveLinkFromConfig(configuration, linkID, path);
    }
  }
  // Reached when no link was emptied, including when no link has the id, so the file is still
  // written.
  return writeUpdatedConfigToFile(configuration, path);
}

// Takes the connector by value and returns the masked copy, so the caller's stored record keeps
// its real secrets.
ConnectorConfig MaskConnectorSecrets(ConnectorConfig connector) {
  if (!connector.password.empty())
    connector.password = kSecretMask;
  if (!connector.token.empty())
    connector.token = kSecretMask;
  connector.channel_api_url = MaskUrlUserInfo(connector.channel_api_url);
  return connector;
}

}  // namespace bridge::config
