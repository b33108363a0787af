/*
 * Gathers host facts for HostInfo from Linux text files: the distribution identity and version
 * from /etc/os-release, whole seconds of uptime from /proc/uptime, and memory totals from
 * /proc/meminfo. Each reader fails on its own, so a missing file or field leaves only that part
 * empty.
 */
#include "platform/host_info.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace platform {
namespace {

// Reads KEY=value lines of /etc/os-release, unquoting values.
std::map<std::string, std::string> ReadOsRelease() {
  std::map<std::string, std::string> fields;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string value = line.substr(eq + 1);
    // Only a value wrapped in one matching quote kind is unwrapped: NAME="Foo OS" gives Foo OS,
    // while "Foo' stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A repeated key keeps its last value.
    fields[line.substr(0, eq)] = value;
  }
  return fields;
}

std::optional<std::uint64_t> ReadUptime() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  if (!(in >> seconds))
    return std::nullopt;
  // The first figure is truncated, so 12345.67 becomes 12345.
  return static_cast<std::uint64_t>(seconds);
}

std::optional<HostInfo::Memory> ReadMemory() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  std::optional<std::uint64_t> totalKiB;
  std::optional<std::uint64_t> availableKiB;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib))
      continue;
    if (key == "MemTotal:")
      totalKiB = kib;
    if (key == "MemAvailable:")
      availableKiB = kib;
  }
  if (!totalKiB || !availableKiB)
    return std::nullopt;
  HostInfo::Memory memory;
  memory.totalBytes = *totalKiB * 1024;
  memory.availableBytes = *availableKiB * 1024;
  // Used means total minus available: 8000000 kB total and 3000000 kB available give 5120000000
  // bytes used.
  memory.usedBytes = memory.totalBytes - memory.availableBytes;
  return memory;
}

}  // namespace

HostInfo ReadHostInfo() {
  HostInfo info;
  auto release = ReadOsRelease();
  if (auto id = release.find("ID"); id != release.end() && !id->second.empty()) {
    info.platform = id->second;
    auto like = release.find("ID_LIKE");
    std::string family = id->second;
    if (like != release.end() && !like->second.empty()) {
      // The family is the first word of ID_LIKE when that is set, else the ID itself: ID=foo with
      // ID_LIKE="bar baz" gives bar.
      family = like->second.substr(0, like->second.find(' '));
    }
    info.family = family;
    auto version = release.find("VERSION_ID");
    info.productVersion = version != release.end() ? version->second : std::string();
  }
  info.uptimeSeconds = ReadUptime();
  info.memory = ReadMemory();
  return info;
}

}  // namespace platform
