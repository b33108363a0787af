#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/serial_ports.h"

namespace platform {

namespace {

// Ports are listed as COM<n> and opened through their device path, which every port name
// needs from COM10 on.
constexpr std::string_view kDevicePrefix = "\\\\.\\";

std::string withoutDevicePrefix(const std::string& name) {
  if (name.size() > kDevicePrefix.size() &&
      name.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0)
    return name.substr(kDevicePrefix.size());
  return name;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

bool SameSerialPort(const std::string& configured, const std::string& listed) {
  // Windows device names are case-insensitive.
  return upper(withoutDevicePrefix(configured)) == upper(listed);
}

std::string SerialOpenName(const std::string& configured) {
  return std::string(kDevicePrefix) + withoutDevicePrefix(configured);
}

}  // namespace platform
