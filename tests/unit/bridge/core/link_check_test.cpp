/*
 * Checks checkLinkConnectors, which creates every connector of a link in check mode and polls
 * their status. It ends when all Channel API connectors are ready, when an equal error repeats,
 * when the passes run out, or when a stop is requested. The fixture registers both types with one
 * creator that builds a scripted fake per connector, so each status look returns what the test's
 * script gives for that look number. ProgressState, tested last, counts equal errors in a row for
 * one connector and keeps the first and latest errors that shape the failure message.
 */
#include "bridge/core/link_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/bridge_service.h"
#include "bridge/core/connector.h"
#include "support/fake_client.h"

namespace bridge::core {
namespace {

// What a scripted connector reports in the n-th status look (0-based).
struct Look {
  bool ready = false;
  int code = 0;
  std::string description;
};
using Script = std::function<Look(int look)>;

// A connector that is never ready, counted among the service's jobs, whose status looks follow
// its script.
std::shared_ptr<RadioClient> scriptedClient(BridgeService& service,
                                            const config::ConnectorConfig& config, Script script) {
  // The fake's status callback gets the look number. A code of 0 leaves LastError empty, so a
  // description without a code never reaches the check.
  testing::FakeBehaviour behaviour;
  behaviour.ready = false;
  behaviour.status = [script = std::move(script)](int n) {
    const Look look = script ? script(n) : Look{};
    LastError err;
    if (look.code != 0)
      err = LastError{look.code, base::Error(look.description), std::chrono::system_clock::now()};
    return BasicClientStatus(look.ready, false, false, 0, err);
  };
  auto client = std::make_shared<testing::FakeClient>(config, std::move(behaviour));
  client->CountIn(service);
  return client;
}

// Registers the Channel API type and a plain type whose connectors follow the scripts given
// by connector name; restores the registry afterwards.
class LinkCheckTest : public ::testing::Test {
 protected:
  // Every connector the check creates passes through here. The creator asserts check mode and
  // counts creations under mu. A name with no script gets an empty Script through the map's
  // operator[], which yields Look{} on every look: never ready and no error.
  Connector scripted() {
    return Connector{[this](BridgeService& service, config::ConnectorConfig& config,
                            std::shared_ptr<PacketReader>, const std::string&, bool checkMode) {
                       EXPECT_TRUE(checkMode);
                       std::lock_guard lock(mu);
                       ++created;
                       return scriptedClient(service, config, scripts[config.name]);
                     },
                     nullptr};
  }

  // Builds a link named Checked, the name that appears in the timeout message; connectors is an
  // optional, so it is emplaced before entries are pushed.
  config::LinkConfig link(std::vector<std::pair<std::string, std::string>> connectors) {
    config::LinkConfig l;
    l.name = "Checked";
    l.connectors.emplace();
    for (auto& [type, name] : connectors) {
      config::ConnectorConfig c;
      c.type = type;
      c.name = name;
      l.connectors->push_back(c);
    }
    return l;
  }

  // Two milliseconds between looks and 30 passes, so a timeout comes within a fraction of a
  // second.
  const LinkCheckTiming fast{std::chrono::milliseconds(2), 30};
  std::mutex mu;
  int created = 0;
  std::map<std::string, Script> scripts;
  config::ScopedConnectorRegistration channelApi{"vocly-channel-api", scripted()};
  config::ScopedConnectorRegistration plain{"test-plain", scripted()};
};

// With no Channel API connector there is nothing to wait for, so even an hour between looks
// returns at once, and both plain connectors are still created. 36 characters is the length of a
// hyphenated UUID.
TEST_F(LinkCheckTest, SucceedsAtOnceWithoutChannelApiConnectors) {
  auto l = link({{"test-plain", "a"}, {"test-plain", "b"}});
  EXPECT_FALSE(checkLinkConnectors(l, "1.0", LinkCheckTiming{std::chrono::hours(1), 30}));
  EXPECT_EQ(created, 2);
  // Identifiers were given to the connectors of the checked link.
  for (const auto& c : *l.connectors)
    EXPECT_EQ(c.id.size(), 36u);
}

// v1 is ready from look 3. v2 reports 3004 on every look but is ready by look 5, after five passes
// of that error, one short of failing. The plain connector p is not waited on.
TEST_F(LinkCheckTest, SucceedsOnceEveryChannelApiConnectorIsReady) {
  scripts["v1"] = [](int look) { return Look{look >= 3, 0, ""}; };
  scripts["v2"] = [](int look) { return Look{look >= 5, 3004, "not yet"}; };
  auto l = link({{"vocly-channel-api", "v1"}, {"test-plain", "p"}, {"vocly-channel-api", "v2"}});
  EXPECT_FALSE(checkLinkConnectors(l, "1.0", fast));
}

// Look 1 gives 3001 once, then looks 2 to 7 give 3005 six times. The sixth equal error fails the
// check, and the message is the first error seen, in description [code] form, not the repeated
// one.
TEST_F(LinkCheckTest, SixEqualErrorsInARowFailWithTheFirstErrorAndItsCode) {
  // Look 0 builds the progress map; the passes start at look 1.
  scripts["v"] = [](int look) {
    if (look <= 1)
      return Look{false, 3001, "first failure"};
    return Look{false, 3005, "wrong password"};
  };
  auto l = link({{"vocly-channel-api", "v"}});
  auto err = checkLinkConnectors(l, "1.0", fast);
  EXPECT_EQ(err.message(), "first failure [3001]");
}

// Even looks have code 0, so scriptedClient sets no error; odd looks have a code but empty text.
// Neither counts, so nothing is recorded and the check ends in the generic timeout that names the
// link.
TEST_F(LinkCheckTest, ErrorsWithoutCodeOrTextDoNotCount) {
  scripts["v"] = [](int look) {
    if (look % 2 == 0)
      return Look{false, 0, "no code"};
    return Look{false, 3005, ""};
  };
  auto l = link({{"vocly-channel-api", "v"}});
  EXPECT_EQ(checkLinkConnectors(l, "1.0", fast).message(), "Unable to verify Checked: timeout");
}

// Each switch between 3002 and 3003 restarts the count at 1, so the limit is never reached.
TEST_F(LinkCheckTest, TimeoutReportsTheLatestErrorText) {
  // Alternating errors never reach six in a row.
  scripts["v"] = [](int look) {
    return look % 2 == 0 ? Look{false, 3002, "even"} : Look{false, 3003, "odd"};
  };
  auto l = link({{"vocly-channel-api", "v"}});
  // The first look builds the progress map; the 30 passes follow: the last one sees "even".
  EXPECT_EQ(checkLinkConnectors(l, "1.0", fast).message(), "even");
}

// Looks 1 to 3 report 3007, fewer than six; then the error clears, but the connector never becomes
// ready. With no current error at timeout, the message falls back to the first error with its
// code, unlike the previous case, which gives the latest text alone.
TEST_F(LinkCheckTest, TimeoutAfterAnErrorThatWentAwayReportsTheFirstError) {
  scripts["v"] = [](int look) {
    return look < 4 ? Look{false, 3007, "channel not found"} : Look{};
  };
  auto l = link({{"vocly-channel-api", "v"}});
  auto err = checkLinkConnectors(l, "1.0", fast);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "channel not found [3007]");
}

// The script signals at look 0, so the stop comes after the check has started. With an hour
// between looks, the test would hang unless the stop interrupts the wait.
TEST_F(LinkCheckTest, ACancelEndsTheCheckWithoutWaitingForTheNextLook) {
  std::promise<void> looked;
  scripts["v"] = [&looked](int look) {
    if (look == 0)
      looked.set_value();
    return Look{};
  };
  auto l = link({{"vocly-channel-api", "v"}});
  std::stop_source cancel;
  // jthread joins when destroyed, and it is declared after the promise and the stop source, so the
  // canceller finishes before either goes away.
  std::jthread canceller([&] {
    looked.get_future().wait();
    cancel.request_stop();
  });
  const LinkCheckTiming slow{std::chrono::hours(1), 30};
  EXPECT_EQ(checkLinkConnectors(l, "1.0", slow, cancel.get_token()).message(), kLinkCheckCancelled);

  // A check asked to stop before it began ends at its first wait.
  auto again = link({{"vocly-channel-api", "w"}});
  EXPECT_EQ(checkLinkConnectors(again, "1.0", slow, cancel.get_token()).message(),
            kLinkCheckCancelled);
}

// AddError raises the count for an error equal to the last one and restarts at 1 for a different
// one; clearLastError resets the count and the description. The first error stays recorded through
// all of this, so getError gives a [3001].
TEST(ProgressState, CountsEqualErrorsInARow) {
  struct Step {
    std::optional<ConnectorError> error;  // nothing: a pass without error
    int count;
    std::string description;
  };
  const std::vector<Step> steps = {
      {ConnectorError{3001, "a", ""}, 1, "a"}, {ConnectorError{3001, "a", ""}, 2, "a"},
      {ConnectorError{3002, "b", ""}, 1, "b"}, {std::nullopt, 0, ""},
      {ConnectorError{3002, "b", ""}, 1, "b"},
  };
  ProgressState state;
  for (const auto& step : steps) {
    if (step.error)
      state.AddError(*step.error);
    else
      state.clearLastError();
    EXPECT_EQ(state.errorCount(), step.count);
    EXPECT_EQ(state.errorDescription(), step.description);
  }
  ASSERT_TRUE(state.firstError());
  EXPECT_EQ(state.getError().message(), "a [3001]");
}

}  // namespace
}  // namespace bridge::core
