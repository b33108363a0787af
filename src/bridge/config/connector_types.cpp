/*
 * Keeps the process-wide map from connector type name to a shared, immutable registration record,
 * behind one mutex. Registration, lookup and scoped registration all go through put and the same
 * map, and a null record removes a type. ValidateConnectorConfig looks up the connector's type and
 * runs its validator. ScopedConnectorRegistration saves the previous record and puts it back when
 * destroyed.
 */
#include "bridge/config/connector_types.h"

#include <map>
#include <mutex>

namespace bridge::config {

namespace {

// The lock keeps scoped test registrations and reads on other threads apart.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ConnectorType>> types;
};

Registry& TheRegistry() {
  // As a function-local static, the registry is built on first use.
  static Registry registry;
  return registry;
}

void put(const std::string& type, std::shared_ptr<const ConnectorType> record) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  // A null record erases the entry, which is how a scoped registration restores a type that was
  // absent before.
  if (record) {
    registry.types.insert_or_assign(type, std::move(record));
  } else {
    registry.types.erase(type);
  }
}

}  // namespace

void RegisterConnectorType(const std::string& type, std::shared_ptr<const ConnectorType> record) {
  put(type, std::move(record));
}

std::shared_ptr<const ConnectorType> FindConnectorType(const std::string& type) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto it = registry.types.find(type);
  // Returns a copy of the shared pointer, so the record outlives a later replacement while the
  // caller holds it.
  return it == registry.types.end() ? nullptr : it->second;
}

base::Error ValidateConnectorConfig(ConnectorConfig& config, const boost::json::object& raw) {
  std::shared_ptr<const ConnectorType> record = FindConnectorType(config.type);
  if (!record)
    return base::Errorf("invalid connector type '{}'", config.type);
  // A type without a validator accepts every configuration.
  if (!record->Validator)
    return {};
  return record->Validator(config, raw);
}

ScopedConnectorRegistration::ScopedConnectorRegistration(
    std::string type, std::shared_ptr<const ConnectorType> record)
    : type_(std::move(type)), previous_(FindConnectorType(type_)) {
  put(type_, std::move(record));
}

ScopedConnectorRegistration::~ScopedConnectorRegistration() {
  put(type_, std::move(previous_));
}

}  // namespace bridge::config
