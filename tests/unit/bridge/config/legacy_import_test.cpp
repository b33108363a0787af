/*
 * Tests the import of older configuration shapes. A gateways template is parsed into serial-port
 * and audio-name entries, and each entry becomes a placeholder link holding a channel-API
 * connector and a USB gateway connector. A legacy JSON body is handed to whatever converter is
 * registered for the "vocly-usb-gateway" type. The code under test reaches the device resolver and
 * the converter only through that type's registry record, so each test installs its own record
 * with a ScopedConnectorRegistration held by a local object. The fake resolver writes every use
 * into a ResolverLog that the test inspects afterwards.
 */
#include "bridge/config/legacy_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "bridge/config/audio_device_resolver.h"
#include "bridge/config/connector_types.h"
#include "config/endpoints.h"

namespace bridge::config {
namespace {

using ::testing::HasSubstr;

// A resolver over fixed device lists that records its use.
struct ResolverLog {
  // Counts calls of the resolver factory. Three gateways still give 1, so one resolver serves the
  // whole list.
  int made = 0;
  // Counts Destroy calls. The transform test expects this to match made, so every resolver it
  // creates is also destroyed.
  int destroyed = 0;
  // Each (first, second) name pair passed to ResolveDevices, in call order.
  std::vector<std::pair<std::string, std::string>> asked;
};

// Answers by a fixed rule instead of real devices, so the result for each input pair is known in
// advance.
class ListResolver : public IAudioDeviceResolver {
 public:
  explicit ListResolver(ResolverLog& log) : log_(log) {}
  // Only counts. Releasing the object is left to its owning pointer.
  void Destroy() override { ++log_.destroyed; }
  // Example: ("Mic", "Speaker") gives {"Speaker", "Mic", true}, ("Speaker", "Mic") gives
  // {"Speaker", "Mic", true}, and ("X", "Y") gives {"X", "Y", false}. The third field is true only
  // when one of the names is "Speaker".
  ResolvedDevices ResolveDevices(const std::string& first, const std::string& second) override {
    log_.asked.emplace_back(first, second);
    // "Speaker" plays, everything else records.
    if (second == "Speaker")
      return {second, first, true};
    return {first, second, first == "Speaker"};
  }

 private:
  // Held by reference, so the ResolverLog must outlive every resolver made from it.
  ResolverLog& log_;
};

// The USB gateway type's record with only the given device resolver or legacy converter.
ConnectorType usbGatewayResolvingWith(ResolverLog& log) {
  // Every other member keeps its default, so this record has a resolver factory but no legacy
  // converter.
  ConnectorType type;
  // The factory captures the log by reference. The log must outlive the registration that holds
  // this record.
  type.DeviceResolver = [&log] {
    ++log.made;
    return std::make_unique<ListResolver>(log);
  };
  return type;
}

// The reverse of the record above: a converter and no resolver factory.
ConnectorType usbGatewayConvertingWith(LegacyConverter converter) {
  ConnectorType type;
  type.ImportLegacy = std::move(converter);
  return type;
}

// Keeps the logging resolver registered under the USB gateway type name for as long as this object
// lives.
class ResolverFactoryScope {
 public:
  explicit ResolverFactoryScope(ResolverLog& log)
      : registration_("vocly-usb-gateway", usbGatewayResolvingWith(log)) {}

 private:
  ScopedConnectorRegistration registration_;
};

// Keys match without regard to case ("SP" is read as sp), and missing audio fields are allowed.
TEST(GatewaysTemplate, ParsesAndRefusesWhatIsNotATemplate) {
  auto parsed = ParseGatewaysTemplate(
      R"({"gateways":[{"sp":"COM3","audio1":"A","audio2":"B"},{"SP":"COM4"}]})");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->gateways.size(), 2u);
  EXPECT_EQ(parsed->gateways[0].audio2, "B");
  EXPECT_EQ(parsed->gateways[1].sp, "COM4");

  // Null, an empty object, or a null or empty list all give a present but empty result rather than
  // a failure.
  for (const char* empty : {"null", "{}", R"({"gateways":null})", R"({"gateways":[]})"}) {
    auto none = ParseGatewaysTemplate(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->gateways.empty()) << empty;
  }
  // Unparsable text, a non-object top level, a non-array "gateways", a non-string "sp" or a
  // non-object entry each give no result.
  for (const char* bad : {"", "not json", "[1]", R"({"gateways":5})", R"({"gateways":[{"sp":3}]})",
                          R"({"gateways":["x"]})"}) {
    EXPECT_FALSE(ParseGatewaysTemplate(bad)) << bad;
  }
}

// An empty gateway list gives no configuration at all, and the absent configuration serialises as
// the JSON literal null.
TEST(GatewaysTemplate, AnEmptyListGivesNull) {
  EXPECT_FALSE(TransformGatewaysToConfig({}));
  EXPECT_EQ(GatewaysConfigJson(std::nullopt), "null");
}

TEST(GatewaysTemplate, EachGatewayBecomesAPlaceholderLinkInCompactJson) {
  ResolverLog log;
  ResolverFactoryScope scope(log);
  auto configuration = TransformGatewaysToConfig(
      {{"COM3", "Mic", "Speaker"}, {"COM4", "Speaker", "Mic"}, {"COM5", "X", "Y"}});
  ASSERT_TRUE(configuration);
  // One resolver is made and destroyed for the whole list of three gateways.
  EXPECT_EQ(log.made, 1);
  EXPECT_EQ(log.destroyed, 1);
  ASSERT_EQ(log.asked.size(), 3u);
  EXPECT_EQ(log.asked[0].first, "Mic");
  EXPECT_EQ(log.asked[0].second, "Speaker");

  // Built from the same host setting the code uses, so the expected text follows that setting.
  const std::string url = "wss://" + ::config::EnterpriseChannelApiHost() + "/ws/voclynetwork";
  const std::string expectedFirst =
      R"({"disable_restart_on_crash":false,"links":[{"id":"","connectors":[)"
      R"({"id":"","type":"vocly-channel-api","name":"Vocly","channel_api_url":")" +
      url +
      R"(","username":"\u003cusername\u003e","password":"\u003cpassword\u003e",)"
      R"("channel":"\u003cchannel\u003e","playback_device":"","recording_device":"",)"
      R"("tx_serial_port":false,"rx_serial_port":false,"activation_db":0,"deactivation_db":0,)"
      R"("trigger_time":0,"relaxation_time":0,"pause_time":0,"wake_up_time":0},)"
      R"({"id":"","type":"vocly-usb-gateway","name":"USB Gateway","playback_device":"Speaker",)"
      R"("recording_device":"Mic","serial_port":"COM3","tx_serial_port":true,)"
      R"("rx_serial_port":false,"tx_line":"\u003ctx_line\u003e","tx_active_high":true,)"
      R"("rx_line":"\u003crx_line\u003e","rx_active_high":true,"activation_db":-33,)"
      R"("deactivation_db":-37,"trigger_time":300,"relaxation_time":700,"pause_time":1000,)"
      R"("wake_up_time":1000}],"priority":"vocly-channel-api","name":"New link"},)";
  const std::string json = GatewaysConfigJson(configuration);
  // Only the first link is compared in full. The ending check covers the rest_server and log
  // sections written after the links.
  EXPECT_TRUE(json.starts_with(expectedFirst)) << json;
  EXPECT_TRUE(json.ends_with(
      R"("rest_server":{"listen_address":":8810"},"log":{"log_file":"rezaridezur.log",)"
      R"("max_size_mb":50,"max_backups":3,"disable_logging_to_file":false}})"))
      << json;
  // The resolver's answer is used as it is, also when it could not resolve both names.
  const auto& third = (*configuration->links)[2].connectors->back();
  EXPECT_EQ(third.playback_device, "X");
  EXPECT_EQ(third.recording_device, "Y");
  // ("Speaker", "Mic") resolves to {"Speaker", "Mic", true}, so the second link plays on
  // "Speaker".
  EXPECT_EQ((*configuration->links)[1].connectors->back().playback_device, "Speaker");
}

// With a record that has no resolver factory, both device fields get the two names joined by " or
// ".
TEST(GatewaysTemplate, WithoutAResolverNamesStayCombined) {
  ScopedConnectorRegistration withoutResolver("vocly-usb-gateway", ConnectorType{});
  auto configuration = TransformGatewaysToConfig({{"COM3", "A", "B"}});
  ASSERT_TRUE(configuration);
  const auto& usb = configuration->links->front().connectors->back();
  EXPECT_EQ(usb.playback_device, "A or B");
  EXPECT_EQ(usb.recording_device, "A or B");
}

// Keeps a record holding only the given converter registered under the USB gateway type name for
// this object's lifetime.
class ConverterScope {
 public:
  explicit ConverterScope(LegacyConverter converter)
      : registration_("vocly-usb-gateway", usbGatewayConvertingWith(std::move(converter))) {}

 private:
  ScopedConnectorRegistration registration_;
};

// The converter receives the top-level members as parsed. The link around its result has an empty
// id, the name "New link" and priority "vocly-channel-api", with the channel-API connector first.
TEST(LegacyImport, ConvertsThroughTheRegisteredConverter) {
  boost::json::object seen;
  ConverterScope scope(
      [&seen](const boost::json::object& members) -> base::Result<LegacyConnectors> {
        seen = members;
        LegacyConnectors connectors;
        connectors.channelApi.type = "vocly-channel-api";
        connectors.channelApi.name = "vocly";
        connectors.usbGateway.type = "vocly-usb-gateway";
        connectors.usbGateway.name = "USB Gateway";
        return connectors;
      });
  auto link = ConvertLegacyConfig(R"({"Username":"u"})");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(seen.at("Username"), "u");
  EXPECT_EQ(link->id, "");
  EXPECT_EQ(link->name, "New link");
  EXPECT_EQ(link->priority, "vocly-channel-api");
  ASSERT_EQ(link->connectors->size(), 2u);
  EXPECT_EQ((*link->connectors)[0].name, "vocly");
  EXPECT_EQ((*link->connectors)[1].name, "USB Gateway");
}

// Broken text and a top-level array both fail with the parse prefix. A converter error is passed
// through with its message unchanged.
TEST(LegacyImport, Failures) {
  ConverterScope scope([](const boost::json::object&) -> base::Result<LegacyConnectors> {
    return base::Error("converter says no");
  });
  EXPECT_THAT(ConvertLegacyConfig("{oops").error().message(),
              ::testing::StartsWith("unable to parse json: "));
  EXPECT_THAT(ConvertLegacyConfig("[1,2]").error().message(),
              ::testing::StartsWith("unable to parse json: "));
  EXPECT_EQ(ConvertLegacyConfig("{}").error().message(), "converter says no");
}

// The count is reset to 1 before each call, so reading 0 afterwards proves the converter ran and
// saw an empty object.
TEST(LegacyImport, NullReadsAsAnEmptyObject) {
  std::size_t members = 1;
  ConverterScope scope([&](const boost::json::object& object) -> base::Result<LegacyConnectors> {
    members = object.size();
    return base::Error("converter says no");
  });
  for (const char* body : {"null", " null\n"}) {
    members = 1;
    EXPECT_EQ(ConvertLegacyConfig(body).error().message(), "converter says no") << body;
    EXPECT_EQ(members, 0u);
  }
}

// Both a record without a converter and a null record give the "not available" error. The second
// registration is nested inside the first.
TEST(LegacyImport, WithoutAConverterIsAnError) {
  ScopedConnectorRegistration withoutConverter("vocly-usb-gateway", ConnectorType{});
  EXPECT_THAT(ConvertLegacyConfig("{}").error().message(), HasSubstr("not available"));
  ScopedConnectorRegistration unregistered("vocly-usb-gateway", nullptr);
  EXPECT_THAT(ConvertLegacyConfig("{}").error().message(), HasSubstr("not available"));
}

}  // namespace
}  // namespace bridge::config
