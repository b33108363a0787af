/*
 * Tests for the JPS connector's configuration check on a jps-roip object named Gateway.
 * CheckConfig reports the first problem among the required addresses and ports, in a fixed order.
 * It rejects a remote_ip that is not a literal IPv4 or IPv6 address. Zero ports, a missing duplex
 * flag and a missing, zero or negative jitter buffer size get defaults, each with a notice string.
 * ValidateConfig logs those notices under the connector's tag and logs none for a rejected object.
 * A non-literal local_ip is kept and survives being written back and decoded again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "bridge/config/config_codec.h"
#include "bridge/jps/validate_config.h"
#include "support/validate_test_support.h"

namespace {

using bridge::config::ConnectorConfig;
using testing::ElementsAre;
using testing::IsEmpty;
using validate_test::DecodeMembers;
using validate_test::RawObject;

using validate_test::Checked;

std::string object(const std::string& members) {
  // Wraps the given members in a jps-roip object named Gateway, adding the separating comma only
  // when there are members, so check("") tests an object with no address or port at all.
  return R"({"type":"jps-roip","name":"Gateway")" + (members.empty() ? "" : "," + members) + "}";
}

Checked check(const std::string& members) {
  const std::string json = object(members);
  // validate_test::RunCheck runs CheckConfig on that text and returns a Checked whose error,
  // config and notices the tests read.
  return validate_test::RunCheck(bridge::jps::CheckConfig, json, json);
}

// Every required key with usable values; nothing needs a default.
const std::string kComplete =
    R"("remote_ip":"192.0.2.10","local_ip":"0.0.0.0","remote_port":1300,"local_port":1400,)"
    R"("jitter_buffer_size":4,"is_full_duplex":true)";

TEST(JpsValidateTest, RequiredKeysInTheirOrder) {
  struct Case {
    std::string members;
    std::string error;
  };
  // Keys are reported in the order remote_ip, local_ip, remote_port, local_port. The second case
  // shows that an empty local_ip does not hide a missing remote_ip, and the ports are only reached
  // once both addresses are non-empty.
  const std::vector<Case> cases = {
      {"", "JPS connector Gateway missing required param remote_ip"},
      {R"("local_ip":"","remote_port":1,"local_port":1)",
       "JPS connector Gateway missing required param remote_ip"},
      // remote_ip is checked completely before local_ip is looked at.
      {R"("remote_ip":"")", "JPS connector Gateway required param remote_ip is empty"},
      {R"("remote_ip":"192.0.2.1")", "JPS connector Gateway missing required param local_ip"},
      {R"("remote_ip":"192.0.2.1","local_ip":"","remote_port":1,"local_port":1)",
       "JPS connector Gateway required param local_ip is empty"},
      {R"("remote_ip":"192.0.2.1","local_ip":"0.0.0.0","local_port":1)",
       "JPS connector Gateway missing required param remote_port"},
      {R"("remote_ip":"192.0.2.1","local_ip":"0.0.0.0","remote_port":1)",
       "JPS connector Gateway missing required param local_port"},
  };
  for (const Case& c : cases) {
    Checked r = check(c.members);
    ASSERT_TRUE(r.error) << c.members;
    EXPECT_EQ(r.error.message(), c.error) << c.members;
  }
}

TEST(JpsValidateTest, AddressGivenAsNonTextCountsAsEmpty) {
  // The decoder refuses such a member already; the check still does not take it for text.
  ConnectorConfig config = DecodeMembers(object(kComplete));
  std::vector<std::string> notices;
  const base::Error err = bridge::jps::CheckConfig(
      config,
      RawObject(object(R"("remote_ip":"192.0.2.10","local_ip":7,"remote_port":1,)"
                       R"("local_port":1)")),
      notices);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "JPS connector Gateway required param local_ip is empty");
}

TEST(JpsValidateTest, MinimalObjectGetsDefaultsWithNoticesInOrder) {
  // Zero ports and the absent duplex flag and buffer size are all defaulted. The notices come in a
  // fixed order (duplex, local_port, remote_port, buffer size), not in the order the keys appear.
  Checked c = check(R"("remote_ip":"192.0.2.10","local_ip":"0.0.0.0","remote_port":0,)"
                    R"("local_port":0)");
  ASSERT_FALSE(c.error) << c.error.message();
  ASSERT_TRUE(c.config.is_full_duplex.has_value());
  EXPECT_FALSE(*c.config.is_full_duplex);
  EXPECT_EQ(c.config.local_port, 1221);
  EXPECT_EQ(c.config.remote_port, 1221);
  // Size 10 matches the notice's 1000 ms: JitterBuffer(10) holds 400 frames of 2.5 ms.
  EXPECT_EQ(c.config.jitter_buffer_size, 10);
  EXPECT_THAT(
      c.notices,
      ElementsAre(
          "'is_full_duplex' attribute not set, will use value 'false'",
          "Parsed '0' value for 'local_port' attribute, override with default value 1221",
          "Parsed '0' value for 'remote_port' attribute, override with default value 1221",
          "'jitter_buffer_size' attribute not set, override with default value 10(1000ms)"));
}

TEST(JpsValidateTest, CompleteObjectIsKeptAsItIs) {
  for (const char* duplex : {"true", "false"}) {
    // Every value in kComplete is usable, so no notice appears and each value, including both
    // duplex settings, passes through unchanged.
    Checked c = check(kComplete + R"(,"is_full_duplex":)" + duplex);
    ASSERT_FALSE(c.error) << c.error.message();
    EXPECT_THAT(c.notices, IsEmpty());
    EXPECT_EQ(c.config.is_full_duplex, std::string(duplex) == "true");
    EXPECT_EQ(c.config.remote_port, 1300);
    EXPECT_EQ(c.config.local_port, 1400);
    EXPECT_EQ(c.config.jitter_buffer_size, 4);
    EXPECT_EQ(c.config.local_ip, "0.0.0.0");
  }
}

TEST(JpsValidateTest, JitterBufferSizeGivenAsZeroOrNegativeGetsTheDefault) {
  const std::string base =
      R"("remote_ip":"192.0.2.10","local_ip":"0.0.0.0","remote_port":1,"local_port":1,)"
      R"("is_full_duplex":false,"jitter_buffer_size":)";
  // Both 0 and -3 are replaced by 10, and each notice quotes the parsed value as written.
  Checked zero = check(base + "0");
  ASSERT_FALSE(zero.error);
  EXPECT_THAT(zero.notices, ElementsAre("Parsed '0' value for 'jitter_buffer_size' attribute, "
                                        "override with default value 10(1000ms)"));
  EXPECT_EQ(zero.config.jitter_buffer_size, 10);

  // A negative size cannot size a buffer.
  Checked negative = check(base + "-3");
  ASSERT_FALSE(negative.error);
  EXPECT_THAT(negative.notices, ElementsAre("Parsed '-3' value for 'jitter_buffer_size' "
                                            "attribute, override with default value 10(1000ms)"));
  EXPECT_EQ(negative.config.jitter_buffer_size, 10);
}

TEST(JpsValidateTest, RemoteAddressMustBeALiteralAddress) {
  const std::string tail = R"(","local_ip":"0.0.0.0","remote_port":1,"local_port":1)";
  // IPv4 and IPv6 literals, including an IPv4-mapped one, are kept unchanged in remote_ip.
  for (const char* good : {"192.0.2.10", "::1", "2001:db8::1", "::ffff:192.0.2.1"}) {
    Checked c = check(std::string(R"("remote_ip":")") + good + tail);
    EXPECT_FALSE(c.error) << good << ": " << c.error.message();
    EXPECT_EQ(c.config.remote_ip, good);
  }
  // Host names, a three-part address, an address with a port, one with an interface suffix, an
  // octet above 255 and one with a leading space are all refused. The message quotes each value
  // exactly as given.
  for (const char* bad : {"gateway.example", "localhost", "192.0.2", "192.0.2.10:1221",
                          "fe80::1%eth0", "256.1.1.1", " 192.0.2.10"}) {
    Checked c = check(std::string(R"("remote_ip":")") + bad + tail);
    ASSERT_TRUE(c.error) << bad;
    EXPECT_EQ(c.error.message(),
              std::string("JPS connector remote IP misconfigured: '") + bad + "'");
    // The notices collected before the failure are dropped.
    EXPECT_THAT(c.notices, IsEmpty()) << bad;
  }
}

TEST(JpsValidateTest, LocalAddressThatIsNoLiteralMeansEveryAddress) {
  // A local_ip that is not a literal address is not an error; it gets one notice. BindAddress
  // turns it into an empty string, while literal addresses pass through as they are.
  Checked c = check(R"("remote_ip":"192.0.2.10","local_ip":"myhost","remote_port":1,)"
                    R"("local_port":1,"jitter_buffer_size":1,"is_full_duplex":false)");
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_THAT(c.notices,
              ElementsAre("Unable to parse 'local_ip' value 'myhost', will use default address"));
  EXPECT_EQ(bridge::jps::BindAddress(c.config.local_ip), "");
  EXPECT_EQ(bridge::jps::BindAddress("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(bridge::jps::BindAddress("::1"), "::1");
}

TEST(JpsValidateTest, LocalHostNameSurvivesWritingBack) {
  // The configuration is written back after identifiers are assigned; a host name written as
  // an empty or missing local_ip would make the connector unloadable next time.
  const std::string json = object(R"("remote_ip":"192.0.2.10","local_ip":"myhost",)"
                                  R"("remote_port":1,"local_port":1)");
  bridge::config::ConnectorType jps;
  // Registering ValidateConfig as the jps-roip type for the lifetime of registration makes
  // DecodeConnectorConfig validate this object. The decoded config is serialized through ToJson
  // and decoded a second time, which must still succeed and keep the host name.
  jps.Validator = bridge::jps::ValidateConfig;
  bridge::config::ScopedConnectorRegistration registration("jps-roip", jps);
  ConnectorConfig decoded;
  const base::Error first = bridge::config::DecodeConnectorConfig(json, decoded);
  ASSERT_FALSE(first) << first.message();
  const std::string written = boost::json::serialize(bridge::config::ToJson(decoded));
  ConnectorConfig again;
  const base::Error err = bridge::config::DecodeConnectorConfig(written, again);
  EXPECT_FALSE(err) << err.message() << " in " << written;
  EXPECT_EQ(again.local_ip, "myhost");
}

TEST(JpsValidateTest, NoticesAreLoggedOnTheTypeLogger) {
  // LogCapture collects the log lines written while it exists; Lines() returns them.
  validate_test::LogCapture capture;
  const std::string json =
      object(R"("remote_ip":"192.0.2.10","local_ip":"0.0.0.0","remote_port":0,"local_port":5,)"
             R"("jitter_buffer_size":3,"is_full_duplex":true)");
  ConnectorConfig config = DecodeMembers(json);
  // The valid object needs only the remote_port default, so it produces one notice, logged with
  // the jps-roip:Gateway tag. ValidateConfig's error tests false on success.
  ASSERT_FALSE(bridge::jps::ValidateConfig(config, RawObject(json)));
  // A rejected object logs nothing.
  const std::string bad = object(R"("remote_ip":"nowhere","local_ip":"0.0.0.0",)"
                                 R"("remote_port":0,"local_port":0)");
  ConnectorConfig rejected = DecodeMembers(bad);
  // The rejected object also has zero ports, yet none of its notices reach the log, so the single
  // captured line belongs to the first object.
  ASSERT_TRUE(bridge::jps::ValidateConfig(rejected, RawObject(bad)));

  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(validate_test::EndsWith(
      lines[0],
      validate_test::LogTail(
          "jps-roip:Gateway",
          "Parsed '0' value for 'remote_port' attribute, override with default value 1221")))
      << lines[0];
}

}  // namespace
