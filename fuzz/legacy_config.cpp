// Files of the legacy VoclyWork client, posted to the legacy import route: ConvertLegacyConfig
// with the USB gateway package's converter, audio endpoints as a Windows machine lists them. A
// file is taken exactly when it is a JSON object (or null) carrying the legacy markers; what it
// gives is one new link of a Channel API and a USB gateway connector that the management API can
// answer with and read back.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/config/config_codec.h"
#include "bridge/config/connector_types.h"
#include "bridge/config/legacy_import.h"
#include "bridge/usbgw/legacy_converter.h"
#include "config/json_text.h"
#include "fuzz_support.h"

namespace {

namespace bc = bridge::config;

platform::AudioEndpointMapResult endpoints() {
  return platform::AudioEndpointMapResult{
      platform::AudioEndpointMap{{"{0.0.0.00000000}.{playback}", "Speakers (USB Audio)"},
                                 {"{0.0.1.00000000}.{capture}", "Microphone (USB Audio)"}},
      {}};
}

const boost::json::value* member(const boost::json::value& document, std::string_view name) {
  return document.is_object() ? document.get_object().if_contains(name) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  auto usbGateway = std::make_shared<bc::ConnectorType>();
  usbGateway->ImportLegacy = [](const boost::json::object& members) {
    return bridge::usbgw::ConvertLegacyMembers(members, endpoints);
  };
  bc::RegisterConnectorType("vocly-usb-gateway", std::move(usbGateway));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = bc::ConvertLegacyConfig(text);
  const auto document = config::ParseJson(text);
  if (!link) {
    FUZZ_CHECK(!link.error().message().empty());
    return 0;
  }
  // Taken: a JSON object with the markers of a legacy file.
  FUZZ_CHECK(document && document->is_object());
  const boost::json::value* vox = member(*document, "VoxEnabled");
  const boost::json::value* radio = member(*document, "RadioSettings");
  FUZZ_CHECK(vox && !vox->is_null() && radio && radio->is_object());

  FUZZ_CHECK(link->id.empty() && link->priority == "vocly-channel-api");
  FUZZ_CHECK(link->connectors && link->connectors->size() == 2);
  const bc::ConnectorConfig& channelApi = (*link->connectors)[0];
  const bc::ConnectorConfig& usb = (*link->connectors)[1];
  FUZZ_CHECK(channelApi.type == "vocly-channel-api" && usb.type == "vocly-usb-gateway");
  FUZZ_CHECK(channelApi.id.empty() && usb.id.empty());
  if (const boost::json::value* user = member(*document, "Username"); user && user->is_string())
    FUZZ_CHECK(channelApi.username == std::string_view(user->get_string()));
  // Device names come only from the endpoint map.
  for (const std::string* device : {&usb.playback_device, &usb.recording_device}) {
    FUZZ_CHECK(device->empty() || *device == "Speakers (USB Audio)" ||
               *device == "Microphone (USB Audio)");
  }

  // The route answers with the link, and the console posts it back as JSON.
  const std::string answer = config::WriteJson(bc::ToJson(*link), config::JsonStyle::kCompact);
  const auto reread = config::ParseJson(answer);
  FUZZ_CHECK(reread && reread->is_object());
  FUZZ_CHECK(config::WriteJson(*reread, config::JsonStyle::kCompact) == answer);
  return 0;
}
