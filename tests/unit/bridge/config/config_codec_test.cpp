/*
 * Tests the JSON codec of the bridge configuration: DecodeConnectorConfig, DecodeLinkConfig and
 * DecodeAppConfiguration read text into the configuration structures, ToJson and
 * EncodeAppConfiguration write them back, and ApplyOverlay changes scalars from an overlay object.
 * Decoding matches member names regardless of case, checks each value against its member's kind
 * and range, and skips the registered type's Validator when a member fails. A failing connector
 * ends the whole document, while a mismatch elsewhere is recorded and decoding goes on. The
 * TestType fixture registers a test-type connector whose validator accepts everything and counts
 * its calls.
 */
#include "bridge/config/config_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <string>

#include "bridge/config/connector_types.h"
#include "support/config_test_support.h"
#include "support/connector_types.h"

namespace bridge::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A connector type whose validator accepts everything and counts its calls.
class TestType : public ::testing::Test {
 protected:
  // Shared by all tests of the fixture and never reset, so tests compare with a value read before
  // the call, not with zero.
  static inline std::atomic<int> validations{0};
  static ConnectorType counting() {
    ConnectorType type;
    type.Validator = [](ConnectorConfig&, const boost::json::object&) {
      ++validations;
      return base::Error();
    };
    return type;
  }
  // Each fixture object registers test-type with the counting validator before its test body runs,
  // so the decoder can find the type.
  ScopedConnectorRegistration registration_{"test-type", counting()};
};

struct MemberCase {
  std::string json;  // members after "type"
  bool ok;
  std::string expectInError;
};

class ConnectorMemberTest : public TestType, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(ConnectorMemberTest, DecodesOrRejectsByType) {
  const MemberCase& c = GetParam();
  ConnectorConfig connector;
  // The row's member text is spliced in after the type member to form one connector object.
  const base::Error err =
      DecodeConnectorConfig(R"({"type": "test-type", )" + c.json + "}", connector);
  if (c.ok) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.message(), HasSubstr(c.expectInError));
  }
}

// Rows pin each member's range and JSON kind: activation_db is signed 8-bit, so 200 and −129 fail;
// remote_port runs 0 to 65535; trace_cleanup_minutes refuses any number written with a fraction,
// even 2.0; usb_audio_restart_period_seconds takes the unsigned 64-bit maximum while
// restart_check_period_ms does not; text and booleans are refused where the other kind is
// expected; null and unknown members are accepted.
INSTANTIATE_TEST_SUITE_P(
    Members, ConnectorMemberTest,
    ::testing::Values(
        MemberCase{R"("activation_db": -33)", true, ""},
        MemberCase{R"("activation_db": 200)", false, "number 200 into member \"activation_db\""},
        MemberCase{R"("activation_db": -129)", false, "signed 8-bit"},
        MemberCase{R"("remote_port": 65535)", true, ""},
        MemberCase{R"("remote_port": 65536)", false, "remote_port"},
        MemberCase{R"("remote_port": -1)", false, "remote_port"},
        MemberCase{R"("trace_cleanup_minutes": 1.5)", false, "number 1.5"},
        MemberCase{R"("trace_cleanup_minutes": 2.0)", false, "trace_cleanup_minutes"},
        MemberCase{R"("stream_guard_timeout_ms": "100")", false, "a text into member"},
        MemberCase{R"("tx_serial_port": "true")", false, "tx_serial_port"},
        MemberCase{R"("name": 5)", false, "name"},
        MemberCase{R"("usb_audio_restart_period_seconds": 18446744073709551615)", true, ""},
        MemberCase{R"("restart_check_period_ms": 18446744073709551615)", false, "64-bit"},
        MemberCase{R"("is_full_duplex": 1)", false, "is_full_duplex"},
        MemberCase{R"("is_full_duplex": null, "unknown_member": [1, 2])", true, ""}));

// Name and IS_FULL_DUPLEX reach their members although their case differs.
TEST_F(TestType, ConnectorValuesAreReadWithTheirTypes) {
  ConnectorConfig connector;
  ASSERT_FALSE(DecodeConnectorConfig(
      R"({"type": "test-type", "Name": "radio", "activation_db": -33, "IS_FULL_DUPLEX": true,
          "usb_audio_restart_period_seconds": 18446744073709551615})",
      connector));
  EXPECT_EQ(connector.name, "radio");
  EXPECT_EQ(connector.activation_db, -33);
  EXPECT_TRUE(connector.IsFullDuplex());
  EXPECT_EQ(connector.usb_audio_restart_period_seconds, 18446744073709551615u);
}

TEST_F(TestType, MemberErrorSkipsTheValidator) {
  ConnectorConfig connector;
  const int before = validations;
  // The out-of-range activation_db fails before validation, so the counter read before the call is
  // unchanged.
  EXPECT_TRUE(DecodeConnectorConfig(R"({"type": "test-type", "activation_db": 200})", connector));
  EXPECT_EQ(validations, before);
}

TEST(ConnectorDecoding, UnregisteredTypeIsRefused) {
  ConnectorConfig connector;
  const base::Error err = DecodeConnectorConfig(R"({"type": "walkie", "name": "w"})", connector);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid connector type 'walkie'");
  // Members are decoded before the type is looked up, so the name is already set when the
  // unregistered type is refused.
  EXPECT_EQ(connector.name, "w");
}

TEST(ConnectorDecoding, NullConnectorHasNoType) {
  LinkConfig link;
  const base::Error err = DecodeLinkConfig(R"({"connectors": [null]})", link);
  ASSERT_TRUE(err);
  // A null entry in the connector list decodes to a connector with an empty type, which then fails
  // the type lookup.
  EXPECT_EQ(err.message(), "invalid connector type ''");
}

TEST(DocumentDecoding, MismatchOutsideConnectorsKeepsDecodingAndReportsTheFirst) {
  AppConfiguration configuration;
  configuration.log.max_size_mb = 7;
  const base::Error err = DecodeAppConfiguration(R"({
      "log": {"max_size_mb": "big", "max_backups": 3, "log_file": false},
      "rest_server": {"listen_address": 9000},
      "Disable_Restart_On_Crash": true,
      "links": {}
    })",
                                                 configuration);
  ASSERT_TRUE(err);
  // Only the first mismatch, log.max_size_mb, is reported, although log_file and listen_address
  // mismatch too; decoding carries on past each.
  EXPECT_EQ(err.message(), "cannot decode a text into member \"log.max_size_mb\" (integer)");
  // A mismatched member keeps its earlier value (7), later members still apply (3 backups, the
  // restart flag matched despite its case), and links given as an object leave the list absent.
  EXPECT_EQ(configuration.log.max_size_mb, 7);
  EXPECT_EQ(configuration.log.max_backups, 3);
  EXPECT_TRUE(configuration.disable_restart_on_crash);
  EXPECT_FALSE(configuration.links.has_value());
}

TEST(DocumentDecoding, TextThatIsNotJsonChangesNothing) {
  AppConfiguration configuration;
  configuration.disable_restart_on_crash = true;
  const base::Error err =
      DecodeAppConfiguration(R"({"disable_restart_on_crash": false,)", configuration);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("invalid JSON at offset"));
  // Text that does not parse is rejected before any member is applied, so the flag stays true.
  EXPECT_TRUE(configuration.disable_restart_on_crash);
}

TEST(DocumentDecoding, NullAndEmptyListsStayApart) {
  AppConfiguration fromNull;
  ASSERT_FALSE(DecodeAppConfiguration(R"({"links": null})", fromNull));
  EXPECT_FALSE(fromNull.links.has_value());
  // An absent list is written as null and an empty one as [], so the two stay apart across a round
  // trip.
  EXPECT_TRUE(ToJson(fromNull).at("links").is_null());

  AppConfiguration fromEmpty;
  ASSERT_FALSE(DecodeAppConfiguration(R"({"links": []})", fromEmpty));
  ASSERT_TRUE(fromEmpty.links.has_value());
  EXPECT_TRUE(ToJson(fromEmpty).at("links").as_array().empty());
}

// The first failing connector ends the whole document; what came before it stays.
TEST_F(TestType, FailingConnectorEndsTheDocumentKeepingWhatWasDecoded) {
  AppConfiguration configuration;
  const base::Error err = DecodeAppConfiguration(R"({
      "disable_restart_on_crash": true,
      "links": [
        {"id": "L1", "name": "first", "connectors": [{"type": "test-type", "name": "a"}],
         "priority": "jps-roip"},
        {"id": "L2", "name": "second",
         "connectors": [
           {"type": "test-type", "name": "b"},
           {"name": "c", "type": "nope", "channel": "x"},
           {"type": "test-type", "name": "d"}],
         "priority": "jps-roip"},
        {"id": "L3"}],
      "rest_server": {"listen_address": ":9000"}
    })",
                                                 configuration);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid connector type 'nope'");
  EXPECT_TRUE(configuration.disable_restart_on_crash);
  ASSERT_TRUE(configuration.links.has_value());
  // The third link is never added, because decoding stopped inside the second.
  ASSERT_EQ(configuration.links->size(), 2u);

  const LinkConfig& first = configuration.links->at(0);
  // The first link was finished, so its priority after the connector list was read.
  EXPECT_EQ(first.priority, "jps-roip");
  ASSERT_EQ(first.connectors->size(), 1u);

  const LinkConfig& second = configuration.links->at(1);
  EXPECT_EQ(second.id, "L2");
  EXPECT_EQ(second.name, "second");
  EXPECT_EQ(second.priority, "");  // after its connector list in the text
  // Connector c is kept whole, channel included although it follows the bad type, while d after it
  // is never decoded.
  ASSERT_EQ(second.connectors->size(), 2u);
  EXPECT_EQ(second.connectors->at(0).name, "b");
  EXPECT_EQ(second.connectors->at(1).name, "c");
  EXPECT_EQ(second.connectors->at(1).channel, "x");
  // rest_server follows the links in the text and is not read, while the restart flag before them
  // was.
  EXPECT_EQ(configuration.rest_server.listen_address, "");
}

TEST_F(TestType, MemberErrorInsideAConnectorAlsoEndsTheDocument) {
  AppConfiguration configuration;
  const base::Error err = DecodeAppConfiguration(R"({
      "links": [{"connectors": [{"type": "test-type", "activation_db": 200, "name": "z"}],
                 "name": "after"}],
      "disable_restart_on_crash": true
    })",
                                                 configuration);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("activation_db"));
  ASSERT_EQ(configuration.links->size(), 1u);
  // The connector is decoded to its end (name z follows the bad member), but the link name after
  // the list and the flag after links are not applied.
  EXPECT_EQ(configuration.links->at(0).connectors->at(0).name, "z");
  EXPECT_EQ(configuration.links->at(0).name, "");
  EXPECT_FALSE(configuration.disable_restart_on_crash);
}

TEST(ConnectorEncoding, ChannelApiConnectorCarriesTheAlwaysMembersOfEveryKind) {
  ConnectorConfig connector;
  connector.type = "vocly-channel-api";
  connector.name = "V";
  connector.channel = "ch";
  connector.stream_guard_timeout_ms = 1500;
  // A channel-API connector also writes the audio-device, serial, level and timing members with
  // zero or empty defaults, in a fixed order; is_full_duplex is absent because it was never set.
  EXPECT_EQ(::config::WriteJson(ToJson(connector), ::config::JsonStyle::kCompact),
            R"({"id":"","type":"vocly-channel-api","name":"V","channel":"ch",)"
            R"("stream_guard_timeout_ms":1500,"playback_device":"","recording_device":"",)"
            R"("tx_serial_port":false,"rx_serial_port":false,"activation_db":0,)"
            R"("deactivation_db":0,"trigger_time":0,"relaxation_time":0,"pause_time":0,)"
            R"("wake_up_time":0})");
}

TEST(ConnectorEncoding, FullDuplexIsWrittenWhenPresentEvenFalse) {
  ConnectorConfig connector;
  // is_full_duplex is optional: absent while unset, written once set, even to false.
  EXPECT_FALSE(ToJson(connector).contains("is_full_duplex"));
  connector.is_full_duplex = false;
  EXPECT_EQ(ToJson(connector).at("is_full_duplex"), false);
  EXPECT_FALSE(connector.IsFullDuplex());
}

TEST(ConnectorEncoding, JpsValidatorDefaultIsWrittenAsFalse) {
  configtest::RegisterConnectorTypes();
  ConnectorConfig connector;
  ASSERT_FALSE(DecodeConnectorConfig(R"({"type": "jps-roip", "name": "J",
      "remote_ip": "10.0.0.1", "local_ip": "0.0.0.0", "remote_port": 1221, "local_port": 1221})",
                                     connector));
  // Decoding this registered type without is_full_duplex leaves it set to false, so the encoded
  // connector carries it.
  EXPECT_EQ(ToJson(connector).at("is_full_duplex"), false);
}

// A stream guard switched off (0) is written and reads back off; one never given (a connector
// made by a conversion, not validated yet) is left out, so that it reads back as the default.
TEST(ConnectorEncoding, StreamGuardSwitchedOffSurvivesAWriteAndARead) {
  configtest::RegisterConnectorTypes();
  ConnectorConfig off;
  ASSERT_FALSE(DecodeConnectorConfig(R"({"type": "vocly-channel-api", "name": "V",
      "channel_api_url": "wss://x", "username": "u", "password": "p", "channel": "c",
      "stream_guard_timeout_ms": 0})",
                                     off));
  const std::string written = ::config::WriteJson(ToJson(off), ::config::JsonStyle::kCompact);
  EXPECT_THAT(written, HasSubstr(R"("stream_guard_timeout_ms":0)"));
  ConnectorConfig reread;
  ASSERT_FALSE(DecodeConnectorConfig(written, reread));
  // The explicit 0 reads back as 0 rather than as the default.
  EXPECT_EQ(reread.stream_guard_timeout_ms, 0);

  ConnectorConfig converted;
  converted.type = "vocly-channel-api";
  converted.channel_api_url = "wss://x";
  converted.username = "u";
  converted.password = "p";
  converted.channel = "c";
  const std::string unvalidated =
      ::config::WriteJson(ToJson(converted), ::config::JsonStyle::kCompact);
  EXPECT_THAT(unvalidated, Not(HasSubstr("stream_guard_timeout_ms")));
  ConnectorConfig completed;
  ASSERT_FALSE(DecodeConnectorConfig(unvalidated, completed));
  // A connector written without the member gets the default 1500 when decoded.
  EXPECT_EQ(completed.stream_guard_timeout_ms, 1500);
}

TEST(ConfigurationEncoding, TextRoundTripsThroughEscapes) {
  const std::string tricky = "a<b>&c \"q\" \\ \n\t\x01 \xE2\x80\xA8 é";
  LinkConfig link;
  link.name = tricky;
  const std::string text = ::config::WriteJson(ToJson(link), ::config::JsonStyle::kCompact);
  EXPECT_THAT(text, HasSubstr(R"(a\u003cb\u003e\u0026c \"q\" \\ \n\t\u0001 \u2028 é)"));
  LinkConfig back;
  ASSERT_FALSE(DecodeLinkConfig(text, back));
  EXPECT_EQ(back.name, tricky);
}

TEST(ConfigurationEncoding, FileLayoutIsTabIndentedWithoutFinalLineEnd) {
  AppConfiguration configuration;
  configuration.links.emplace();
  LinkConfig& link = configuration.links->emplace_back();
  link.id = "L";
  link.connectors.emplace();
  configuration.log.log_file = "bridge.log";
  configuration.log.max_size_mb = 100;
  // The indented style uses tabs, a fixed member order and no newline after the closing brace; the
  // empty listen address leaves rest_server as {}, the link's empty priority and name are still
  // written, and max_backups, not set here, is absent.
  EXPECT_EQ(EncodeAppConfiguration(configuration, ::config::JsonStyle::kIndented),
            "{\n"
            "\t\"disable_restart_on_crash\": false,\n"
            "\t\"links\": [\n"
            "\t\t{\n"
            "\t\t\t\"id\": \"L\",\n"
            "\t\t\t\"connectors\": [],\n"
            "\t\t\t\"priority\": \"\",\n"
            "\t\t\t\"name\": \"\"\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"rest_server\": {},\n"
            "\t\"log\": {\n"
            "\t\t\"log_file\": \"bridge.log\",\n"
            "\t\t\"max_size_mb\": 100,\n"
            "\t\t\"disable_logging_to_file\": false\n"
            "\t}\n"
            "}");
}

TEST(Overlay, AppliesScalarsByExactNameOnly) {
  struct Case {
    std::string overlay;
    std::string listen;
    int maxSize;
    int maxBackups;
    bool disableRestart;
  };
  // Overlay rows: names must match exactly (Log and REST_SERVER are ignored), a number with a
  // fraction is cut toward zero (12.9 to 12, −12.9 to −12), 1e30 beyond int and values of the
  // wrong kind are ignored, and links and a rest_server that is not an object are skipped.
  const Case cases[] = {
      {R"({"rest_server": {"listen_address": ":9000"}})", ":9000", 50, 3, false},
      {R"({"links": []})", ":8810", 50, 3, false},
      {R"({"log": {"max_size_mb": 12.9}})", ":8810", 12, 3, false},
      {R"({"log": {"max_size_mb": -12.9, "max_backups": 1e30}})", ":8810", -12, 3, false},
      {R"({"log": {"max_size_mb": "20", "max_backups": true}})", ":8810", 50, 3, false},
      {R"({"Log": {"max_size_mb": 20}, "REST_SERVER": {"listen_address": ":1"}})", ":8810", 50, 3,
       false},
      {R"({"disable_restart_on_crash": true, "rest_server": ":9"})", ":8810", 50, 3, true},
  };
  for (const Case& c : cases) {
    // Each base has values that differ from the defaults and one named link, so any change or
    // dropped link shows up in the checks.
    AppConfiguration configuration;
    configuration.rest_server.listen_address = ":8810";
    configuration.log.max_size_mb = 50;
    configuration.log.max_backups = 3;
    configuration.links.emplace(1);
    configuration.links->at(0).name = "kept";
    ApplyOverlay(configuration, boost::json::parse(c.overlay).as_object());
    EXPECT_EQ(configuration.rest_server.listen_address, c.listen) << c.overlay;
    EXPECT_EQ(configuration.log.max_size_mb, c.maxSize) << c.overlay;
    EXPECT_EQ(configuration.log.max_backups, c.maxBackups) << c.overlay;
    EXPECT_EQ(configuration.disable_restart_on_crash, c.disableRestart) << c.overlay;
    ASSERT_EQ(configuration.links->size(), 1u) << c.overlay;
    EXPECT_EQ(configuration.links->at(0).name, "kept");
  }
}

}  // namespace
}  // namespace bridge::config
