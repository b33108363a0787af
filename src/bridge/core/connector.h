#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/config/config_model.h"
#include "bridge/config/connector_types.h"
#include "bridge/core/radio_client.h"

namespace bridge::core {

class BridgeService;
class PacketReader;

// Makes a connector and starts its tasks before returning; the tasks are counted in the
// service's Jobs. The configuration is only borrowed for the call: keep a copy.
using ConnectorCreator = std::function<std::shared_ptr<RadioClient>(
    BridgeService& service, config::ConnectorConfig& config, std::shared_ptr<PacketReader> reader,
    const std::string& linkName, bool checkMode)>;

// The registration record of one connector type: the configuration's part (validator, legacy
// converter, device resolver) and the creator of running connectors.
struct Connector : config::ConnectorType {
  Connector() = default;
  Connector(ConnectorCreator creator, config::ConnectorValidator validator) {
    Creator = std::move(creator);
    Validator = std::move(validator);
  }

  ConnectorCreator Creator;
};

// Registers (or replaces) a connector type. Called by each connector package's
// ConnectorInit at start-up, before any configuration is read.
void RegisterConnector(const std::string& type, Connector connector);

// Makes a connector of a registered type; nullptr (nothing started) for an unknown type or a
// type without a creator.
std::shared_ptr<RadioClient> NewConnector(const std::string& type, BridgeService& service,
                                          config::ConnectorConfig& config,
                                          std::shared_ptr<PacketReader> reader,
                                          const std::string& linkName, bool checkMode);

}  // namespace bridge::core
