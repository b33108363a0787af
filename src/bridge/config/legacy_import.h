#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "bridge/config/config_model.h"

// Turning older radio gateway set-ups into the bridge's configuration: gateways templates
// (the template conversion command) and files of the legacy VoclyWork client (the legacy
// import route). Every link made here pairs a Channel API connector, which has priority, with a
// USB gateway connector.
namespace bridge::config {

// One USB radio gateway of a template: serial port and two audio device names.
struct GatewayTemplate {
  std::string sp;
  std::string audio1;
  std::string audio2;
};

struct GatewaysTemplate {
  std::vector<GatewayTemplate> gateways;
};

// Parses a gateways template: an object whose "gateways" holds objects with the text members
// "sp", "audio1" and "audio2" (matched without regard to letter case, like the configuration).
base::Result<GatewaysTemplate> ParseGatewaysTemplate(std::string_view json);

// A whole configuration with one placeholder link per template, or none for an empty list.
// The device names are put in order by the USB gateway type's device resolver.
std::optional<AppConfiguration> TransformGatewaysToConfig(
    const std::vector<GatewayTemplate>& templates);

// The compact JSON text the template conversion writes: the configuration, or null.
std::string GatewaysConfigJson(const std::optional<AppConfiguration>& configuration);

// Converts a legacy client file into one new link (not stored, without identifiers), with the
// converter of the USB gateway type's registration record.
base::Result<LinkConfig> ConvertLegacyConfig(std::string_view bytes);

}  // namespace bridge::config
