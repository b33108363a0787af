/*
 * Tests the verification stage that runs after decoding. VerifyConfiguration fills log and REST
 * defaults, creates an empty link list, names unnamed links by their index, cuts overlong names
 * with a logged notice, and stores each link's priority check in its Error field.
 * InitLinkAndConnectorIDs gives every empty link or connector id a fresh version-4 UUID. It writes
 * the whole configuration to the given path only when it assigned at least one id. Configurations
 * come either from JSON decoded through the registered test connector types or from code, and
 * written files are decoded again for comparison.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "bridge/config/config_codec.h"
#include "bridge/config/config_validation.h"
#include "support/config_test_support.h"
#include "support/connector_types.h"
#include "support/validate_test_support.h"

namespace {

using bridge::config::AppConfiguration;
using bridge::config::ConnectorConfig;
using bridge::config::LinkConfig;
using testing::HasSubstr;
using validate_test::ReadFile;
using validate_test::TempDir;

// Types are registered first because decoding looks connectors up by type. A decode error fails
// the test, but the configuration is still returned.
AppConfiguration decode(const std::string& json) {
  configtest::RegisterConnectorTypes();
  AppConfiguration config;
  const base::Error err = bridge::config::DecodeAppConfiguration(json, config);
  EXPECT_FALSE(err) << err.message();
  return config;
}

// The connector list is always created, so linkWith(id, {}) gives a present but empty list.
LinkConfig linkWith(std::string id, std::vector<std::string> connectorIds) {
  LinkConfig link;
  link.id = std::move(id);
  link.connectors.emplace();
  for (std::string& cid : connectorIds) {
    ConnectorConfig connector;
    connector.id = std::move(cid);
    // A complete JPS connector, so that the written file reads back without notices.
    connector.type = "jps-roip";
    connector.remote_ip = "192.0.2.10";
    connector.local_ip = "0.0.0.0";
    connector.remote_port = 1221;
    connector.local_port = 1221;
    connector.jitter_buffer_size = 10;
    connector.is_full_duplex = false;
    link.connectors->push_back(connector);
  }
  return link;
}

TEST(ValidationTest, VerifyFillsLogServerAndLinkListDefaults) {
  // An empty log object and no links member at all.
  AppConfiguration config = decode(R"({"log":{}})");
  ASSERT_FALSE(config.links.has_value());
  bridge::config::VerifyConfiguration(config);
  EXPECT_EQ(config.log.log_file, "rezaridezur.log");
  EXPECT_EQ(config.log.max_size_mb, 100);
  EXPECT_EQ(config.log.max_backups, 5);
  EXPECT_FALSE(config.log.disable_logging_to_file);
  EXPECT_EQ(config.rest_server.listen_address, ":8810");
  ASSERT_TRUE(config.links.has_value());
  EXPECT_TRUE(config.links->empty());
  // The list made here is written as [], not null.
  EXPECT_THAT(bridge::config::EncodeAppConfiguration(config, config::JsonStyle::kCompact),
              HasSubstr(R"("links":[])"));
}

TEST(ValidationTest, VerifyKeepsUsableSettings) {
  struct Case {
    int sizeIn, backupsIn, sizeOut, backupsOut;
  };
  // Zero or negative size and backup counts become 100 and 5. Any positive value is kept, even 1.
  for (const Case& c :
       std::vector<Case>{{0, 0, 100, 5}, {-1, -7, 100, 5}, {1, 1, 1, 1}, {50, 3, 50, 3}}) {
    AppConfiguration config;
    config.log.log_file = "logs/bridge.log";
    config.log.max_size_mb = c.sizeIn;
    config.log.max_backups = c.backupsIn;
    config.rest_server.listen_address = "127.0.0.1:9000";
    config.links.emplace();
    bridge::config::VerifyConfiguration(config);
    EXPECT_EQ(config.log.log_file, "logs/bridge.log");
    EXPECT_EQ(config.log.max_size_mb, c.sizeOut) << c.sizeIn;
    EXPECT_EQ(config.log.max_backups, c.backupsOut) << c.backupsIn;
    EXPECT_EQ(config.rest_server.listen_address, "127.0.0.1:9000");
  }
}

TEST(ValidationTest, UnnamedLinksAreNamedByTheirPosition) {
  // An empty name counts as unnamed. The number is the link's position in the whole list, so the
  // third link is "Link #2" even though the second has a name.
  AppConfiguration config = decode(R"({"links":[{},{"name":"North"},{},{"name":""}]})");
  bridge::config::VerifyConfiguration(config);
  ASSERT_EQ(config.links->size(), 4u);
  EXPECT_EQ((*config.links)[0].name, "Link #0");
  EXPECT_EQ((*config.links)[1].name, "North");
  EXPECT_EQ((*config.links)[2].name, "Link #2");
  EXPECT_EQ((*config.links)[3].name, "Link #3");
  // The names reach the file at the next write.
  const std::string text =
      bridge::config::EncodeAppConfiguration(config, config::JsonStyle::kCompact);
  EXPECT_THAT(text, HasSubstr(R"("name":"Link #0")"));
  EXPECT_THAT(text, HasSubstr(R"("name":"Link #3")"));
}

TEST(ValidationTest, OverlongNamesAreCutWithANotice) {
  // 5000 and 300 characters, both over the 256 limit. The notices count links and connectors from
  // zero.
  const std::string longLink(5000, 'L');
  const std::string longConnector(300, 'C');
  const std::string jps =
      R"("type":"jps-roip","remote_ip":"192.0.2.1","local_ip":"0.0.0.0","remote_port":1221,)"
      R"("local_port":1221,"is_full_duplex":false,"jitter_buffer_size":10)";
  AppConfiguration config =
      decode(R"({"links":[{"name":")" + longLink + R"(","connectors":[{)" + jps +
             R"(,"name":"ok"},{)" + jps + R"(,"name":")" + longConnector + R"("}]}]})");
  validate_test::LogCapture capture;
  bridge::config::VerifyConfiguration(config);
  const LinkConfig& link = config.links->front();
  EXPECT_EQ(link.name, std::string(256, 'L'));
  EXPECT_EQ(link.connectors->at(0).name, "ok");
  EXPECT_EQ(link.connectors->at(1).name, std::string(256, 'C'));
  EXPECT_THAT(
      capture.Lines(),
      testing::IsSupersetOf(
          {HasSubstr("The name of link #0 has 5000 characters; only its first 256 are used"),
           HasSubstr("The name of connector #1 of link #0 has 300 characters; only its "
                     "first 256 are used")}));
}

// The priority must be empty or match a registered type name exactly, so case and leading spaces
// matter. The name "Link #1" comes from the index argument and is set even when an error is
// returned.
TEST(ValidationTest, PriorityMustBeEmptyOrARegisteredTypeName) {
  struct Case {
    std::string priority;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"vocly-channel-api", ""},
      {"jps-roip", ""},
      {"vocly-usb-gateway", ""},
      {"jps", "invalid priority connector type 'jps'"},
      {"JPS-ROIP", "invalid priority connector type 'JPS-ROIP'"},
      {" jps-roip", "invalid priority connector type ' jps-roip'"},
  };
  for (const Case& c : cases) {
    LinkConfig link;
    link.priority = c.priority;
    const base::Error err = bridge::config::VerifyLinkConfiguration(link, 1);
    EXPECT_EQ(link.name, "Link #1");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.priority << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.priority;
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(ValidationTest, EachLinkKeepsItsOwnVerificationResult) {
  AppConfiguration config;
  config.links.emplace();
  // Three default links: empty names and no priority.
  config.links->resize(3);
  (*config.links)[1].priority = "jps";
  (*config.links)[2].priority = "jps-roip";
  // A stale result from an earlier verification is replaced.
  (*config.links)[0].Error = base::Error("old");
  bridge::config::VerifyConfiguration(config);
  EXPECT_FALSE((*config.links)[0].Error);
  ASSERT_TRUE((*config.links)[1].Error);
  EXPECT_EQ((*config.links)[1].Error.message(), "invalid priority connector type 'jps'");
  EXPECT_FALSE((*config.links)[2].Error);
  EXPECT_EQ((*config.links)[1].name, "Link #1");
}

// Only empty ids are replaced. A non-UUID id is kept, and a link without a connector list gets an
// id while its list stays absent.
TEST(ValidationTest, IdentifiersAreAssignedOnlyWhereMissingAndWritten) {
  TempDir dir;
  const std::string path = (dir.path() / "config.json").string();
  AppConfiguration config;
  config.links.emplace();
  config.links->push_back(linkWith("", {"", "kept-connector", ""}));
  config.links->push_back(linkWith("not-a-uuid", {""}));
  config.links->push_back(LinkConfig{});  // connectors never created
  ASSERT_FALSE(bridge::config::InitLinkAndConnectorIDs(config, path));

  const auto& links = *config.links;
  std::set<std::string> assigned;
  for (const std::string* id :
       {&links[0].id, &(*links[0].connectors)[0].id, &(*links[0].connectors)[2].id,
        &(*links[1].connectors)[0].id, &links[2].id}) {
    EXPECT_TRUE(base::IsCanonicalUUID(*id)) << *id;
    // Position 14 of the canonical 8-4-4-4-12 form holds the version digit.
    EXPECT_EQ(id->at(14), '4') << *id;  // version 4
    assigned.insert(*id);
  }
  // All five assigned ids are distinct.
  EXPECT_EQ(assigned.size(), 5u);
  EXPECT_EQ((*links[0].connectors)[1].id, "kept-connector");
  EXPECT_EQ(links[1].id, "not-a-uuid");
  EXPECT_FALSE(links[2].connectors.has_value());

  // The file holds exactly the identifiers now in memory.
  AppConfiguration written = decode(ReadFile(path));
  ASSERT_TRUE(written.links.has_value());
  ASSERT_EQ(written.links->size(), 3u);
  EXPECT_EQ((*written.links)[0].id, links[0].id);
  EXPECT_EQ((*(*written.links)[0].connectors)[2].id, (*links[0].connectors)[2].id);
  EXPECT_EQ((*written.links)[1].id, "not-a-uuid");
  EXPECT_EQ((*written.links)[2].id, links[2].id);
}

TEST(ValidationTest, NothingIsWrittenWhenEveryIdentifierIsThere) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "config.json";
  // This text survives only if no write happens.
  configtest::WriteAll(path, "hand-written, not touched");
  AppConfiguration config;
  config.links.emplace();
  config.links->push_back(linkWith("L1", {"C1", "C2"}));
  config.links->push_back(linkWith("L2", {}));
  ASSERT_FALSE(bridge::config::InitLinkAndConnectorIDs(config, path.string()));
  EXPECT_EQ(ReadFile(path), "hand-written, not touched");

  // No links at all: nothing to assign, nothing written.
  AppConfiguration empty;
  const std::filesystem::path missing = dir.path() / "never.json";
  // An empty configuration has no link list at all and is not written.
  ASSERT_FALSE(bridge::config::InitLinkAndConnectorIDs(empty, missing.string()));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ValidationTest, OneMissingConnectorIdRewritesTheFileWithEveryDefault) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "config.json";
  // The connector has no id, and remote_port 0 and the missing fields are filled during decoding
  // and verification. The rewrite therefore carries every filled default in the spaced,
  // pretty-printed style.
  const std::string source = R"({
  "links": [{
    "id": "11111111-2222-4333-8444-555555555555",
    "connectors": [{
      "type": "jps-roip", "name": "Gateway",
      "remote_ip": "192.0.2.10", "local_ip": "0.0.0.0", "remote_port": 0, "local_port": 1300
    }]
  }],
  "log": {}
})";
  configtest::WriteAll(path, source);
  AppConfiguration config = decode(source);
  bridge::config::VerifyConfiguration(config);
  ASSERT_FALSE(bridge::config::InitLinkAndConnectorIDs(config, path.string()));

  const std::string text = ReadFile(path);
  const std::string connectorId = (*(*config.links)[0].connectors)[0].id;
  EXPECT_TRUE(base::IsCanonicalUUID(connectorId));
  for (const std::string& expected :
       {"\"id\": \"" + connectorId + "\"", std::string(R"("name": "Link #0")"),
        std::string(R"("is_full_duplex": false)"), std::string(R"("remote_port": 1221)"),
        std::string(R"("jitter_buffer_size": 10)"), std::string(R"("listen_address": ":8810")"),
        std::string(R"("log_file": "rezaridezur.log")"), std::string(R"("max_size_mb": 100)"),
        std::string(R"("max_backups": 5)")}) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
  // A second start finds every identifier and leaves the file alone.
  AppConfiguration again = decode(text);
  bridge::config::VerifyConfiguration(again);
  // The trailing space shows whether the file is written again.
  configtest::WriteAll(path, text + " ");
  ASSERT_FALSE(bridge::config::InitLinkAndConnectorIDs(again, path.string()));
  EXPECT_EQ(ReadFile(path), text + " ");
}

// The parent folder does not exist, so the write fails. The error is returned, but the UUID
// assigned before the write stays in memory.
TEST(ValidationTest, WriteFailureIsReturnedAndIdentifiersStayInMemory) {
  TempDir dir;
  const std::string path = (dir.path() / "no-such-folder" / "config.json").string();
  AppConfiguration config;
  config.links.emplace();
  config.links->push_back(linkWith("", {}));
  EXPECT_TRUE(bridge::config::InitLinkAndConnectorIDs(config, path));
  EXPECT_TRUE(base::IsCanonicalUUID((*config.links)[0].id));
}

// Only connector ids are filled, and a link without a connector list is left without one.
TEST(ValidationTest, InitConnectorIdsLeavesTheLinkIdAlone) {
  LinkConfig link = linkWith("", {"", "C2"});
  bridge::config::initConnectorIds(link);
  EXPECT_EQ(link.id, "");
  EXPECT_TRUE(base::IsCanonicalUUID((*link.connectors)[0].id));
  EXPECT_EQ((*link.connectors)[1].id, "C2");

  LinkConfig none;
  bridge::config::initConnectorIds(none);  // a link without a connector list
  EXPECT_FALSE(none.connectors.has_value());
}

// Lookup ignores case and needs the full name. With both "Name" and "name" present, the member
// "name" is returned.
TEST(ValidationTest, ConfigMembersAreFoundLikeTheDecoderFindsThem) {
  const boost::json::object raw =
      validate_test::RawObject(R"({"Name":"a","name":"b","REMOTE_IP":"c","x":1})");
  ASSERT_NE(bridge::config::FindConfigMember(raw, "name"), nullptr);
  EXPECT_EQ(bridge::config::FindConfigMember(raw, "name")->as_string(), "b");
  ASSERT_NE(bridge::config::FindConfigMember(raw, "remote_ip"), nullptr);
  EXPECT_EQ(bridge::config::FindConfigMember(raw, "remote_ip")->as_string(), "c");
  EXPECT_EQ(bridge::config::FindConfigMember(raw, "local_ip"), nullptr);
  EXPECT_EQ(bridge::config::FindConfigMember(raw, "remote_i"), nullptr);
}

// Decoding a connector runs the check registered for its type, and each type reports its first
// missing or empty required field.
TEST(ValidationTest, ConnectorInitRegistersEachTypesCheck) {
  configtest::RegisterConnectorTypes();
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"vocly-channel-api","name":"V"})",
       "vocly connector V missing required param channel_api_url"},
      {R"({"type":"jps-roip","name":"J"})", "JPS connector J missing required param remote_ip"},
      {R"({"type":"vocly-usb-gateway","name":"U"})",
       "usb gateway connector U has empty playback audio device id playback_device"},
  };
  for (const Case& c : cases) {
    ConnectorConfig connector;
    const base::Error err =
        bridge::config::DecodeConnectorConfig(std::string_view(c.json), connector);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
