#include "bridge/core/connector.h"

#include <map>
#include <mutex>
#include <utility>

#include "bridge/core/packet_reader.h"

namespace bridge::core {

namespace {

// The registry is filled at start-up and only read afterwards; the lock keeps scoped test
// registrations and reads on other threads apart.
struct Registry {
  std::mutex mu;
  std::map<std::string, Connector> types;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::optional<Connector> Lookup(const std::string& type) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto it = registry.types.find(type);
  if (it == registry.types.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace

void RegisterConnector(const std::string& type, Connector connector) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.types.insert_or_assign(type, std::move(connector));
}

std::shared_ptr<RadioClient> NewConnector(const std::string& type, BridgeService& service,
                                          config::ConnectorConfig& config,
                                          std::shared_ptr<PacketReader> reader,
                                          const std::string& linkName, bool checkMode) {
  std::optional<Connector> entry = Lookup(type);
  if (!entry || !entry->Creator) {
    return nullptr;
  }
  return entry->Creator(service, config, std::move(reader), linkName, checkMode);
}

base::Error ValidateConnectorConfig(config::ConnectorConfig& config,
                                    const boost::json::object& raw) {
  std::optional<Connector> entry = Lookup(config.type);
  if (!entry) {
    return base::Errorf("invalid connector type '{}'", config.type);
  }
  if (!entry->Validator) {
    return {};
  }
  return entry->Validator(config, raw);
}

ScopedConnectorRegistration::ScopedConnectorRegistration(std::string type, Connector connector)
    : type_(std::move(type)), previous_(Lookup(type_)) {
  RegisterConnector(type_, std::move(connector));
}

ScopedConnectorRegistration::~ScopedConnectorRegistration() {
  if (previous_) {
    RegisterConnector(type_, std::move(*previous_));
    return;
  }
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.types.erase(type_);
}

}  // namespace bridge::core
