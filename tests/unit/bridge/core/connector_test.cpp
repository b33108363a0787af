/*
 * Checks the connector type registry. NewConnector builds a client only when a type's record has a
 * creator. config::ValidateConnectorConfig runs the type's validator, or fails for an unknown
 * type. ScopedConnectorRegistration installs a record for one scope and puts back whatever was
 * registered under that name before, so each test leaves the registry as it found it.
 */
#include "bridge/core/connector.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "support/fake_connector.h"

namespace bridge::core {
namespace {

using testing::FakeType;
using testing::Journal;
using testing::MakeConnectorConfig;

// An unknown type makes NewConnector return null and validation fail with the type name in quotes;
// an empty type string gets the same message with empty quotes.
TEST(ConnectorRegistryTest, UnknownTypeCreatesNothingAndFailsValidation) {
  BridgeService service("1.0");
  config::ConnectorConfig config = MakeConnectorConfig("no-such-type", "X");
  EXPECT_EQ(
      NewConnector("no-such-type", service, config, std::make_shared<PacketReader>(), "L", false),
      nullptr);
  base::Error err = config::ValidateConnectorConfig(config, boost::json::object{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid connector type 'no-such-type'");

  config.type = "";
  EXPECT_EQ(config::ValidateConnectorConfig(config, boost::json::object{}).message(),
            "invalid connector type ''");
}

// A type that the configuration knows (its validator runs) but that has no runtime record, or
// a runtime record without a creator, starts nothing.
TEST(ConnectorRegistryTest, TypeWithoutCreatorCreatesNothingButValidates) {
  BridgeService service("1.0");
  config::ConnectorType configOnly;
  configOnly.Validator = [](config::ConnectorConfig&, const boost::json::object&) {
    return base::Error("checked");
  };
  // Two kinds of record are tried: a plain config::ConnectorType, and a Connector built with an
  // empty ConnectorCreator. Both must make NewConnector return null while their validator's
  // message still comes back.
  for (auto record : {std::shared_ptr<const config::ConnectorType>(
                          std::make_shared<config::ConnectorType>(configOnly)),
                      std::shared_ptr<const config::ConnectorType>(
                          std::make_shared<Connector>(ConnectorCreator{}, configOnly.Validator))}) {
    config::ScopedConnectorRegistration reg("config-only", record);
    config::ConnectorConfig config = MakeConnectorConfig("config-only", "X");
    EXPECT_EQ(
        NewConnector("config-only", service, config, std::make_shared<PacketReader>(), "L", false),
        nullptr);
    EXPECT_EQ(config::ValidateConnectorConfig(config, {}).message(), "checked");
  }
}

// The creator must see the exact service, config, reader and link name passed to NewConnector,
// plus the check flag, and its returned client is what NewConnector hands back.
TEST(ConnectorRegistryTest, CreatorGetsItsArguments) {
  BridgeService service("2.5.1");
  struct Seen {
    BridgeService* service = nullptr;
    std::string name;
    PacketReader* reader = nullptr;
    std::string linkName;
    bool checkMode = false;
  } seen;
  auto journal = std::make_shared<Journal>();
  config::ScopedConnectorRegistration reg(
      "probe", Connector{[&](BridgeService& s, config::ConnectorConfig& c,
                             std::shared_ptr<PacketReader> r, const std::string& link, bool check) {
                           // Records what the creator received so the test can compare it after
                           // NewConnector returns; seen and journal are captured by reference.
                           seen = Seen{&s, c.name, r.get(), link, check};
                           return std::make_shared<testing::FakeClient>(c, testing::FakeBehaviour{},
                                                                        journal);
                         },
                         {}});
  auto reader = std::make_shared<PacketReader>();
  config::ConnectorConfig config = MakeConnectorConfig("probe", "P");
  auto client = NewConnector("probe", service, config, reader, "Link L", true);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetDisplayName(), "P");
  EXPECT_EQ(seen.service, &service);
  EXPECT_EQ(seen.name, "P");
  EXPECT_EQ(seen.reader, reader.get());
  EXPECT_EQ(seen.linkName, "Link L");
  EXPECT_TRUE(seen.checkMode);
}

// The validator checks members of raw, the untyped JSON, and may fill defaults into the typed
// config. With an empty raw object it fails before touching the config. With remote_port present
// it raises jitter_buffer_size from 0 to 1000 and returns an empty error, which tests false.
TEST(ConnectorRegistryTest, ValidatorSeesRawMembersAndMayWriteDefaults) {
  config::ScopedConnectorRegistration reg(
      "probe", Connector{{}, [](config::ConnectorConfig& c, const boost::json::object& raw) {
                           if (!raw.contains("remote_port")) {
                             return base::Error("remote_port missing");
                           }
                           if (c.jitter_buffer_size == 0) {
                             c.jitter_buffer_size = 1000;
                           }
                           return base::Error();
                         }});
  config::ConnectorConfig config = MakeConnectorConfig("probe", "P");
  EXPECT_EQ(config::ValidateConnectorConfig(config, boost::json::object{}).message(),
            "remote_port missing");
  EXPECT_FALSE(config::ValidateConnectorConfig(config, boost::json::object{{"remote_port", 5000}}));
  EXPECT_EQ(config.jitter_buffer_size, 1000);
}

// Registrations nest like a stack. Leaving the inner scope brings back the outer validator, and
// leaving the outer scope leaves probe unregistered, so validation reports it as an invalid type.
TEST(ConnectorRegistryTest, ScopedRegistrationRestoresPreviousEntry) {
  auto validatorSaying = [](std::string text) {
    return Connector{{}, [text](config::ConnectorConfig&, const boost::json::object&) {
                       return base::Error(text);
                     }};
  };
  config::ConnectorConfig config = MakeConnectorConfig("probe", "P");
  {
    config::ScopedConnectorRegistration outer("probe", validatorSaying("outer"));
    {
      config::ScopedConnectorRegistration inner("probe", validatorSaying("inner"));
      EXPECT_EQ(config::ValidateConnectorConfig(config, {}).message(), "inner");
    }
    EXPECT_EQ(config::ValidateConnectorConfig(config, {}).message(), "outer");
  }
  EXPECT_EQ(config::ValidateConnectorConfig(config, {}).message(),
            "invalid connector type 'probe'");
}

}  // namespace
}  // namespace bridge::core
