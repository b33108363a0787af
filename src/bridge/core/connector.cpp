#include "bridge/core/connector.h"

#include <utility>

#include "bridge/core/packet_reader.h"

namespace bridge::core {

void RegisterConnector(const std::string& type, Connector connector) {
  config::RegisterConnectorType(type, std::make_shared<const Connector>(std::move(connector)));
}

std::shared_ptr<RadioClient> NewConnector(const std::string& type, BridgeService& service,
                                          config::ConnectorConfig& config,
                                          std::shared_ptr<PacketReader> reader,
                                          const std::string& linkName, bool checkMode) {
  // A type registered by the configuration alone has no runtime record.
  auto record = std::dynamic_pointer_cast<const Connector>(config::FindConnectorType(type));
  if (!record || !record->Creator)
    return nullptr;
  return record->Creator(service, config, std::move(reader), linkName, checkMode);
}

}  // namespace bridge::core
