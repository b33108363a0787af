/*
 * Turns the members of a legacy client JSON file into a Channel API connector and a USB gateway
 * connector. VoxEnabled and a RadioSettings object are required. The conversion then copies the
 * username, the VOX thresholds and times, the RX and TX keying sides, and the playback and
 * recording devices through the endpoint map of the given source. Numbers are truncated and
 * narrowed to the width of their fields rather than rejected.
 */
#include "bridge/usbgw/legacy_converter.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <optional>

#include "base/ascii_case.h"
#include "bridge/usbgw/device_names.h"

namespace bridge::usbgw {

namespace {

constexpr const char* kUnsupportedFormat =
    "unsupported file format; please use config file created by the legacy VoclyWork client";

// A JSON number truncated toward zero, reduced so that its low 16 bits are kept.
std::optional<std::int64_t> truncatedNumber(const boost::json::value* value) {
  // An absent member gives nullopt, so the field keeps its default.
  if (value == nullptr)
    return std::nullopt;
  // Passed whole; low16 or low8 narrow it later, so 70000 becomes 4464 as a uint16.
  if (value->is_int64())
    return value->get_int64();
  // Masking before the cast keeps values above the int64 range from turning negative; only the low
  // 16 bits are used afterwards.
  if (value->is_uint64())
    return static_cast<std::int64_t>(value->get_uint64() & 0xFFFF);
  if (value->is_double()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. fmod keeps the sign, so 70000.5
    // gives 4464 and -1.5 gives -1, which low16 makes 65535.
    const double number = std::trunc(value->get_double());
    // Infinities and NaN become 0.
    if (!std::isfinite(number))
      return 0;
    return static_cast<std::int64_t>(std::fmod(number, 65536.0));
  }
  // Strings, booleans, arrays and objects count as absent.
  return std::nullopt;
}

std::uint16_t low16(std::int64_t number) {
  // Going through uint64 narrows modulo 2^16, so -1 gives 65535.
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(number));
}

std::int8_t low8(std::int64_t number) {
  // Keeps the low 8 bits as signed: 200 gives -56 and -1 stays -1.
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint64_t>(number)));
}

const boost::json::value* member(const boost::json::object& object, std::string_view name) {
  return object.if_contains(name);
}

}  // namespace

LegacyRadioSettings ConvertLegacyRadioSettings(const boost::json::value* value) {
  if (value == nullptr || !value->is_object())
    return {};
  const boost::json::object& object = value->get_object();
  auto text = [&object](std::string_view name) -> std::optional<std::string> {
    const boost::json::value* found = object.if_contains(name);
    if (found == nullptr || !found->is_string())
      return std::nullopt;
    return std::string(found->get_string());
  };
  const auto keying = text("Keying");
  const auto comDevice = text("ComDevice");
  const auto comSignal = text("ComSignal");
  const auto comSignalLevel = text("ComSignalLevel");
  // All four strings must be present, and the port and signal level must be non-empty; otherwise
  // the settings stay empty.
  if (!keying || !comDevice || comDevice->empty() || !comSignal || !comSignalLevel ||
      comSignalLevel->empty())
    return {};
  LegacyRadioSettings settings;
  // Only a numeric value is taken; anything else leaves the length at 0.
  if (auto sequence = truncatedNumber(object.if_contains("VoxSequenceLenght")))
    settings.sequenceLength = low16(*sequence);
  // Keying and level compare in any case: "com" selects serial keying, and "HIGH" means active
  // high. The line is stored upper-cased.
  settings.serialKeying = base::AsciiUpper(*keying) == "COM";
  settings.port = *comDevice;
  settings.line = base::AsciiUpper(*comSignal);
  settings.activeHigh = base::AsciiLower(*comSignalLevel) == "high";
  return settings;
}

void ConvertRxRadioSettings(const boost::json::value* value, config::USBGatewayConfig& usb) {
  const LegacyRadioSettings rx = ConvertLegacyRadioSettings(value);
  usb.rx_serial_port = rx.serialKeying;
  usb.rx_line = rx.line;
  usb.rx_active_high = rx.activeHigh;
  if (usb.serial_port.empty() && !rx.port.empty())
    usb.serial_port = rx.port;
}

void ConvertTxRadioSettings(const boost::json::value* value, config::USBGatewayConfig& usb) {
  const LegacyRadioSettings tx = ConvertLegacyRadioSettings(value);
  usb.tx_serial_port = tx.serialKeying;
  usb.tx_line = tx.line;
  usb.tx_active_high = tx.activeHigh;
  if (usb.serial_port.empty() && !tx.port.empty())
    usb.serial_port = tx.port;
  // Always overwritten, with 0 when the TX settings are incomplete.
  usb.wake_up_time = tx.sequenceLength;
}

platform::AudioEndpointMapResult ReadLegacyEndpointMap() {
  // The catalogue lives only for this lookup and is unregistered right after the map is read.
  auto names = CreateAudioDeviceNames();
  auto result = platform::ReadAudioEndpointMap(names->Playbacks(), names->Captures());
  names->Destroy();
  return result;
}

base::Result<config::LegacyConnectors> ConvertLegacyMembers(const boost::json::object& members,
                                                            const EndpointMapSource& endpoints) {
  config::VoclyConfig vocly;
  config::USBGatewayConfig usb;

  if (const boost::json::value* username = member(members, "Username");
      username != nullptr && username->is_string())
    vocly.username = std::string(username->get_string());

  const boost::json::value* voxEnabled = member(members, "VoxEnabled");
  const boost::json::value* radio = member(members, "RadioSettings");
  // VoxEnabled must be present and non-null; its value is not otherwise read.
  if (voxEnabled == nullptr || voxEnabled->is_null() || radio == nullptr || !radio->is_object())
    return base::Error(kUnsupportedFormat);

  // VoxSettings is optional; absent or non-numeric values keep the config defaults.
  if (const boost::json::value* vox = member(members, "VoxSettings"); vox && vox->is_object()) {
    const boost::json::object& settings = vox->get_object();
    if (auto number = truncatedNumber(settings.if_contains("ActivationThreshold")))
      usb.activation_db = low8(*number);
    if (auto number = truncatedNumber(settings.if_contains("DeactivationThreshold")))
      usb.deactivation_db = low8(*number);
    if (auto number = truncatedNumber(settings.if_contains("TriggerTime")))
      usb.trigger_time = low16(*number);
    if (auto number = truncatedNumber(settings.if_contains("RelaxationTime")))
      usb.relaxation_time = low16(*number);
  }

  // RX runs before TX, so an RX port takes serial_port ahead of a TX one.
  ConvertRxRadioSettings(radio->get_object().if_contains("RX"), usb);
  ConvertTxRadioSettings(radio->get_object().if_contains("TX"), usb);

  platform::AudioEndpointMapResult map = endpoints();
  if (map.map) {
    // A device field is written only when a map exists and the file's identifier is one of its
    // keys.
    for (auto [name, target] : {std::pair{"PlaybackDevice", &usb.playback_device},
                                {"RecordingDevice", &usb.recording_device}}) {
      const boost::json::value* id = member(members, name);
      if (id == nullptr || !id->is_string())
        continue;
      if (auto found = map.map->find(std::string(id->get_string())); found != map.map->end())
        *target = found->second;
    }
  }
  // An error fails the whole conversion, even when a map was also returned and used.
  if (map.error)
    return map.error;

  config::LegacyConnectors connectors;
  // Assigning through the base reference copies the converted fields; type and name are set below.
  static_cast<config::VoclyConfig&>(connectors.channelApi) = vocly;
  connectors.channelApi.type = "vocly-channel-api";
  connectors.channelApi.name = "vocly";
  static_cast<config::USBGatewayConfig&>(connectors.usbGateway) = usb;
  connectors.usbGateway.type = "vocly-usb-gateway";
  connectors.usbGateway.name = "USB Gateway";
  return connectors;
}

base::Result<config::LegacyConnectors> ConvertLegacyConfig(const boost::json::object& members) {
  return ConvertLegacyMembers(members, ReadLegacyEndpointMap);
}

}  // namespace bridge::usbgw
