#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/json_file_configuration.h"

// The configuration records. Every member that appears in the JSON file is named exactly
// like its JSON member; the member tables that drive decoding, encoding and overlays live
// with the codec.
namespace bridge::config {

struct RestServerConfig {
  std::string listen_address;
};

struct LogConfig {
  std::string log_file;
  int max_size_mb = 0;
  int max_backups = 0;
  bool disable_logging_to_file = false;
};

struct VoclyConfig {
  std::string token;
  std::string channel_api_url;
  std::string username;
  std::string password;
  std::string channel;
  std::string audio_trace_enabled;
  int trace_cleanup_minutes = 0;
  std::string trace_file_folder;
  // Absent until the connector's validation completes it (1500 when not given); 0 switches the
  // guard off and must survive a write, so it is written whenever present.
  std::optional<std::int64_t> stream_guard_timeout_ms;
};

struct JpsConfig {
  std::string remote_ip;
  std::uint16_t remote_port = 0;
  std::string local_ip;
  std::uint16_t local_port = 0;
  int jitter_buffer_size = 0;
  std::optional<bool> is_full_duplex;

  bool IsFullDuplex() const { return is_full_duplex.value_or(false); }
};

struct USBGatewayConfig {
  std::string playback_device;
  std::string recording_device;
  std::string serial_port;
  bool tx_serial_port = false;
  bool rx_serial_port = false;
  std::string tx_line;
  bool tx_active_high = false;
  std::string rx_line;
  bool rx_active_high = false;
  std::int8_t activation_db = 0;
  std::int8_t deactivation_db = 0;
  std::uint16_t trigger_time = 0;
  std::uint16_t relaxation_time = 0;
  std::uint16_t pause_time = 0;
  std::uint16_t wake_up_time = 0;
  std::uint64_t usb_audio_restart_period_seconds = 0;
  std::int64_t restart_check_period_ms = 0;
  bool buffered_copy = false;
};

// One connector: the common members followed, at the same JSON level, by the members of
// all three connector kinds.
struct ConnectorConfig : VoclyConfig, JpsConfig, USBGatewayConfig {
  std::string id;
  std::string type;
  std::string name;

  bool IsFullDuplex() const { return JpsConfig::IsFullDuplex(); }
};

struct LinkConfig {
  std::string id;
  // Absent when the document never created the list (written as null).
  std::optional<std::vector<ConnectorConfig>> connectors;
  std::string priority;
  std::string name;
  // Verification result; a link with an error is not run. Never in JSON.
  base::Error Error;
};

// The store's base record (file names, startup options, key) lives with the store.
using ::config::JsonFileConfiguration;
using ::config::PrivateKey;

struct AppConfiguration : JsonFileConfiguration {
  bool disable_restart_on_crash = false;
  std::optional<std::vector<LinkConfig>> links;
  RestServerConfig rest_server;
  LogConfig log;
  // The error met while loading, if any. The records then hold only what could be read plus
  // defaults, so the configuration is never written back over the file. Never in JSON.
  base::Error LoadError;
};

}  // namespace bridge::config
