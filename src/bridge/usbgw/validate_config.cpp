/*
 * Validates and completes a USB gateway connector's configuration in place. CheckConfig first
 * fills pause_time and every key that requiredKeys lists but the raw JSON lacks, using
 * setDefaultValue. It then rejects empty device names, clamps the VOX levels and times, and checks
 * the TX and RX line names. Each default or correction adds a notice, and the first fatal problem
 * returns an error, leaving the later checks undone. ValidateConfig hands CheckConfig to
 * CheckAndLogNotices with the connector type.
 */
#include "bridge/usbgw/validate_config.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/ascii_case.h"
#include "bridge/config/config_validation.h"

namespace bridge::usbgw {
namespace {

constexpr std::string_view kType = "vocly-usb-gateway";

constexpr int kMinLevelDb = -80;
constexpr int kMaxLevelDb = 0;
constexpr int kMaxVoxTimeMs = 2500;
constexpr int kMaxWakeUpTimeMs = 2000;
constexpr int kDefaultPauseTimeMs = 1000;

// The key list follows the mode: serial TX keying needs the port and TX line, a serial carrier
// needs the RX line and a port, and without a serial carrier the VOX settings are needed. E.g. TX
// off and RX on gives the four base keys plus rx_line, rx_active_high and serial_port.
std::vector<std::string_view> requiredKeys(const config::USBGatewayConfig& usb) {
  std::vector<std::string_view> keys = {"playback_device", "recording_device", "tx_serial_port",
                                        "rx_serial_port"};
  if (usb.tx_serial_port) {
    keys.insert(keys.end(), {"serial_port", "tx_line", "tx_active_high"});
  }
  if (usb.rx_serial_port) {
    keys.insert(keys.end(), {"rx_line", "rx_active_high"});
    // serial_port is listed once even when TX and RX both use it.
    if (!usb.tx_serial_port)
      keys.emplace_back("serial_port");
  } else {
    keys.insert(keys.end(),
                {"activation_db", "deactivation_db", "trigger_time", "relaxation_time"});
  }
  return keys;
}

// Pulls a VOX level back into -80..0 dB.
void clampLevel(std::int8_t& level, std::string_view key, std::vector<std::string>& notices) {
  // level is an int8_t, so it holds -128..127. E.g. -90 becomes -80 and 5 becomes 0, each with a
  // notice naming the bound.
  if (level < kMinLevelDb) {
    notices.push_back(
        fmt::format("'{}' attribute has too small value {}dB, override with default value {}dB",
                    key, int{level}, kMinLevelDb));
    level = kMinLevelDb;
  } else if (level > kMaxLevelDb) {
    notices.push_back(
        fmt::format("'{}' attribute has too large value {}dB, override with default value {}dB",
                    key, int{level}, kMaxLevelDb));
    level = kMaxLevelDb;
  }
}

void limitTime(std::uint16_t& value, int limit, std::string_view key,
               std::vector<std::string>& notices) {
  // Times are unsigned, so only the upper bound is checked; e.g. a trigger_time of 3000 becomes
  // 2500.
  if (value > limit) {
    notices.push_back(
        fmt::format("'{}' attribute has too large value {}ms, override with default value {}ms",
                    key, value, limit));
    value = static_cast<std::uint16_t>(limit);
  }
}

}  // namespace

void setDefaultValue(config::ConnectorConfig& config, std::string_view key) {
  config::USBGatewayConfig& usb = config;
  if (key == "playback_device") {
    usb.playback_device.clear();
  } else if (key == "recording_device") {
    usb.recording_device.clear();
  } else if (key == "serial_port") {
    usb.serial_port.clear();
  } else if (key == "tx_serial_port") {
    usb.tx_serial_port = false;
  } else if (key == "rx_serial_port") {
    usb.rx_serial_port = false;
  } else if (key == "tx_line") {
    usb.tx_line.clear();
  } else if (key == "tx_active_high") {
    usb.tx_active_high = false;
  } else if (key == "rx_line") {
    usb.rx_line.clear();
  } else if (key == "rx_active_high") {
    usb.rx_active_high = false;
  } else if (key == "activation_db") {
    // The VOX defaults keep deactivation (-38 dB) below activation (-36 dB), as CheckConfig's VOX
    // check requires.
    usb.activation_db = -36;
  } else if (key == "deactivation_db") {
    usb.deactivation_db = -38;
  } else if (key == "trigger_time") {
    usb.trigger_time = 200;
  } else if (key == "relaxation_time") {
    usb.relaxation_time = 700;
  } else if (key == "pause_time") {
    // pause_time is in no required list; CheckConfig fills it directly with this same value.
    usb.pause_time = kDefaultPauseTimeMs;
  }
}

base::Error CheckConfig(config::ConnectorConfig& config, const boost::json::object& raw,
                        std::vector<std::string>& notices) {
  config::USBGatewayConfig& usb = config;
  auto present = [&raw](std::string_view key) {
    return config::FindConfigMember(raw, key) != nullptr;
  };

  // Only without a serial carrier is an absent pause_time filled. With a serial carrier it keeps
  // its parsed value.
  if (!usb.rx_serial_port && !present("pause_time")) {
    usb.pause_time = kDefaultPauseTimeMs;
    notices.push_back(fmt::format(
        "'pause_time' attribute not set, override with default value {}ms", kDefaultPauseTimeMs));
  }
  // Presence is judged from the raw JSON, not from the parsed value, so an explicit false or empty
  // string counts as set.
  for (std::string_view key : requiredKeys(usb)) {
    if (present(key))
      continue;
    notices.push_back(fmt::format("{} attribute not set, override with default value", key));
    setDefaultValue(config, key);
  }

  // These checks run after the defaults, so a device key that was absent, and so cleared to empty,
  // fails here just like one given empty.
  if (usb.playback_device.empty()) {
    return base::Errorf("usb gateway connector {} has empty playback audio device id {}",
                        config.name, "playback_device");
  }
  if (usb.recording_device.empty()) {
    return base::Errorf("usb gateway connector {} has empty recording audio device id {}",
                        config.name, "recording_device");
  }
  if ((usb.tx_serial_port || usb.rx_serial_port) && usb.serial_port.empty()) {
    return base::Errorf("usb gateway connector {} has empty serial port device name {}",
                        config.name, "serial_port");
  }

  // Clamping runs before the VOX check. E.g. activation -90 with deactivation -85 would fail as
  // given, but after the clamp -85 is below -80 and passes.
  clampLevel(usb.activation_db, "activation_db", notices);
  clampLevel(usb.deactivation_db, "deactivation_db", notices);
  limitTime(usb.trigger_time, kMaxVoxTimeMs, "trigger_time", notices);
  limitTime(usb.relaxation_time, kMaxVoxTimeMs, "relaxation_time", notices);

  const bool carrierFromSerial = !usb.serial_port.empty() && usb.rx_serial_port;
  // E.g. in VOX mode a deactivation of -30 dB above an activation of -36 dB is rejected.
  if (!carrierFromSerial && usb.deactivation_db > usb.activation_db) {
    return base::Errorf(
        "USB gateway: invalid VOX configuration. Deactivation level ({}dB) must not exceed "
        "activation level ({}dB)",
        int{usb.deactivation_db}, int{usb.activation_db});
  }

  if (usb.tx_serial_port) {
    if (usb.tx_line.empty())
      return base::Error("USB gateway: missing TX activation line");
    // Names are compared in upper case, so "dtr" or "Rts" pass; SerialPort::Reopen reads tx_line
    // the same way.
    const std::string line = base::AsciiUpper(usb.tx_line);
    if (line != "DTR" && line != "RTS") {
      return base::Errorf("USB gateway: unsupported TX activation line '{}'", usb.tx_line);
    }
  } else {
    // wake_up_time is capped at 2000 ms only when the serial port does not key the transmitter.
    limitTime(usb.wake_up_time, kMaxWakeUpTimeMs, "wake_up_time", notices);
  }

  if (usb.rx_serial_port) {
    if (usb.rx_line.empty())
      return base::Error("USB gateway: missing RX activation line");
    const std::string line = base::AsciiUpper(usb.rx_line);
    // These are exactly the names RxLineReader accepts, so a validated configuration never gives
    // the parser an empty reader.
    if (line != "CTS" && line != "DSR" && line != "RING" && line != "CD") {
      return base::Errorf("USB gateway: unsupported RX activation line '{}'", usb.rx_line);
    }
  }
  return {};
}

base::Error ValidateConfig(config::ConnectorConfig& config, const boost::json::object& raw) {
  return config::CheckAndLogNotices(CheckConfig, kType, config, raw);
}

}  // namespace bridge::usbgw
