/*
 * Builds bridge configuration from gateway templates and from legacy client files.
 * ParseGatewaysTemplate reads template JSON into GatewayTemplate records; it treats null at each
 * level as empty and names the JSON kind in its errors. TransformGatewaysToConfig turns each
 * template into a placeholder link pairing a Channel API connector with a USB gateway connector.
 * It orders device names through the USB gateway type's resolver when one is registered.
 * ConvertLegacyConfig hands a legacy file's object to that type's ImportLegacy converter and wraps
 * the two connectors in a new link.
 */
#include "bridge/config/legacy_import.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <utility>

#include "bridge/config/audio_device_resolver.h"
#include "bridge/config/config_codec.h"
#include "bridge/config/config_validation.h"
#include "bridge/config/connector_types.h"
#include "config/endpoints.h"
#include "config/json_text.h"

namespace bridge::config {

namespace {

constexpr const char* kChannelApiType = "vocly-channel-api";
constexpr const char* kUsbGatewayType = "vocly-usb-gateway";
constexpr const char* kNewLinkName = "New link";

// Names a JSON value's kind for error text; every numeric kind falls through to "a number".
const char* kindOf(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object:
      return "an object";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::string:
      return "a text";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    default:
      return "a number";
  }
}

base::Result<GatewayTemplate> parseGateway(const boost::json::value& value, std::size_t index) {
  GatewayTemplate gateway;
  // A null entry gives a gateway with all three texts empty, not an error.
  if (value.is_null())
    return gateway;
  if (!value.is_object())
    return base::Errorf("gateways[{}]: {} is not a gateway object", index, kindOf(value));
  // Each pair binds a member name to the field it fills. A missing or null member leaves the field
  // empty; any other non-text member fails, e.g. "gateways[1].sp: a number is not a text".
  for (auto [name, target] :
       {std::pair{"sp", &gateway.sp}, {"audio1", &gateway.audio1}, {"audio2", &gateway.audio2}}) {
    const boost::json::value* member = FindConfigMember(value.get_object(), name);
    if (member == nullptr || member->is_null())
      continue;
    if (!member->is_string())
      return base::Errorf("gateways[{}].{}: {} is not a text", index, name, kindOf(*member));
    *target = std::string(member->get_string());
  }
  return gateway;
}

// A resolver that knows no devices, for a process in which the USB gateway type brings none.
class NoDevicesResolver final : public IAudioDeviceResolver {
 public:
  // Owns nothing to release.
  void Destroy() override {}
  ResolvedDevices ResolveDevices(const std::string& first, const std::string& second) override {
    // Without device knowledge, both directions get the same combined text, e.g. "A or B", with
    // false as the third field.
    std::string either = first + " or " + second;
    return {either, either, false};
  }
};

LinkConfig newLink(ConnectorConfig channelApi, ConnectorConfig usbGateway) {
  LinkConfig link;
  link.name = kNewLinkName;
  // The Channel API connector is pushed first and is the link's priority type.
  link.priority = kChannelApiType;
  link.connectors.emplace();
  link.connectors->push_back(std::move(channelApi));
  link.connectors->push_back(std::move(usbGateway));
  return link;
}

LinkConfig gatewayLink(const GatewayTemplate& gateway, IAudioDeviceResolver& resolver) {
  const ResolvedDevices devices = resolver.ResolveDevices(gateway.audio1, gateway.audio2);

  ConnectorConfig channelApi;
  channelApi.type = kChannelApiType;
  channelApi.name = "Vocly";
  // The host comes from the endpoints module. The angle-bracket texts are placeholders for the
  // user to replace.
  channelApi.channel_api_url = "wss://" + ::config::EnterpriseChannelApiHost() + "/ws/voclynetwork";
  channelApi.username = "<username>";
  channelApi.password = "<password>";
  channelApi.channel = "<channel>";

  ConnectorConfig usb;
  usb.type = kUsbGatewayType;
  usb.name = "USB Gateway";
  usb.playback_device = devices.playback;
  usb.recording_device = devices.recording;
  usb.serial_port = gateway.sp;
  // Transmit is keyed through the serial port and receive is not. The dB levels and times below
  // are fixed starting values, the same in every link.
  usb.tx_serial_port = true;
  usb.rx_serial_port = false;
  usb.tx_line = "<tx_line>";
  usb.tx_active_high = true;
  usb.rx_line = "<rx_line>";
  usb.rx_active_high = true;
  usb.activation_db = -33;
  usb.deactivation_db = -37;
  usb.trigger_time = 300;
  usb.relaxation_time = 700;
  usb.pause_time = 1000;
  usb.wake_up_time = 1000;
  return newLink(std::move(channelApi), std::move(usb));
}

}  // namespace

base::Result<GatewaysTemplate> ParseGatewaysTemplate(std::string_view json) {
  auto parsed = ::config::ParseJson(json);
  if (!parsed)
    return parsed.error();
  GatewaysTemplate result;
  if (parsed->is_null())
    return result;
  if (!parsed->is_object())
    return base::Errorf("{} is not a gateways template", kindOf(*parsed));
  const boost::json::value* gateways = FindConfigMember(parsed->get_object(), "gateways");
  if (gateways == nullptr || gateways->is_null())
    return result;
  if (!gateways->is_array())
    return base::Errorf("gateways: {} is not a list", kindOf(*gateways));
  std::size_t index = 0;
  for (const boost::json::value& item : gateways->get_array()) {
    // Parsing stops at the first bad entry. index counts every entry, null ones included, so error
    // paths match list positions.
    auto gateway = parseGateway(item, index++);
    if (!gateway)
      return gateway.error();
    result.gateways.push_back(std::move(*gateway));
  }
  return result;
}

std::optional<AppConfiguration> TransformGatewaysToConfig(
    const std::vector<GatewayTemplate>& templates) {
  // An empty list gives no configuration, which GatewaysConfigJson writes as null.
  if (templates.empty())
    return std::nullopt;
  std::unique_ptr<IAudioDeviceResolver> resolver;
  // Falls back to NoDevicesResolver when the type is unregistered, has no factory, or its factory
  // returns null.
  if (auto usbGateway = FindConnectorType(kUsbGatewayType);
      usbGateway && usbGateway->DeviceResolver)
    resolver = usbGateway->DeviceResolver();
  if (!resolver)
    resolver = std::make_unique<NoDevicesResolver>();
  AppConfiguration configuration;
  configuration.disable_restart_on_crash = false;
  configuration.links.emplace();
  for (const GatewayTemplate& gateway : templates)
    configuration.links->push_back(gatewayLink(gateway, *resolver));
  // Destroy runs once, after the last link; the unique_ptr then frees the resolver.
  resolver->Destroy();
  // These values go into the output as they are; the log size and backup count differ from the
  // verification defaults of 100 and 5.
  configuration.rest_server.listen_address = ":8810";
  configuration.log.log_file = "rezaridezur.log";
  configuration.log.max_size_mb = 50;
  configuration.log.max_backups = 3;
  configuration.log.disable_logging_to_file = false;
  return configuration;
}

std::string GatewaysConfigJson(const std::optional<AppConfiguration>& configuration) {
  if (!configuration)
    return "null";
  return EncodeAppConfiguration(*configuration, ::config::JsonStyle::kCompact);
}

base::Result<LinkConfig> ConvertLegacyConfig(std::string_view bytes) {
  auto parsed = ::config::ParseJson(bytes);
  if (!parsed)
    return parsed.error().Wrap("unable to parse json: ");
  // null decodes into an empty member map, which the converter then refuses by its markers.
  if (parsed->is_null())
    parsed->emplace_object();
  if (!parsed->is_object())
    return base::Errorf("unable to parse json: {} is not a JSON object", kindOf(*parsed));
  auto usbGateway = FindConnectorType(kUsbGatewayType);
  // Import needs the USB gateway type registered with a converter; otherwise a fixed error is
  // returned.
  if (!usbGateway || !usbGateway->ImportLegacy)
    return base::Error("legacy configuration import is not available in this program");
  auto connectors = usbGateway->ImportLegacy(parsed->get_object());
  if (!connectors)
    return connectors.error();
  // The link is named "New link", has Channel API priority, and has no identifiers.
  return newLink(std::move(connectors->channelApi), std::move(connectors->usbGateway));
}

}  // namespace bridge::config
