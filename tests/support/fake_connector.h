#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/connector.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"
#include "support/fake_client.h"

namespace bridge::core::testing {

// Registers a fake connector type for the lifetime of the object: its creator makes started
// fake clients that write to the journal. Behaviours are looked up by the connector's
// configured name; every connector made is kept in `made`.
class FakeType {
 public:
  FakeType(std::string type, std::shared_ptr<Journal> journal,
           std::map<std::string, FakeBehaviour> behaviours = {})
      : behaviours_(std::move(behaviours)),
        registration_(
            std::move(type),
            Connector{
                [this, journal](BridgeService&, config::ConnectorConfig& config,
                                std::shared_ptr<PacketReader> reader, const std::string&, bool) {
                  FakeBehaviour b;
                  if (auto it = behaviours_.find(config.name); it != behaviours_.end()) {
                    b = it->second;
                  }
                  auto client = std::make_shared<FakeClient>(config, b, journal);
                  client->Start(std::move(reader));
                  made.push_back(client);
                  return std::shared_ptr<RadioClient>(client);
                },
                {}}) {}

  std::vector<std::weak_ptr<FakeClient>> made;

 private:
  std::map<std::string, FakeBehaviour> behaviours_;
  config::ScopedConnectorRegistration registration_;
};

}  // namespace bridge::core::testing
