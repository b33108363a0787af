#include "bridge/config/config_editing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bridge/config/app_configuration.h"
#include "bridge/config/connector_types.h"
#include "bridge/vocly/validate_config.h"
#include "support/edit_test_support.h"

namespace bridge::config {
namespace {

using namespace edittest;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConfigEditing : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    writeConfig(kTwoLinks);
  }
};

TEST_F(ConfigEditing, AddConnectorAppendsToTheLinkAndKeepsThePostedId) {
  AppConfiguration c = loadOk();
  ASSERT_FALSE(AddNewConnectorToConfig(
      c, R"({"type":"jps-roip","name":"four","remote_ip":"10.0.0.4"})", "L2", path()));
  AppConfiguration stored = loadOk();
  ASSERT_EQ(stored.links->size(), 2u);
  EXPECT_THAT(ConnectorNames((*stored.links)[1]), ElementsAre("three", "four"));
  const ConnectorConfig& added = (*stored.links)[1].connectors->back();
  EXPECT_EQ(added.id, "");
  // The validator's default is part of what was stored.
  EXPECT_EQ(added.jitter_buffer_size, 1000);
  EXPECT_THAT(fileText(), HasSubstr("\n\t\"links\": [\n\t\t{\n\t\t\t\"id\": \"L1\""));
}

// Refused edits: the answer's text, and the file keeps every byte.
TEST_F(ConfigEditing, RefusedEditsLeaveTheFileUntouched) {
  struct Case {
    const char* what;
    std::function<base::Error(AppConfiguration&)> edit;
    std::string message;
  };
  const std::string good = R"({"id":"C9","type":"jps-roip","name":"n","remote_ip":"1.2.3.4"})";
  const Case cases[] = {
      {"add, not JSON", [&](auto& c) { return AddNewConnectorToConfig(c, "{", "L1", path()); },
       "invalid json received"},
      {"add, validator refuses",
       [&](auto& c) { return AddNewConnectorToConfig(c, R"({"type":"jps-roip"})", "L1", path()); },
       "unable to unmarshal connector config: remote_ip is required"},
      {"add, unknown type",
       [&](auto& c) { return AddNewConnectorToConfig(c, R"({"type":"fax"})", "L1", path()); },
       "unable to unmarshal connector config: invalid connector type 'fax'"},
      {"add, unknown link", [&](auto& c) { return AddNewConnectorToConfig(c, good, "LX", path()); },
       "no link with ID LX found"},
      {"update, not JSON", [&](auto& c) { return UpdateConnector(c, "[1,", "L1", "C1", path()); },
       "invalid json received"},
      {"update, validator refuses",
       [&](auto& c) { return UpdateConnector(c, R"({"type":"jps-roip"})", "L1", "C1", path()); },
       "unable to unmarshal connector config: remote_ip is required"},
      {"update, unknown link",
       [&](auto& c) { return UpdateConnector(c, good, "LX", "C1", path()); },
       "no link with ID LX found"},
      {"update, unknown connector",
       [&](auto& c) { return UpdateConnector(c, good, "L1", "C3", path()); },
       "connector with ID C3 not found in link with ID L1"},
      {"rename, unknown link", [&](auto& c) { return UpdateLinkName(c, "LX", "x", path()); },
       "no link with ID LX found"},
  };
  const std::string before = fileText();
  for (const Case& tc : cases) {
    AppConfiguration c = loadOk();
    base::Error err = tc.edit(c);
    EXPECT_EQ(err.message(), tc.message) << tc.what;
    EXPECT_EQ(fileText(), before) << tc.what;
  }
}

TEST_F(ConfigEditing, RemoveLinkRemovesEveryMatchAndAMissingOneIsNoError) {
  writeConfig(R"({"links":[{"id":"A","name":"a"},{"id":"B","name":"b"},{"id":"A","name":"c"}]})");
  AppConfiguration c = loadOk();
  ASSERT_FALSE(RemoveLinkFromConfig(c, "A", path()));
  AppConfiguration stored = loadOk();
  ASSERT_EQ(stored.links->size(), 1u);
  EXPECT_EQ((*stored.links)[0].name, "b");

  const std::string before = fileText();
  c = loadOk();
  EXPECT_FALSE(RemoveLinkFromConfig(c, "nope", path()));
  EXPECT_EQ(fileText(), before);
}

TEST_F(ConfigEditing, RenameToEmptyNameIsNamedByPositionAtTheNextLoad) {
  AppConfiguration c = loadOk();
  ASSERT_FALSE(UpdateLinkName(c, "L2", "Renamed", path()));
  EXPECT_EQ((*loadOk().links)[1].name, "Renamed");

  c = loadOk();
  ASSERT_FALSE(UpdateLinkName(c, "L2", "", path()));
  EXPECT_THAT(fileText(), HasSubstr("\"name\": \"\""));
  EXPECT_EQ((*loadOk().links)[1].name, "Link #1");
}

TEST_F(ConfigEditing, GetConnectorSearchesOnlyTheFirstMatchingLink) {
  writeConfig(R"({"links":[
      {"id":"L","connectors":[{"id":"A","type":"jps-roip","name":"a","remote_ip":"1.1.1.1"}]},
      {"id":"L","connectors":[{"id":"B","type":"jps-roip","name":"b","remote_ip":"1.1.1.2"}]}]})");
  AppConfiguration c = loadOk();
  auto found = GetConnectorByID(c, "L", "A");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "a");
  EXPECT_EQ(GetConnectorByID(c, "L", "B").error().message(),
            "connector with ID B not found in link with ID L");
  EXPECT_EQ(GetConnectorByID(c, "M", "A").error().message(), "link with ID M not found");
}

TEST_F(ConfigEditing, UpdateReplacesInPlaceAndAnAbsentIdStaysEmpty) {
  AppConfiguration c = loadOk();
  ASSERT_FALSE(UpdateConnector(c, R"({"type":"jps-roip","name":"uno","remote_ip":"10.9.9.9"})",
                               "L1", "C1", path()));
  AppConfiguration stored = loadOk();
  EXPECT_THAT(ConnectorNames((*stored.links)[0]), ElementsAre("uno", "two"));
  EXPECT_EQ((*stored.links)[0].connectors->front().id, "");
  EXPECT_EQ((*stored.links)[0].connectors->front().remote_ip, "10.9.9.9");
}

TEST_F(ConfigEditing, UpdateReplacesEveryConnectorWithTheId) {
  writeConfig(R"({"links":[{"id":"L","connectors":[
      {"id":"D","type":"jps-roip","name":"a","remote_ip":"1.1.1.1"},
      {"id":"E","type":"jps-roip","name":"b","remote_ip":"1.1.1.2"},
      {"id":"D","type":"jps-roip","name":"c","remote_ip":"1.1.1.3"}]}]})");
  AppConfiguration c = loadOk();
  ASSERT_FALSE(UpdateConnector(
      c, R"({"id":"D","type":"jps-roip","name":"z","remote_ip":"9.9.9.9"})", "L", "D", path()));
  EXPECT_THAT(ConnectorNames(loadOk().links->front()), ElementsAre("z", "b", "z"));
}

// A mask posted where no secret is stored (here over a JPS connector) is taken as given, so the
// Channel API connector the file then holds passes its check when the file is loaded again.
TEST_F(ConfigEditing, MaskPostedWithoutAStoredSecretIsTakenAsGiven) {
  ConnectorType vocly;
  vocly.Validator = bridge::vocly::ValidateConfig;
  ScopedConnectorRegistration realVocly("vocly-channel-api", vocly);
  AppConfiguration c = loadOk();
  ASSERT_FALSE(UpdateConnector(c,
                               R"({"type":"vocly-channel-api","name":"v","username":"u",
                                   "channel_api_url":"wss://host/ws","password":"********",
                                   "channel":"c"})",
                               "L1", "C1", path()));
  const ConnectorConfig stored = loadOk().links->front().connectors->front();
  EXPECT_EQ(stored.type, "vocly-channel-api");
  EXPECT_EQ(stored.password, "********");
}

TEST_F(ConfigEditing, MaskedSecretsAreShownMaskedAndKeptWhenPostedBack) {
  ConnectorConfig connector;
  connector.password = "hunter2";
  ConnectorConfig masked = MaskConnectorSecrets(connector);
  EXPECT_EQ(masked.password, "********");
  EXPECT_EQ(masked.token, "");

  connector.channel_api_url = "wss://u:hunter3@host/ws";
  EXPECT_EQ(MaskConnectorSecrets(connector).channel_api_url, "wss://********@host/ws");

  writeConfig(R"({"links":[{"id":"L","connectors":[
      {"id":"V","type":"vocly-channel-api","name":"v","username":"u","password":"hunter2",
       "token":"tok","channel_api_url":"wss://u:hunter3@host/ws"}]}]})");
  AppConfiguration c = loadOk();
  ASSERT_FALSE(UpdateConnector(c,
                               R"({"id":"V","type":"vocly-channel-api","name":"v2","username":"u",
                                   "password":"********","token":"fresh",
                                   "channel_api_url":"wss://********@host/ws"})",
                               "L", "V", path()));
  ConnectorConfig stored = loadOk().links->front().connectors->front();
  EXPECT_EQ(stored.name, "v2");
  EXPECT_EQ(stored.password, "hunter2");
  EXPECT_EQ(stored.token, "fresh");
  EXPECT_EQ(stored.channel_api_url, "wss://u:hunter3@host/ws");

  // A changed URL is taken as posted.
  c = loadOk();
  ASSERT_FALSE(UpdateConnector(c,
                               R"({"id":"V","type":"vocly-channel-api","name":"v2","username":"u",
                                   "channel_api_url":"wss://********@other/ws"})",
                               "L", "V", path()));
  stored = loadOk().links->front().connectors->front();
  EXPECT_EQ(stored.channel_api_url, "wss://********@other/ws");
}

TEST_F(ConfigEditing, RemovingTheOnlyConnectorRemovesTheLink) {
  AppConfiguration c = loadOk();
  ASSERT_FALSE(RemoveConnectorFromConfig(c, "L1", "C1", path()));
  EXPECT_THAT(ConnectorNames(loadOk().links->front()), ElementsAre("two"));

  c = loadOk();
  ASSERT_FALSE(RemoveConnectorFromConfig(c, "L2", "C3", path()));
  AppConfiguration stored = loadOk();
  ASSERT_EQ(stored.links->size(), 1u);
  EXPECT_EQ(stored.links->front().id, "L1");

  const std::string before = fileText();
  c = loadOk();
  EXPECT_FALSE(RemoveConnectorFromConfig(c, "L1", "nope", path()));
  EXPECT_FALSE(RemoveConnectorFromConfig(c, "nope", "C2", path()));
  EXPECT_EQ(fileText(), before);
}

TEST_F(ConfigEditing, WriteFailuresAreReported) {
  const std::string unwritable = (dir_ / "missing" / "rezaridezur.json").string();
  AppConfiguration c = loadOk();
  EXPECT_TRUE(UpdateLinkName(c, "L1", "x", unwritable));
  EXPECT_TRUE(RemoveConnectorFromConfig(c, "L2", "C3", unwritable));
  EXPECT_TRUE(RemoveLinkFromConfig(c, "L1", unwritable));
}

TEST_F(ConfigEditing, EnvironmentOverlayIsStoredInTheMainFile) {
  WriteFile(stem() + ".dev.json", R"({"rest_server":{"listen_address":":9000"}})");
  AppConfiguration c = loadOk();
  ASSERT_FALSE(UpdateLinkName(c, "L1", "x", path()));
  EXPECT_THAT(fileText(), HasSubstr("\"listen_address\": \":9000\""));
}

// Stands in for the runtime's link check: records the links it sees, marks their connectors
// and answers with the given verdict.
struct RecordingCheck {
  base::Error verdict;
  std::vector<LinkConfig> seen;

  LinkCheck check() {
    return [this](LinkConfig& link) {
      seen.push_back(link);
      for (ConnectorConfig& connector : *link.connectors)
        connector.id = "checked-" + connector.name;
      return verdict;
    };
  }
};

TEST_F(ConfigEditing, AppendedLinkIsVerifiedAsTheFirstAndChecked) {
  writeConfig(R"({"links":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"}]})");
  AppConfiguration c = loadOk();
  RecordingCheck check;
  ASSERT_FALSE(AddNewLinkToConfig(c,
                                  R"({"connectors":[
      {"type":"jps-roip","name":"a","remote_ip":"1.1.1.1"},
      {"type":"jps-roip","name":"b","remote_ip":"1.1.1.2"}]})",
                                  check.check()));
  ASSERT_EQ(check.seen.size(), 1u);
  EXPECT_EQ(check.seen[0].name, "Link #1");
  ASSERT_EQ(c.links->size(), 5u);
  const LinkConfig& added = c.links->back();
  EXPECT_EQ(added.name, "Link #1");
  EXPECT_EQ(added.id, "");
  // What the check did to the link is what gets appended.
  ASSERT_EQ(added.connectors->size(), 2u);
  EXPECT_EQ((*added.connectors)[0].id, "checked-a");
  EXPECT_EQ((*added.connectors)[1].id, "checked-b");
}

TEST_F(ConfigEditing, AppendedLinkThatFailsItsCheckIsNotAdded) {
  AppConfiguration c = loadOk();
  RecordingCheck check{base::Error("first failure [3001]"), {}};
  EXPECT_EQ(AddNewLinkToConfig(c, R"({"connectors":[{"type":"jps-roip","remote_ip":"1.1.1.1"}]})",
                               check.check())
                .message(),
            "first failure [3001]");
  EXPECT_EQ(check.seen.size(), 1u);
  EXPECT_EQ(c.links->size(), 2u);
}

TEST_F(ConfigEditing, AppendedLinkFailures) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{\"name\":", "invalid json received"},
      {R"({"connectors":[{"type":"jps-roip"}]})",
       "unable to unmarshal link config: remote_ip is required"},
      {R"({"priority":"pager"})", "invalid priority connector type 'pager'"},
  };
  for (const Case& tc : cases) {
    AppConfiguration c = loadOk();
    RecordingCheck check;
    EXPECT_EQ(AddNewLinkToConfig(c, tc.body, check.check()).message(), tc.message) << tc.body;
    EXPECT_EQ(c.links->size(), 2u) << tc.body;
    // A link that cannot be read or verified is never tried.
    EXPECT_TRUE(check.seen.empty()) << tc.body;
  }
}

// Every thread adds its connectors through a load-change-write under the editing turn; none
// of the changes may be lost.
TEST_F(ConfigEditing, EditsUnderTheTurnLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          auto turn = AcquireEditTurn();
          AppConfiguration c = load().configuration;
          const std::string body = R"({"type":"jps-roip","remote_ip":"1.1.1.1","name":"t)" +
                                   std::to_string(t) + "-" + std::to_string(i) + "\"}";
          EXPECT_FALSE(AddNewConnectorToConfig(c, body, "L2", path()));
        }
      });
    }
  }
  EXPECT_EQ(loadOk().links->back().connectors->size(), 1u + kThreads * kEach);
}

}  // namespace
}  // namespace bridge::config
