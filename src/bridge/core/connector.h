#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "bridge/config/config_model.h"
#include "bridge/core/radio_client.h"

namespace bridge::core {

class BridgeService;
class PacketReader;

// Makes a connector and starts its tasks before returning; the tasks are counted in the
// service's Jobs. The configuration is only borrowed for the call: keep a copy.
using ConnectorCreator = std::function<std::shared_ptr<RadioClient>(
    BridgeService& service, config::ConnectorConfig& config, std::shared_ptr<PacketReader> reader,
    const std::string& linkName, bool checkMode)>;

// Checks a connector configuration against its raw JSON members; may write defaults.
using ConnectorValidator =
    std::function<base::Error(config::ConnectorConfig& config, const boost::json::object& raw)>;

// Registry entry of one connector type.
struct Connector {
  ConnectorCreator Creator;
  ConnectorValidator Validator;
};

// Registers (or replaces) a connector type. Called by each connector package's
// ConnectorInit at start-up, before any configuration is read.
void RegisterConnector(const std::string& type, Connector connector);

// Makes a connector of a registered type; nullptr (nothing started) for an unknown type.
std::shared_ptr<RadioClient> NewConnector(const std::string& type, BridgeService& service,
                                          config::ConnectorConfig& config,
                                          std::shared_ptr<PacketReader> reader,
                                          const std::string& linkName, bool checkMode);

// Runs the validator of config.type; an unknown type fails with
// "invalid connector type '<type>'".
base::Error ValidateConnectorConfig(config::ConnectorConfig& config,
                                    const boost::json::object& raw);

// Registers a type for the lifetime of the object and then restores what was there before.
// Meant for tests, which must not leave fake types behind.
class ScopedConnectorRegistration {
 public:
  ScopedConnectorRegistration(std::string type, Connector connector);
  ~ScopedConnectorRegistration();

  ScopedConnectorRegistration(const ScopedConnectorRegistration&) = delete;
  ScopedConnectorRegistration& operator=(const ScopedConnectorRegistration&) = delete;

 private:
  std::string type_;
  std::optional<Connector> previous_;
};

}  // namespace bridge::core
