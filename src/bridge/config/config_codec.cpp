/*
 * Defines one member table per configuration record, a tuple of JSON name, member pointer and
 * write rule. The generic config codec uses these tables to decode, encode and overlay records,
 * picking each table by overload on a record pointer type. Connector objects get a custom decoding
 * that runs their type's validator after member-wise decoding, so connectors nested in links are
 * checked too. The remaining functions are thin entry points: parse text and decode a document, or
 * encode a record to an object and then to text.
 */
#include "bridge/config/config_codec.h"

#include <tuple>

#include "bridge/config/connector_types.h"
#include "config/member_table.h"
#include "config/overlay.h"
#include "config/record_codec.h"

namespace bridge::config {

using ::config::MakeMember;
using ::config::Written;

// The member tables, in the order members are written.

const auto& Members(const RestServerConfig*) {
  using R = RestServerConfig;
  // Built once on first use as a function-local static. The order of the tuple is the order in
  // which members appear in the written JSON.
  static const auto table = std::tuple{
      MakeMember<R>("listen_address", &R::listen_address, Written::kWhenSet),
  };
  return table;
}

const auto& Members(const LogConfig*) {
  using R = LogConfig;
  static const auto table = std::tuple{
      MakeMember<R>("log_file", &R::log_file, Written::kAlways),
      MakeMember<R>("max_size_mb", &R::max_size_mb, Written::kAlways),
      MakeMember<R>("max_backups", &R::max_backups, Written::kWhenSet),
      MakeMember<R>("disable_logging_to_file", &R::disable_logging_to_file, Written::kAlways),
  };
  return table;
}

const auto& Members(const ConnectorConfig*) {
  using R = ConnectorConfig;
  // One record carries the members of every connector type, grouped as the comments mark. Members
  // marked kWhenSet are left out of the output when empty, so a connector's object holds no empty
  // members of the other types; kAlways members are written even when empty.
  static const auto table = std::tuple{
      MakeMember<R>("id", &R::id, Written::kAlways),
      MakeMember<R>("type", &R::type, Written::kAlways),
      MakeMember<R>("name", &R::name, Written::kAlways),
      // Channel API
      MakeMember<R>("token", &R::token, Written::kWhenSet),
      MakeMember<R>("channel_api_url", &R::channel_api_url, Written::kWhenSet),
      MakeMember<R>("username", &R::username, Written::kWhenSet),
      MakeMember<R>("password", &R::password, Written::kWhenSet),
      MakeMember<R>("channel", &R::channel, Written::kWhenSet),
      MakeMember<R>("audio_trace_enabled", &R::audio_trace_enabled, Written::kWhenSet),
      MakeMember<R>("trace_cleanup_minutes", &R::trace_cleanup_minutes, Written::kWhenSet),
      MakeMember<R>("trace_file_folder", &R::trace_file_folder, Written::kWhenSet),
      MakeMember<R>("stream_guard_timeout_ms", &R::stream_guard_timeout_ms, Written::kWhenPresent),
      // JPS RoIP
      MakeMember<R>("remote_ip", &R::remote_ip, Written::kWhenSet),
      MakeMember<R>("remote_port", &R::remote_port, Written::kWhenSet),
      MakeMember<R>("local_ip", &R::local_ip, Written::kWhenSet),
      MakeMember<R>("local_port", &R::local_port, Written::kWhenSet),
      MakeMember<R>("jitter_buffer_size", &R::jitter_buffer_size, Written::kWhenSet),
      MakeMember<R>("is_full_duplex", &R::is_full_duplex, Written::kWhenPresent),
      // USB gateway
      MakeMember<R>("playback_device", &R::playback_device, Written::kAlways),
      MakeMember<R>("recording_device", &R::recording_device, Written::kAlways),
      MakeMember<R>("serial_port", &R::serial_port, Written::kWhenSet),
      MakeMember<R>("tx_serial_port", &R::tx_serial_port, Written::kAlways),
      MakeMember<R>("rx_serial_port", &R::rx_serial_port, Written::kAlways),
      MakeMember<R>("tx_line", &R::tx_line, Written::kWhenSet),
      MakeMember<R>("tx_active_high", &R::tx_active_high, Written::kWhenSet),
      MakeMember<R>("rx_line", &R::rx_line, Written::kWhenSet),
      MakeMember<R>("rx_active_high", &R::rx_active_high, Written::kWhenSet),
      MakeMember<R>("activation_db", &R::activation_db, Written::kAlways),
      MakeMember<R>("deactivation_db", &R::deactivation_db, Written::kAlways),
      MakeMember<R>("trigger_time", &R::trigger_time, Written::kAlways),
      MakeMember<R>("relaxation_time", &R::relaxation_time, Written::kAlways),
      MakeMember<R>("pause_time", &R::pause_time, Written::kAlways),
      MakeMember<R>("wake_up_time", &R::wake_up_time, Written::kAlways),
      MakeMember<R>("usb_audio_restart_period_seconds", &R::usb_audio_restart_period_seconds,
                    Written::kWhenSet),
      MakeMember<R>("restart_check_period_ms", &R::restart_check_period_ms, Written::kWhenSet),
      MakeMember<R>("buffered_copy", &R::buffered_copy, Written::kWhenSet),
  };
  return table;
}

const auto& Members(const LinkConfig*) {
  using R = LinkConfig;
  static const auto table = std::tuple{
      MakeMember<R>("id", &R::id, Written::kAlways),
      MakeMember<R>("connectors", &R::connectors, Written::kAlways),
      MakeMember<R>("priority", &R::priority, Written::kAlways),
      MakeMember<R>("name", &R::name, Written::kAlways),
  };
  return table;
}

// The top-level document: every member is written even when empty, so the file always shows the
// links, REST server and log sections.
const auto& Members(const AppConfiguration*) {
  using R = AppConfiguration;
  static const auto table = std::tuple{
      MakeMember<R>("disable_restart_on_crash", &R::disable_restart_on_crash, Written::kAlways),
      MakeMember<R>("links", &R::links, Written::kAlways),
      MakeMember<R>("rest_server", &R::rest_server, Written::kAlways),
      MakeMember<R>("log", &R::log, Written::kAlways),
  };
  return table;
}

// A connector object wherever it occurs: member-wise decoding, then its type's validator.
// Any error ends the decoding of the enclosing document.
base::Error DecodeCustom(const boost::json::value& value, ConnectorConfig& connector) {
  // An empty object handed to the validator when the value is null, so the validator always
  // receives an object to look members up in.
  static const boost::json::object kNoMembers;
  ::config::DecodeState state;
  if (value.is_object()) {
    // A connector holds no lists, so member-wise decoding has only soft errors.
    (void)::config::DecodeRecord(value.get_object(), connector, state, "");
  } else if (!value.is_null()) {
    state.MismatchAt<ConnectorConfig>(value, "");
  }
  // A decoding error returns here, so the validator runs only on a connector whose members all
  // decoded.
  if (state.First())
    return state.First();
  return ValidateConnectorConfig(connector, value.is_object() ? value.get_object() : kNoMembers);
}

namespace {

template <typename Record>
base::Error decodeText(std::string_view json, Record& record) {
  auto parsed = ::config::ParseJson(json);
  if (!parsed)
    return parsed.error();
  return ::config::DecodeDocument(*parsed, record);
}

}  // namespace

base::Error DecodeAppConfiguration(std::string_view json, AppConfiguration& target) {
  return decodeText(json, target);
}

base::Error DecodeLinkConfig(std::string_view json, LinkConfig& link) {
  return decodeText(json, link);
}

base::Error DecodeLinkConfigValue(const boost::json::value& value, LinkConfig& link) {
  return ::config::DecodeDocument(value, link);
}

// Connectors skip DecodeDocument and go straight to DecodeCustom, so a connector decoded on its
// own gets the same validation as one nested in a link.
base::Error DecodeConnectorConfig(std::string_view json, ConnectorConfig& connector) {
  auto parsed = ::config::ParseJson(json);
  if (!parsed)
    return parsed.error();
  return DecodeCustom(*parsed, connector);
}

base::Error DecodeConnectorConfigValue(const boost::json::value& value,
                                       ConnectorConfig& connector) {
  return DecodeCustom(value, connector);
}

boost::json::object ToJson(const AppConfiguration& configuration) {
  return ::config::EncodeRecord(configuration);
}

boost::json::object ToJson(const LinkConfig& link) {
  return ::config::EncodeRecord(link);
}

boost::json::object ToJson(const ConnectorConfig& connector) {
  return ::config::EncodeRecord(connector);
}

std::string EncodeAppConfiguration(const AppConfiguration& configuration,
                                   ::config::JsonStyle style) {
  // Goes through ToJson, so the text holds the same members, in the same order and with the same
  // omissions, as the object form.
  return ::config::WriteJson(ToJson(configuration), style);
}

// Overlays are driven by the same member tables as decoding and encoding.
void ApplyOverlay(AppConfiguration& configuration, const boost::json::object& overlay) {
  ::config::Apply(configuration, overlay);
}

}  // namespace bridge::config
