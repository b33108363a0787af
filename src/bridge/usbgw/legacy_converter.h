#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "bridge/config/config_model.h"
#include "bridge/config/connector_types.h"
#include "platform/audio_endpoint_map.h"

// The USB gateway side of importing a legacy VoclyWork client file: the client's VOX and
// radio keying settings and its audio endpoints become a USB gateway connector, its account a
// Channel API connector.
namespace bridge::usbgw {

// One side ("RX" or "TX") of the legacy radio settings.
struct LegacyRadioSettings {
  bool serialKeying = false;
  std::string port;
  std::string line;
  bool activeHigh = false;
  std::uint16_t sequenceLength = 0;
};

// Reads a radio settings object; anything incomplete (or not an object, or null) gives the
// empty settings, sequence length included.
LegacyRadioSettings ConvertLegacyRadioSettings(const boost::json::value* value);

// The receive side: serial keying, line and level of the carrier input, and the serial port
// when none is set yet.
void ConvertRxRadioSettings(const boost::json::value* value, config::USBGatewayConfig& usb);
// The transmit side: as the receive side for the keying output, plus the wake-up time.
void ConvertTxRadioSettings(const boost::json::value* value, config::USBGatewayConfig& usb);

// Where the Windows audio endpoint identifiers of the legacy file are looked up.
using EndpointMapSource = std::function<platform::AudioEndpointMapResult()>;

// The endpoint map of the current audio devices: a catalogue of their names, the map built
// from it, the catalogue released. Empty on systems without Windows Core Audio.
platform::AudioEndpointMapResult ReadLegacyEndpointMap();

// Converts the members of a legacy client file into a Channel API and a USB gateway connector.
base::Result<config::LegacyConnectors> ConvertLegacyMembers(const boost::json::object& members,
                                                            const EndpointMapSource& endpoints);

// The converter of the type's registration record: ConvertLegacyMembers with ReadLegacyEndpointMap.
base::Result<config::LegacyConnectors> ConvertLegacyConfig(const boost::json::object& members);

}  // namespace bridge::usbgw
