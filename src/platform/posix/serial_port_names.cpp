#include <filesystem>
#include <system_error>

#include "platform/serial_ports.h"

namespace platform {

bool SameSerialPort(const std::string& configured, const std::string& listed) {
  if (configured == listed)
    return true;
  // Operators name adapters by their stable links (/dev/serial/by-id/...), which the list of
  // ports never shows: the link counts as present while it leads to a listed port.
  std::error_code ec;
  const auto target = std::filesystem::canonical(configured, ec);
  if (ec)
    return false;
  const auto listedTarget = std::filesystem::canonical(listed, ec);
  return !ec && target == listedTarget;
}

std::string SerialOpenName(const std::string& configured) {
  return configured;
}

}  // namespace platform
