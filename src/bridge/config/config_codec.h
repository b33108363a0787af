#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/config/config_model.h"
#include "config/json_text.h"

// The JSON form of the configuration records. Every record has one member table (in
// config_codec.cpp) that drives decoding, encoding and the overlays.
//
// Decoding: names match without regard to letter case, an exact match preferred; unknown names
// are ignored. A value that does not fit its member leaves the member unchanged and decoding
// goes on; the first such error is the result. A connector object is decoded member-wise and
// then checked by its type's validator; if either step fails, the decoding of the whole
// document stops there with that error, keeping everything decoded before it (the failing
// connector's members included).
namespace bridge::config {

// Decodes a whole configuration document into target. Text that is not JSON leaves target
// unchanged.
base::Error DecodeAppConfiguration(std::string_view json, AppConfiguration& target);

// Decodes one link (its connectors validated by type), from text or from a parsed value.
base::Error DecodeLinkConfig(std::string_view json, LinkConfig& link);
base::Error DecodeLinkConfigValue(const boost::json::value& value, LinkConfig& link);

// Decodes one connector object member-wise, then validates it by its type
// (ValidateConnectorConfig), which may fill in defaults. A type that is not registered fails
// with "invalid connector type '<type>'".
base::Error DecodeConnectorConfig(std::string_view json, ConnectorConfig& connector);
base::Error DecodeConnectorConfigValue(const boost::json::value& value, ConnectorConfig& connector);

// The records as JSON objects, members in their written order, empty "when set" members left
// out, a list never created as null.
boost::json::object ToJson(const AppConfiguration& configuration);
boost::json::object ToJson(const LinkConfig& link);
boost::json::object ToJson(const ConnectorConfig& connector);

// The configuration as JSON text, exactly as it is given (secret values are not touched).
std::string EncodeAppConfiguration(const AppConfiguration& configuration,
                                   ::config::JsonStyle style);

// Applies an overlay object (environment or runtime file) to the configuration; see
// config/overlay.h for what it may change.
void ApplyOverlay(AppConfiguration& configuration, const boost::json::object& overlay);

}  // namespace bridge::config
