#pragma once

#include <boost/json/fwd.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "bridge/config/audio_device_resolver.h"
#include "bridge/config/config_model.h"

// The registry of connector types: one record per type name, filled by each connector
// package's ConnectorInit at start-up, before any configuration is read, and only read
// afterwards. It is the one process-wide table of the bridge besides the log output and the
// audio library context.
namespace bridge::config {

// Checks a connector configuration against its raw JSON members; may write defaults.
using ConnectorValidator =
    std::function<base::Error(ConnectorConfig& config, const boost::json::object& raw)>;

// The two connectors a legacy VoclyWork client file becomes.
struct LegacyConnectors {
  ConnectorConfig channelApi;
  ConnectorConfig usbGateway;
};

// Converts the members of a legacy client file.
using LegacyConverter = std::function<base::Result<LegacyConnectors>(const boost::json::object&)>;

// One connector type's registration record, as far as the configuration needs it. The runtime
// extends it with the creator of running connectors (bridge/core/connector.h); a type without
// one is known to the configuration but never started.
struct ConnectorType {
  virtual ~ConnectorType() = default;

  ConnectorValidator Validator;
  // Set by the type that legacy client files are imported into.
  LegacyConverter ImportLegacy;
  // Set by the type whose devices legacy set-ups name; orders their device names.
  AudioDeviceResolverFactory DeviceResolver;
};

// Registers (or replaces) the record of a type.
void RegisterConnectorType(const std::string& type, std::shared_ptr<const ConnectorType> record);

// The record of a registered type; null for an unknown type.
std::shared_ptr<const ConnectorType> FindConnectorType(const std::string& type);

// Runs the validator of config.type; an unknown type fails with
// "invalid connector type '<type>'".
base::Error ValidateConnectorConfig(ConnectorConfig& config, const boost::json::object& raw);

// Registers a type for the lifetime of the object and then restores what was there before.
// Meant for tests, which must not leave fake types behind.
class ScopedConnectorRegistration {
 public:
  ScopedConnectorRegistration(std::string type, std::shared_ptr<const ConnectorType> record);
  // Any record type: the configuration's own or the runtime's.
  template <std::derived_from<ConnectorType> Record>
  ScopedConnectorRegistration(std::string type, Record record)
      : ScopedConnectorRegistration(std::move(type),
                                    std::make_shared<const Record>(std::move(record))) {}
  ~ScopedConnectorRegistration();

  ScopedConnectorRegistration(const ScopedConnectorRegistration&) = delete;
  ScopedConnectorRegistration& operator=(const ScopedConnectorRegistration&) = delete;

 private:
  std::string type_;
  std::shared_ptr<const ConnectorType> previous_;
};

}  // namespace bridge::config
